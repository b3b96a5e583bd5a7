import { errorText, isNotProvided } from '../errors';

// A command's error as text (never as markup); "not provided" for a command the program lacks.
export function ErrorView({ error }: { error: unknown }) {
  if (error === undefined || error === null) return null;
  const missing = isNotProvided(error);
  return (
    <div className={missing ? 'notice missing' : 'notice error'} role={missing ? 'status' : 'alert'}>
      {errorText(error)}
    </div>
  );
}

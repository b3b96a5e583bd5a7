import { describeError, isNotProvided } from '../errors';

// A command's error as a short sentence (never as markup), with the program's own text behind a
// "详情" toggle; "not provided" for a command the program lacks. `service` names the peer of
// plain-text failures.
export function ErrorView({ error, service }: { error: unknown; service?: string }) {
  if (error === undefined || error === null) return null;
  const missing = isNotProvided(error);
  const { text, detail } = describeError(error, service);
  return (
    <div className={missing ? 'notice missing' : 'notice error'} role={missing ? 'status' : 'alert'} title={detail || undefined}>
      <span className="error-text">{text}</span>
      {detail && (
        <details className="error-detail">
          <summary>详情</summary>
          <code>{detail}</code>
        </details>
      )}
    </div>
  );
}

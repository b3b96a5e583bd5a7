// How a rejected command shows: {code, message} or a text; a command the program does not have yet
// shows as "not provided".

export const NOT_PROVIDED = '尚未提供';

export interface AppErrorValue {
  code: string;
  message: string;
}

export function isAppError(e: unknown): e is AppErrorValue {
  return (
    typeof e === 'object' && e !== null && typeof (e as AppErrorValue).code === 'string' &&
    typeof (e as AppErrorValue).message === 'string'
  );
}

export function isNotProvided(e: unknown): boolean {
  return typeof e === 'string' && /^Command \S+ not found$/.test(e);
}

export function errorText(e: unknown): string {
  if (isNotProvided(e)) return NOT_PROVIDED;
  if (isAppError(e)) return e.message ? `${e.message}（${e.code}）` : e.code;
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

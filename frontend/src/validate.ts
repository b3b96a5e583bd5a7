// Field checks run before anything is sent: each returns the problem as a user text, or null.

// An emptied input field: a number field must not pass as 0.
const blank = (v: unknown) => v === undefined || v === null || (typeof v === 'string' && v.trim() === '');

export function portProblem(v: unknown): string | null {
  const n = Number(v);
  return !blank(v) && Number.isInteger(n) && n >= 1 && n <= 65535 ? null : '端口须为 1–65535 的整数';
}

// An optional http(s) address.
export function urlProblem(v: unknown): string | null {
  if (blank(v)) return null;
  try {
    const u = new URL(String(v));
    return u.protocol === 'http:' || u.protocol === 'https:' ? null : '地址须以 http:// 或 https:// 开头';
  } catch {
    return '地址无效';
  }
}

// The most runs one page of the run list holds (the program cuts larger pages to this).
export const PAGE_SIZE_MAX = 200;

// A whole number from `min`, up to `max` when the field has a sensible upper bound.
export function countProblem(v: unknown, min = 0, max?: number): string | null {
  const n = Number(v);
  const ok = !blank(v) && Number.isInteger(n) && n >= min && n <= (max ?? 4294967295);
  if (ok) return null;
  return max === undefined ? `须为不小于 ${min} 的整数` : `须为 ${min}–${max} 的整数`;
}

export function amountProblem(v: unknown): string | null {
  const n = Number(v);
  return !blank(v) && Number.isFinite(n) && n >= 0 ? null : '须为不小于 0 的数';
}

const CRON_FIELD = /^[0-9A-Za-z*?,/-]+$/;

// A rule has five or six fields of digits, names, "*", "?", lists, ranges and steps; the program
// checks the rest.
export function cronProblem(cron: string): string | null {
  const fields = cron.trim().split(/\s+/).filter(Boolean);
  if (fields.length !== 5 && fields.length !== 6) return '规则须有 5 或 6 个字段';
  if (!fields.every((f) => CRON_FIELD.test(f))) return '规则含有无效字符';
  return null;
}

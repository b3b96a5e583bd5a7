// Number and time texts for the pages.

export function fmtNum(v: number | null | undefined, digits = 2): string {
  return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—';
}

export function fmtPct(v: number | null | undefined, digits = 2): string {
  return typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(digits)}%` : '—';
}

// Seconds or milliseconds since the epoch (values above 1e11 are taken as milliseconds).
export function fmtTime(v: number | string | null | undefined): string {
  if (typeof v === 'string') return v || '—';
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return '—';
  const ms = v > 1e11 ? v : v * 1000;
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// An RFC 3339 date-time text ("2026-12-17T08:00:00Z", "t" or a space before the time, an offset or
// Z) as milliseconds since the epoch; null for any other text.
export function parseDateTimeText(text: string): number | null {
  if (!/^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.test(text)) return null;
  const ms = Date.parse(`${text.slice(0, 10)}T${text.slice(11).replace(/z$/, 'Z')}`);
  return Number.isFinite(ms) ? ms : null;
}

// A ratio (0.05) as a percentage text ("5.00%").
export function fmtRatio(v: number | null | undefined, digits = 2): string {
  return typeof v === 'number' && Number.isFinite(v) ? fmtPct(v * 100, digits) : '—';
}

// A trade or signal direction: 1 long, -1 short.
export function fmtDir(d: number | null | undefined): string {
  return d === 1 ? '多' : d === -1 ? '空' : typeof d === 'number' ? String(d) : '—';
}

// A bar time as the service writes it ("2024-05-01 08:00:00", "2024-05-01T08:00:00.5", taken as UTC)
// in milliseconds; undefined when it is not a time.
export function parseBarTime(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string') return undefined;
  const m = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/.exec(text.trim());
  const ms = m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : Date.parse(text);
  return Number.isFinite(ms) ? ms : undefined;
}

// A copy of a set with one member added or removed.
export function toggled<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}

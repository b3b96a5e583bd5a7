// How every page shows numbers, percentages, times, directions and names: the one place that decides
// the text of a figure the commands return, so that a figure reads the same on every page.

const NONE = '—';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function fmtNum(v: number | null | undefined, digits = 2): string {
  return finite(v) ? v.toFixed(digits) : NONE;
}

// A price with the decimals it needs: "2037.89" rather than "2037.8900", "7.143", "35000"; at most
// eight decimals, enough for coins priced in fractions of a cent, with the digits beyond rounded.
export function fmtPrice(v: number | null | undefined, maxDigits = 8): string {
  if (!finite(v)) return NONE;
  const text = v.toFixed(maxDigits).replace(/\.?0+$/, '');
  return text === '-0' ? '0' : text;
}

// Percentages. Every return, rate and share is shown as a percentage with two decimals; which of the
// two functions applies depends only on the unit in which the command hands the figure over:
//
// fmtRatio, fractions (0.05 is 5 %):
//   - a run's trades: `pnl_pct`;
//   - combinations (ComboStats, ComboOrder, ComboMember): `win_rate`, `avg_pnl_pct`, `total_pnl_pct`,
//     `combo_pnl_pct`, a member's `pnl_pct`;
//   - the paper account (PaperSummary, closed trades) and its dashboard brief: `total_return_pct`,
//     `total_return_pct_compound`, `pnl_pct`;
//   - portfolio backtests: `total_return`, `simple_return`, a bar's `gross_pnl`, `cost`, `bar_pnl`.
//
// fmtPct, figures the signal service or the order server already gives in per cent (55.5 is 55.5 %):
//   - a run (BacktestRunRow): `win_rate`, `total_return_pct`, `max_drawdown_pct`, and their averages
//     (the dashboard's run summary, a strategy's `avg_win_rate` in the combination pool);
//   - a live order: `pnl_percent`.
export function fmtPct(v: number | null | undefined, digits = 2): string {
  return finite(v) ? `${v.toFixed(digits)}%` : NONE;
}

export function fmtRatio(v: number | null | undefined, digits = 2): string {
  return finite(v) ? fmtPct(v * 100, digits) : NONE;
}

// The colour class of a signed figure: gains green, losses red, nothing for a missing one.
export function tone(v: number | null | undefined): string | undefined {
  return finite(v) ? (v >= 0 ? 'up' : 'down') : undefined;
}

const pad = (n: number) => String(n).padStart(2, '0');

function localText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// A time in local time, "2026-12-17 08:00:00". Numbers are seconds or milliseconds since the epoch
// (values above 1e11 are taken as milliseconds); a text with a zone ("2026-12-17T08:00:00Z",
// "…+08:00") is shown in local time too, and so is a date and time without a zone, which the service
// writes in UTC (bar times, run and sync times: "2024-05-01 08:00:00", "2024-05-01T08:00:00.5"); any
// other text is shown as it is.
export function fmtTime(v: number | string | null | undefined): string {
  const ms = timeMs(v);
  if (ms !== null) return localText(ms);
  return typeof v === 'string' && v ? v : NONE;
}

// The detail of a time shown by fmtTime, for its tooltip: the zone it is shown in, and for a text the
// text as the data has it with its zone. Undefined when fmtTime shows no time.
export function timeTitle(v: number | string | null | undefined): string | undefined {
  const ms = timeMs(v);
  if (ms === null) return undefined;
  const shown = `本地时间（${zoneLabel(ms)}）`;
  if (typeof v !== 'string') return shown;
  const text = v.trim();
  return `${shown}\n原始值：${text}${parseDateTimeText(text) === null ? '（UTC）' : ''}`;
}

// The instant fmtTime shows, in milliseconds; null for a value that is no time.
function timeMs(v: number | string | null | undefined): number | null {
  if (typeof v === 'string') {
    const text = v.trim();
    return parseDateTimeText(text) ?? parseUtcText(text);
  }
  return finite(v) && v > 0 ? (v > 1e11 ? v : v * 1000) : null;
}

// The local zone at an instant: its name where the runtime knows it and its offset from UTC
// ("Asia/Shanghai，UTC+08:00"); the offset alone when the zone has no name, "UTC" in UTC itself.
export function zoneLabel(ms: number): string {
  const minutes = -new Date(ms).getTimezoneOffset();
  const abs = Math.abs(minutes);
  const offset = minutes === 0 ? 'UTC' : `UTC${minutes < 0 ? '-' : '+'}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
  const name = zoneName();
  return name && name !== 'UTC' && name !== 'Etc/UTC' ? `${name}，${offset}` : offset;
}

// The runtime's zone name. Asking makes a date formatter, which takes a good part of a millisecond,
// and a page of time cells asks for every cell: the name is kept until the running script ends (the
// zone does not change within it).
let keptZoneName: { name: string | undefined } | null = null;
function zoneName(): string | undefined {
  if (keptZoneName) return keptZoneName.name;
  let name: string | undefined;
  try {
    name = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    name = undefined;
  }
  keptZoneName = { name };
  queueMicrotask(() => (keptZoneName = null));
  return name;
}

// An RFC 3339 date-time text ("2026-12-17T08:00:00Z", "t" or a space before the time, an offset or
// Z) as milliseconds since the epoch; null for any other text.
export function parseDateTimeText(text: string): number | null {
  if (!/^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.test(text)) return null;
  const ms = Date.parse(`${text.slice(0, 10)}T${text.slice(11).replace(/z$/, 'Z')}`);
  return Number.isFinite(ms) ? ms : null;
}

const ZONELESS = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/;

// A date and time without a zone in the forms the service writes ("2024-05-01 08:00:00", "T" or "t"
// before the time, a fraction of a second, which is dropped), taken as UTC, in milliseconds; null for
// any other text and for a date or time that does not exist ("2024-02-30 00:00:00").
function parseUtcText(text: string): number | null {
  const m = ZONELESS.exec(text);
  return m ? utcFields(m) : null;
}

// The time of a match of ZONELESS, null when that date or time does not exist.
function utcFields(m: RegExpExecArray): number | null {
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  const t = new Date(ms);
  const exists =
    t.getUTCFullYear() === y && t.getUTCMonth() === mo - 1 && t.getUTCDate() === d && t.getUTCHours() === h && t.getUTCMinutes() === mi && t.getUTCSeconds() === s;
  return exists ? ms : null;
}

// A bar time as the service writes it ("2024-05-01 08:00:00", "2024-05-01T08:00:00.5", taken as UTC)
// in milliseconds; undefined when it is not a time.
export function parseBarTime(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string') return undefined;
  const trimmed = text.trim();
  const m = ZONELESS.exec(trimmed);
  const ms = m ? utcFields(m) : Date.parse(text);
  return ms !== null && Number.isFinite(ms) ? ms : undefined;
}

// A trade, signal or paper order direction: -1 long, 1 short (the code paper trading copies from the
// signals and documents for its orders).
export function fmtDir(d: number | null | undefined): string {
  return d === -1 ? '多' : d === 1 ? '空' : finite(d) ? String(d) : NONE;
}

// The colour class of a direction: long green, short red.
export function dirTone(d: number | null | undefined): string | undefined {
  return d === -1 ? 'up' : d === 1 ? 'down' : undefined;
}

// Why a trade or paper order ended, in words; a reason this list does not know is shown as it is.
const EXIT_REASONS: Record<string, string> = {
  tp: '止盈',
  sl: '止损',
  signal: '反向信号',
  endOfData: '数据结束时仍持仓',
  timeout: '超时',
  bar_settled: 'K 线结算',
};

export function fmtExitReason(reason: string | null | undefined): string {
  return reason ? (EXIT_REASONS[reason] ?? reason) : NONE;
}

// A text to show and the detail behind it (a tooltip), for values shown shorter or in other words
// than the data has them.
export interface Label {
  text: string;
  title?: string;
}

// A timing signal's state in words, the service's own value as the detail; a state this list does not
// know is shown as it is.
const SIGNAL_STATES = new Map([
  ['open', '持仓中'],
  ['pending', '待触发'],
  ['closed', '已平仓'],
  ['expired', '已过期'],
]);

export function signalStatusLabel(status: string | null | undefined): Label {
  const raw = status?.trim();
  if (!raw) return { text: NONE };
  const name = SIGNAL_STATES.get(raw.toLowerCase());
  return name ? { text: name, title: raw } : { text: raw };
}

// A basket of symbols by its size and first few members ("12 只：AAA, BBB 等"), the whole list as the
// detail.
export function basketLabel(symbols: readonly string[], shown = 2): Label {
  if (symbols.length === 0) return { text: NONE };
  const more = symbols.length > shown ? ' 等' : '';
  return { text: `${symbols.length} 只：${symbols.slice(0, shown).join(', ')}${more}`, title: symbols.join(', ') };
}

// A strategy as users know it: its Chinese name where the data has one, else its id; the id goes to
// the detail (a tooltip) when the name is shown instead.
export function strategyLabel(zh: string | null | undefined, id: string | null | undefined): Label {
  const name = zh?.trim();
  if (name) return { text: name, title: id && id !== name ? id : undefined };
  return { text: id || NONE };
}

// What a run cache key names: its parts joined by "_", at least eight, the last four numbers; the
// strategy is everything before the last seven parts, the symbol the sixth part from the end and the
// bar interval the fifth. Null for a text that is not a run key.
export interface RunKeyParts {
  strategy: string;
  symbol: string;
  interval: string;
}

const NUMBER_PART = /^[+-]?((\d+\.?\d*|\.\d+)([eE][+-]?\d+)?|inf|infinity|nan)$/i;

export function parseRunKey(key: string): RunKeyParts | null {
  const parts = key.split('_');
  const n = parts.length;
  if (n < 8 || !parts.slice(n - 4).every((p) => NUMBER_PART.test(p))) return null;
  const strategy = parts.slice(0, n - 7).join('_');
  const symbol = parts[n - 6];
  if (!strategy || !symbol) return null;
  return { strategy, symbol, interval: parts[n - 5] };
}

// The markets of the mirrored table families and what each kind of table holds.
const TABLE_MARKETS: [prefix: string, name: string][] = [
  ['coin', '加密货币'],
  ['crypto', '加密货币'],
  ['stock', 'A股'],
  ['future', '期货'],
  ['bond', '债券/可转债'],
];
const TABLE_KINDS: [pattern: RegExp, name: string][] = [
  [/^(\w+)_runs$/, '回测'],
  [/^(\w+)_trades$/, '成交'],
  [/^(\w+)_signals$/, '择时信号'],
  [/^model_signals_(\w+)$/, '模型信号'],
  [/^portfolio_backtest_(\w+)$/, '组合回测'],
];

// A mirrored table as users name it ("加密货币 回测" for coin_runs); the table name itself for a
// table this list does not know.
export function tableLabel(table: string): string {
  for (const [pattern, kind] of TABLE_KINDS) {
    const m = pattern.exec(table);
    const market = m && TABLE_MARKETS.find(([prefix]) => prefix === m[1]);
    if (market) return `${market[1]} ${kind}`;
  }
  return table;
}

// A copy of a set with one member added or removed.
export function toggled<T>(set: ReadonlySet<T>, item: T): Set<T> {
  const next = new Set(set);
  if (next.has(item)) next.delete(item);
  else next.add(item);
  return next;
}

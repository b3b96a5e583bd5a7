import { useState, type ReactNode } from 'react';
import { ErrorView } from '../components/ErrorView';
import {
  basketLabel,
  dirTone,
  fmtDir,
  fmtPrice,
  fmtTime,
  signalStatusLabel,
  strategyLabel,
  timeTitle,
  type Label,
} from '../format';
import { settled, useCommand, useEvent, useNarrowWindow, type Loaded } from '../hooks';
import { FollowToggle, useFollows, type Follows } from './follows';
import type { RunIdentity } from './RunsPanel';

export interface TimingSignalRow extends RunIdentity {
  direction: number | null;
  entry_ts: number | null;
  entry_price: number | null;
  status: string | null;
  updated_at: number | null;
}

export interface ModelSignalRow {
  bar_time: string;
  long_symbols: string[];
  short_symbols: string[];
  synced_at: string | null;
}

export interface Column<T> {
  name: string;
  num?: boolean;
  // A label that may be cut short with an ellipsis, the whole text in its tooltip (names, baskets);
  // figures never are.
  clip?: boolean;
  // Width in pixels, or in a CSS length that grows with the text (fit()); the other columns share the rest.
  width?: number | string;
  // Left out in a narrow window, where another column's tooltip holds its value.
  wideOnly?: boolean;
  cell: (row: T) => ReactNode;
  title?: (row: T) => string | undefined;
}

// The width a column needs for a header of `ems` Chinese characters and values of `chars` digits
// (figures are drawn with digits of one width, "ch"), with the cell's padding: it follows the text
// size, so a figure is never cut, whatever the size the settings choose.
export const fit = (ems: number, chars: number) => `calc(max(${ems}em, ${chars}ch) + 18px)`;
// A time as fmtTime writes it, "2026-12-17 08:00:00".
export const TIME_WIDTH = fit(4, 17.5);

const cellClass = <T,>(c: Column<T>) => (c.num ? 'num' : c.clip ? 'clip' : undefined);

// Rows are drawn at a fixed height so that only the visible ones need to exist: 30 pixels at the page's
// usual 14-pixel text, growing with the text size the settings choose.
const BASE_ROW_HEIGHT = 30;
const BASE_FONT_SIZE = 14;
const VIEW_ROWS = 14;
const OVERSCAN = 8;

function rowHeight(): number {
  const px = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(px) && px > 0 ? Math.max(BASE_ROW_HEIGHT, Math.round((px * BASE_ROW_HEIGHT) / BASE_FONT_SIZE)) : BASE_ROW_HEIGHT;
}

// Stands in for rows that are out of view, so that the scroll range stays that of the whole list.
function Spacer({ span, height }: { span: number; height: number }) {
  return (
    <tr className="spacer" aria-hidden="true">
      <td colSpan={span} style={{ height }} />
    </tr>
  );
}

// A table that renders only the rows in view (plus a few around them), whatever the length of the list.
export function WindowedTable<T>({ rows, columns: all, label }: { rows: T[]; columns: Column<T>[]; label: string }) {
  const [scrollTop, setScrollTop] = useState(0);
  const narrow = useNarrowWindow();
  const columns = narrow ? all.filter((c) => !c.wideOnly) : all;
  const row = rowHeight();
  const view = VIEW_ROWS * row;
  // A shorter list after a reload may leave the last scroll position beyond its end.
  const top = Math.min(scrollTop, Math.max(0, rows.length * row - view));
  const first = Math.max(0, Math.floor(top / row) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((top + view) / row) + OVERSCAN);
  const height = Math.min(view, (rows.length + 1) * row + 2);
  return (
    <div
      className="vlist"
      role="region"
      aria-label={label}
      tabIndex={0}
      style={{ height }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <table className="grid">
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.name} className={cellClass(c)} style={{ width: c.width }}>
                {c.name}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {first > 0 && <Spacer span={columns.length} height={first * row} />}
          {rows.slice(first, last).map((r, i) => (
            <tr key={first + i} data-row={first + i} style={{ height: row }}>
              {columns.map((c) => (
                <td key={c.name} className={cellClass(c)} title={c.title?.(r)}>
                  {c.cell(r)}
                </td>
              ))}
            </tr>
          ))}
          {last < rows.length && <Spacer span={columns.length} height={(rows.length - last) * row} />}
        </tbody>
      </table>
    </div>
  );
}

// A column of times: local time in the cell, the zone and the data's own text in the tooltip.
export function timeColumn<T>(name: string, time: (row: T) => number | string | null | undefined): Column<T> {
  return { name, width: TIME_WIDTH, cell: (r) => fmtTime(time(r)), title: (r) => timeTitle(time(r)) };
}

// A column of values shown in other words or shorter than the data has them, the detail in the tooltip.
export function labelColumn<T>(name: string, label: (row: T) => Label, width?: number | string): Column<T> {
  return { name, width, clip: true, cell: (r) => label(r).text, title: (r) => label(r).title };
}

const signalName = (s: TimingSignalRow) => strategyLabel(s.strategy_name_zh, s.strategy_name);

// The details a row has no room for, in the tooltips: the strategy id and the run's cache key on the
// strategy, the service's own status and the time of its last change on the status.
const lines = (...parts: (string | null | undefined)[]) => parts.filter(Boolean).join('\n') || undefined;

// The follow switch, "★ 已跟随" at its own text size (styles.css: button.follow).
export const FOLLOW_WIDTH = 'calc(3.9em + 34px)';

// The timing signals' columns, the first one following the signal's run in the paper account.
const timingColumns = (follows: Follows): Column<TimingSignalRow>[] => [
  {
    name: '模拟盘',
    width: FOLLOW_WIDTH,
    cell: (s) => <FollowToggle follows={follows} cacheKey={s.cache_key} name={signalName(s).text} />,
  },
  timeColumn('开仓时间', (s) => s.entry_ts),
  { name: '策略', clip: true, cell: (s) => signalName(s).text, title: (s) => lines(signalName(s).title, s.cache_key) },
  { name: '交易所', clip: true, wideOnly: true, width: '5.5em', cell: (s) => s.exchange ?? '—', title: (s) => s.exchange ?? undefined },
  { name: '品种', clip: true, cell: (s) => s.symbol ?? '—', title: (s) => lines(s.symbol, s.exchange) },
  { name: '周期', width: fit(2, 3), cell: (s) => s.interval ?? '—' },
  { name: '方向', width: fit(2, 1), cell: (s) => <span className={dirTone(s.direction)}>{fmtDir(s.direction)}</span> },
  // Prices of up to eight decimals (fmtPrice): "0.00001234", "35000.5".
  { name: '开仓价', num: true, width: fit(3, 10), cell: (s) => fmtPrice(s.entry_price) },
  {
    name: '状态',
    width: fit(3, 0),
    cell: (s) => signalStatusLabel(s.status).text,
    title: (s) =>
      lines(signalStatusLabel(s.status).title, s.updated_at ? `更新于 ${fmtTime(s.updated_at)}` : undefined, timeTitle(s.updated_at)),
  },
];

const MODEL_COLUMNS: Column<ModelSignalRow>[] = [
  timeColumn('K 线时间', (m) => m.bar_time),
  labelColumn('做多', (m) => basketLabel(m.long_symbols)),
  labelColumn('做空', (m) => basketLabel(m.short_symbols)),
  timeColumn('同步时间', (m) => m.synced_at),
];

// One list of the tab with its count, its error or its rows.
function ListCard<T>({
  title,
  list,
  columns,
  empty,
}: {
  title: string;
  list: Loaded<T[]>;
  columns: Column<T>[];
  empty: string;
}) {
  const rows = list.error ? undefined : list.data;
  return (
    <div className="card">
      <div className="card-head">
        <h2>{title}</h2>
        <span className="muted">{rows ? `共 ${rows.length} 条` : ''}</span>
      </div>
      <ErrorView error={list.error} />
      {!settled(list) && <div className="loading">加载中…</div>}
      {rows &&
        (rows.length === 0 ? (
          <div className="empty">{empty}</div>
        ) : (
          <WindowedTable rows={rows} columns={columns} label={`${title}列表`} />
        ))}
    </div>
  );
}

// The "信号" tab of a market page: the module's timing signals (newest first), each of whose runs can be
// followed in the paper account, and model signals.
export default function SignalsPanel({ module }: { module: string }) {
  const timing = useCommand<TimingSignalRow[]>('query_timing_signals', { module });
  const model = useCommand<ModelSignalRow[]>('query_model_signals', { module });
  const follows = useFollows(module);
  const columns = timingColumns(follows);
  useEvent('backtest-sync-done', () => {
    void timing.reload();
    void model.reload();
  });
  return (
    <div
      className="panel"
      data-panel="signals"
      data-module={module}
      data-ready={settled(timing) && settled(model) ? `signals-${module}` : undefined}
    >
      <ErrorView error={follows.error ?? follows.list.error} />
      <ListCard title="择时信号" list={timing} columns={columns} empty="暂无择时信号" />
      <ListCard title="模型信号" list={model} columns={MODEL_COLUMNS} empty="暂无模型信号" />
    </div>
  );
}

import { useState, type ReactNode } from 'react';
import { ErrorView } from '../components/ErrorView';
import { fmtDir, fmtNum, fmtTime } from '../format';
import { settled, useCommand, useEvent, type Loaded } from '../hooks';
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
  // Width in pixels; the other columns share the rest.
  width?: number;
  cell: (row: T) => ReactNode;
  title?: (row: T) => string | undefined;
}

// Rows are drawn at a fixed height so that only the visible ones need to exist.
const ROW_HEIGHT = 30;
const VIEW_HEIGHT = 420;
const OVERSCAN = 8;

// Stands in for rows that are out of view, so that the scroll range stays that of the whole list.
function Spacer({ span, rows }: { span: number; rows: number }) {
  return (
    <tr className="spacer" aria-hidden="true">
      <td colSpan={span} style={{ height: rows * ROW_HEIGHT }} />
    </tr>
  );
}

// A table that renders only the rows in view (plus a few around them), whatever the length of the list.
export function WindowedTable<T>({ rows, columns, label }: { rows: T[]; columns: Column<T>[]; label: string }) {
  const [scrollTop, setScrollTop] = useState(0);
  // A shorter list after a reload may leave the last scroll position beyond its end.
  const top = Math.min(scrollTop, Math.max(0, rows.length * ROW_HEIGHT - VIEW_HEIGHT));
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((top + VIEW_HEIGHT) / ROW_HEIGHT) + OVERSCAN);
  const height = Math.min(VIEW_HEIGHT, (rows.length + 1) * ROW_HEIGHT + 2);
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
              <th key={c.name} className={c.num ? 'num' : undefined} style={{ width: c.width }}>
                {c.name}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {first > 0 && <Spacer span={columns.length} rows={first} />}
          {rows.slice(first, last).map((r, i) => (
            <tr key={first + i} data-row={first + i}>
              {columns.map((c) => (
                <td key={c.name} className={c.num ? 'num' : undefined} title={c.title?.(r)}>
                  {c.cell(r)}
                </td>
              ))}
            </tr>
          ))}
          {last < rows.length && <Spacer span={columns.length} rows={rows.length - last} />}
        </tbody>
      </table>
    </div>
  );
}

const dirTone = (d: number | null) => (d === 1 ? 'up' : d === -1 ? 'down' : undefined);

const TIMING_COLUMNS: Column<TimingSignalRow>[] = [
  { name: '开仓时间', width: 160, cell: (s) => fmtTime(s.entry_ts) },
  {
    name: '策略',
    cell: (s) => s.strategy_name_zh || s.strategy_name || '—',
    title: (s) => s.strategy_name ?? undefined,
  },
  { name: '交易所', cell: (s) => s.exchange ?? '—' },
  { name: '品种', cell: (s) => s.symbol ?? '—' },
  { name: '周期', width: 60, cell: (s) => s.interval ?? '—' },
  { name: '方向', width: 60, cell: (s) => <span className={dirTone(s.direction)}>{fmtDir(s.direction)}</span> },
  { name: '开仓价', num: true, cell: (s) => fmtNum(s.entry_price, 4) },
  { name: '状态', cell: (s) => s.status ?? '—' },
  { name: '更新时间', width: 160, cell: (s) => fmtTime(s.updated_at) },
  { name: '回测缓存键', cell: (s) => s.cache_key ?? '—', title: (s) => s.cache_key ?? undefined },
];

const basket = (symbols: string[]) => (symbols.length ? `${symbols.length}：${symbols.join(', ')}` : '—');

const MODEL_COLUMNS: Column<ModelSignalRow>[] = [
  { name: 'K 线时间', width: 180, cell: (m) => m.bar_time },
  { name: '做多', cell: (m) => basket(m.long_symbols), title: (m) => m.long_symbols.join(', ') },
  { name: '做空', cell: (m) => basket(m.short_symbols), title: (m) => m.short_symbols.join(', ') },
  { name: '同步时间', cell: (m) => m.synced_at ?? '—' },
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

// The "信号" tab of a market page: the module's timing signals (newest first) and model signals.
export default function SignalsPanel({ module }: { module: string }) {
  const timing = useCommand<TimingSignalRow[]>('query_timing_signals', { module });
  const model = useCommand<ModelSignalRow[]>('query_model_signals', { module });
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
      <ListCard title="择时信号" list={timing} columns={TIMING_COLUMNS} empty="暂无择时信号" />
      <ListCard title="模型信号" list={model} columns={MODEL_COLUMNS} empty="暂无模型信号" />
    </div>
  );
}

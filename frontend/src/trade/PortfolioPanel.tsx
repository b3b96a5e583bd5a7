import { useMemo, useState } from 'react';
import { CURVE_COLORS, EquityChart, type EquityPoint } from '../components/EquityChart';
import { ErrorView } from '../components/ErrorView';
import { basketLabel, fmtNum, fmtRatio, fmtTime, parseBarTime, timeTitle } from '../format';
import { settled, useCommand, useEvent, useNarrowWindow } from '../hooks';
import { fit, labelColumn, TIME_WIDTH, timeColumn, WindowedTable, type Column } from './SignalsPanel';

export interface PortfolioSummary {
  run_at: string;
  n_periods: number | null;
  total_return: number | null;
  simple_return: number | null;
  ann_sharpe: number | null;
  long_n: number | null;
  short_n: number | null;
  synced_at: string | null;
}

export interface PortfolioRow {
  bar_time: string;
  run_at: string;
  long_symbols: string[];
  short_symbols: string[];
  gross_pnl: number | null;
  cost: number | null;
  bar_pnl: number | null;
  equity: number | null;
  equity_simple: number | null;
  synced_at: string | null;
}

interface PortfolioView {
  summaries: PortfolioSummary[];
  detail: PortfolioRow[];
}

const signed = (v: number | null | undefined) => `num ${(v ?? 0) >= 0 ? 'up' : 'down'}`;

const RUN_ROW_HEIGHT = 30;
const RUN_VIEW_HEIGHT = 330;
const RUN_OVERSCAN = 6;

// The runs, newest first, as a list that draws only the rows in view; a row is chosen by click or key.
function RunList({
  summaries,
  runAt,
  choose,
}: {
  summaries: PortfolioSummary[];
  runAt: string | null;
  choose: (runAt: string) => void;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const narrow = useNarrowWindow();
  const top = Math.min(scrollTop, Math.max(0, summaries.length * RUN_ROW_HEIGHT - RUN_VIEW_HEIGHT));
  const first = Math.max(0, Math.floor(top / RUN_ROW_HEIGHT) - RUN_OVERSCAN);
  const last = Math.min(summaries.length, Math.ceil((top + RUN_VIEW_HEIGHT) / RUN_ROW_HEIGHT) + RUN_OVERSCAN);
  const spacer = (rows: number) => (
    <tr aria-hidden="true">
      <td colSpan={8} style={{ height: rows * RUN_ROW_HEIGHT, padding: 0, border: 0 }} />
    </tr>
  );
  return (
    <div
      className="vlist"
      role="region"
      aria-label="组合回测列表"
      style={{ height: Math.min(RUN_VIEW_HEIGHT, (summaries.length + 1) * RUN_ROW_HEIGHT + 2) }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <table className="grid portfolio-runs">
        <thead>
          <tr>
            <th style={{ width: TIME_WIDTH }}>回测时间</th>
            <th className="num" style={{ width: fit(3, 4) }}>周期数</th>
            <th className="num" style={{ width: fit(4, 8) }}>复利收益</th>
            <th className="num" style={{ width: fit(4, 8) }}>单利收益</th>
            <th className="num" style={{ width: fit(4, 5) }}>年化夏普</th>
            <th className="num" style={{ width: fit(3, 3) }}>多头数</th>
            <th className="num" style={{ width: fit(3, 3) }}>空头数</th>
            {/* In a narrow window only the chosen run's sync time shows, under its curves. */}
            {!narrow && <th style={{ width: TIME_WIDTH }}>同步时间</th>}
          </tr>
        </thead>
        <tbody>
          {first > 0 && spacer(first)}
          {summaries.slice(first, last).map((s) => (
            <tr
              key={s.run_at}
              data-run-at={s.run_at}
              className={`pick${s.run_at === runAt ? ' selected' : ''}`}
              tabIndex={0}
              aria-selected={s.run_at === runAt}
              onClick={() => choose(s.run_at)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  choose(s.run_at);
                }
              }}
            >
              <td title={timeTitle(s.run_at)}>{fmtTime(s.run_at)}</td>
              <td className="num">{fmtNum(s.n_periods, 0)}</td>
              <td className={signed(s.total_return)}>{fmtRatio(s.total_return)}</td>
              <td className={signed(s.simple_return)}>{fmtRatio(s.simple_return)}</td>
              <td className="num">{fmtNum(s.ann_sharpe)}</td>
              <td className="num">{fmtNum(s.long_n, 0)}</td>
              <td className="num">{fmtNum(s.short_n, 0)}</td>
              {!narrow && <td title={timeTitle(s.synced_at)}>{fmtTime(s.synced_at)}</td>}
            </tr>
          ))}
          {last < summaries.length && spacer(summaries.length - last)}
        </tbody>
      </table>
    </div>
  );
}

// The bars of one run. query_portfolio answers the detail ordered by run time, then bar time, so a run's
// bars are one stretch of it, found by bisection rather than by a pass over every bar (half a million
// of them); should the bisection not land on the run (a detail in another order), it is filtered whole.
export function runBars(detail: PortfolioRow[], runAt: string): PortfolioRow[] {
  let lo = 0;
  let hi = detail.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (detail[mid].run_at < runAt) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < detail.length && detail[end].run_at === runAt) end++;
  const ordered =
    end > lo && (lo === 0 || detail[lo - 1].run_at < runAt) && (end === detail.length || detail[end].run_at > runAt);
  return ordered ? detail.slice(lo, end) : detail.filter((r) => r.run_at === runAt);
}

// Curves of values of a run's bars, one a value: a bar's time is read once for all of them; bars whose
// time or value cannot be read are left out.
function curves(rows: PortfolioRow[], values: ((r: PortfolioRow) => number | null)[]): EquityPoint[][] {
  const out = values.map((): EquityPoint[] => []);
  for (const r of rows) {
    const ts = parseBarTime(r.bar_time);
    if (ts === undefined) continue;
    for (let k = 0; k < values.length; k++) {
      const v = values[k](r);
      if (typeof v === 'number') out[k].push({ ts, equity: v });
    }
  }
  return out;
}

// The figures take the room they need and the baskets share the rest: in eight columns of a window of
// usual width a basket has room for its size and first symbol, the whole list is in the tooltip.
// Bar returns to three decimals ("-1.234%"), equity to four ("1.0591").
const RATIO_WIDTH = fit(4, 7);
const EQUITY_WIDTH = fit(4, 7);
const BAR_COLUMNS: Column<PortfolioRow>[] = [
  timeColumn('K 线时间', (r) => r.bar_time),
  labelColumn('做多', (r) => basketLabel(r.long_symbols, 1)),
  labelColumn('做空', (r) => basketLabel(r.short_symbols, 1)),
  { name: '毛收益', num: true, width: RATIO_WIDTH, cell: (r) => fmtRatio(r.gross_pnl, 3) },
  { name: '成本', num: true, width: RATIO_WIDTH, cell: (r) => fmtRatio(r.cost, 3) },
  { name: '本期收益', num: true, width: RATIO_WIDTH, cell: (r) => fmtRatio(r.bar_pnl, 3) },
  { name: '复利净值', num: true, width: EQUITY_WIDTH, cell: (r) => fmtNum(r.equity, 4) },
  { name: '单利净值', num: true, width: EQUITY_WIDTH, cell: (r) => fmtNum(r.equity_simple, 4) },
];

// The "组合持仓" tab of a market page: the portfolio backtest runs, newest first, with the equity curves
// and bars of the chosen run. The runs and the bars are windowed lists and the curves are thinned for
// drawing, so the tab stays quick with hundreds of thousands of bars.
export default function PortfolioPanel({ module }: { module: string }) {
  const view = useCommand<PortfolioView>('query_portfolio', { module });
  useEvent('backtest-sync-done', () => void view.reload());
  const [chosen, setChosen] = useState<string | null>(null);
  const loaded = settled(view);
  const summaries = view.data?.summaries ?? [];
  // The chosen run while it is still listed, else the newest.
  const chosenRun = summaries.find((s) => s.run_at === chosen) ?? summaries[0];
  const runAt = chosenRun?.run_at ?? null;
  const bars = useMemo(() => (view.data && runAt !== null ? runBars(view.data.detail, runAt) : []), [view.data, runAt]);
  const series = useMemo(() => {
    const [equity, simple] = curves(bars, [(r) => r.equity, (r) => r.equity_simple]);
    return [
      { name: '复利净值', points: equity, color: CURVE_COLORS.compound },
      { name: '单利净值', points: simple, color: CURVE_COLORS.simple },
    ];
  }, [bars]);
  const newestFirst = useMemo(() => [...bars].reverse(), [bars]);
  return (
    <div
      className="panel"
      data-panel="portfolio"
      data-module={module}
      data-ready={loaded ? `portfolio-${module}` : undefined}
    >
      <div className="card">
        <h2>组合回测</h2>
        <ErrorView error={view.error} />
        {!loaded && <div className="loading">加载中…</div>}
        {view.data && !view.error && summaries.length === 0 && <div className="empty">暂无组合回测数据</div>}
        {view.data && !view.error && summaries.length > 0 && (
          <RunList summaries={summaries} runAt={runAt} choose={setChosen} />
        )}
      </div>
      {view.data && !view.error && runAt !== null && (
        <div className="card">
          <h2 title={timeTitle(runAt)}>净值曲线（{fmtTime(runAt)}）</h2>
          <div className="muted" title={timeTitle(chosenRun?.synced_at)}>
            同步于 {fmtTime(chosenRun?.synced_at)}
          </div>
          <EquityChart
            label="组合净值曲线"
            digits={3}
            series={series}
          />
          <h3>每期持仓（{bars.length} 期）</h3>
          {bars.length > 0 && <WindowedTable rows={newestFirst} columns={BAR_COLUMNS} label="每期持仓" />}
        </div>
      )}
    </div>
  );
}

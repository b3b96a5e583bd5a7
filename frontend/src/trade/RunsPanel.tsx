import { Fragment, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ErrorView } from '../components/ErrorView';
import { dirTone, fmtDir, fmtExitReason, fmtNum, fmtPct, fmtPrice, fmtRatio, fmtTime, strategyLabel, tone } from '../format';
import { settled, useCommand, useEvent } from '../hooks';
import { PAGE_SIZE_MAX } from '../validate';
import { ComboPick, useComboPicks } from './comboPicks';
import { FollowToggle, useFollows } from './follows';

// What names a strategy run: runs and the signals they give both carry it.
export interface RunIdentity {
  cache_key: string | null;
  strategy_name: string | null;
  strategy_name_zh: string | null;
  exchange: string | null;
  symbol: string | null;
  interval: string | null;
}

export interface BacktestRunRow extends RunIdentity {
  tp_pct: number | null;
  sl_pct: number | null;
  initial_capital: number | null;
  total_trades: number | null;
  win_trades: number | null;
  loss_trades: number | null;
  win_rate: number | null;
  total_return_pct: number | null;
  max_drawdown_pct: number | null;
  sharpe_ratio: number | null;
  profit_factor: number | null;
  max_consecutive_wins: number | null;
  max_consecutive_losses: number | null;
  tp_hits: number | null;
  sl_hits: number | null;
  source_kline_max_ts: number | null;
  sltp_kline_max_ts: number | null;
  kline_start_ts: number | null;
  kline_end_ts: number | null;
  created_at: number | null;
  avg_holding_secs: number | null;
}

interface BacktestRunsPage {
  total: number;
  rows: BacktestRunRow[];
}

interface RunTradeRow {
  cache_key: string | null;
  exchange: string | null;
  interval: string | null;
  entry_ts: number | null;
  entry_price: number | null;
  exit_ts: number | null;
  exit_price: number | null;
  direction: number | null;
  pnl_pct: number | null;
  is_win: number | null;
  exit_reason: string | null;
}

interface RunTradesPage {
  rows: RunTradeRow[];
  has_more: boolean;
  next_cursor: string;
}

// The keys the run list can be sorted by, as the command names them.
type SortField =
  | 'created_at'
  | 'win_rate'
  | 'total_trades'
  | 'sharpe_ratio'
  | 'profit_factor'
  | 'total_return_pct'
  | 'max_drawdown_pct';
interface Sort {
  field: SortField;
  order: 'asc' | 'desc';
}

const PAGE_SIZES = [20, 50, 100, PAGE_SIZE_MAX];
// The settings' default when they hold no page size.
const DEFAULT_PAGE_SIZE = 20;
const ARIA_ORDER = { asc: 'ascending', desc: 'descending' } as const;
export const TRADES_PAGE = 100;

const runName = (r: RunIdentity) => strategyLabel(r.strategy_name_zh, r.strategy_name);

// The page size the settings choose, within what one page of the run list can hold.
export function settingsPageSize(settings: Record<string, unknown> | undefined): number {
  const n = Number(settings?.page_size);
  return Number.isInteger(n) && n >= 1 ? Math.min(n, PAGE_SIZE_MAX) : DEFAULT_PAGE_SIZE;
}

// Brings an element into view, when the page is drawn by a browser that can.
export function reveal(el: Element | null | undefined, block: ScrollLogicalPosition) {
  el?.scrollIntoView?.({ block, behavior: 'smooth' });
}

// A run's market: its symbol, with the exchange and bar interval under it.
function Market({ r }: { r: BacktestRunRow }) {
  const where = [r.exchange, r.interval].filter(Boolean).join(' · ');
  return (
    <>
      {r.symbol ?? '—'}
      {where && <span className="sub">{where}</span>}
    </>
  );
}

// Run figures come from the signal service in per cent. Names may be cut short (their tooltip holds
// them whole) and a time may take two lines in a narrow window; figures never wrap or are cut.
const COLUMNS: {
  name: string;
  field?: SortField;
  className?: string;
  cell: (r: BacktestRunRow) => ReactNode;
}[] = [
  { name: '策略', className: 'clip', cell: (r) => runName(r).text },
  { name: '品种', className: 'market', cell: (r) => <Market r={r} /> },
  { name: '交易数', field: 'total_trades', className: 'num', cell: (r) => fmtNum(r.total_trades, 0) },
  { name: '胜率', field: 'win_rate', className: 'num', cell: (r) => fmtPct(r.win_rate) },
  { name: '总收益', field: 'total_return_pct', className: 'num', cell: (r) => fmtPct(r.total_return_pct) },
  { name: '最大回撤', field: 'max_drawdown_pct', className: 'num', cell: (r) => fmtPct(r.max_drawdown_pct) },
  { name: '夏普', field: 'sharpe_ratio', className: 'num', cell: (r) => fmtNum(r.sharpe_ratio) },
  { name: '盈亏比', field: 'profit_factor', className: 'num', cell: (r) => fmtNum(r.profit_factor) },
  { name: '创建时间', field: 'created_at', className: 'time', cell: (r) => fmtTime(r.created_at) },
];

// The "回测记录" tab of a market page: the module's runs page by page, each with its follow switch, and
// the trades of a chosen run right below its row. The first page size is the settings' one.
export default function RunsPanel({ module }: { module: string }) {
  const settings = useCommand<Record<string, unknown>>('get_settings');
  if (!settled(settings)) return <div className="loading">加载中…</div>;
  return <RunList module={module} initialPageSize={settingsPageSize(settings.data)} />;
}

function RunList({ module, initialPageSize }: { module: string; initialPageSize: number }) {
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(initialPageSize);
  const [sort, setSort] = useState<Sort>({ field: 'created_at', order: 'desc' });
  const [followedFirst, setFollowedFirst] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const sorts = [...(followedFirst ? [{ field: 'followed', order: 'desc' }] : []), sort];
  const runs = useCommand<BacktestRunsPage>('query_backtest_runs', { module, page, pageSize, sorts });
  const follows = useFollows(module);
  const picks = useComboPicks(module);
  useEvent('backtest-sync-done', () => void runs.reload());
  const total = runs.data?.total ?? 0;
  const pages = Math.max(1, Math.ceil(total / pageSize));
  const card = useRef<HTMLDivElement>(null);
  const sizes = [...new Set([...PAGE_SIZES, initialPageSize])].sort((a, b) => a - b);

  const sortBy = (field: SortField) => {
    setSort((s) => ({ field, order: s.field === field && s.order === 'desc' ? 'asc' : 'desc' }));
    setPage(1);
  };
  // Another page starts at the top of the list, with no run open.
  const turn = (p: number) => {
    setPage(p);
    setSelected(null);
    reveal(card.current, 'start');
  };
  const choose = (key: string | null) => key && setSelected((cur) => (cur === key ? null : key));
  // Following changes the order when followed runs come first.
  const toggle = async (key: string, enabled: boolean) => {
    await follows.setFollow(key, enabled);
    if (followedFirst) await runs.reload();
  };

  return (
    <div
      className="panel"
      data-panel="runs"
      data-module={module}
      data-ready={settled(runs) ? `runs-${module}` : undefined}
    >
      <div className="card" ref={card}>
        <div className="card-head">
          <h2>回测记录</h2>
          <span className="muted" aria-live="polite">
            {runs.data ? `共 ${total} 条` : ''}
          </span>
        </div>
        <div className="form-row">
          <label>
            每页
            <select
              aria-label="每页条数"
              value={pageSize}
              onChange={(e) => {
                setPageSize(Number(e.target.value));
                setPage(1);
              }}
            >
              {sizes.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <label className="check">
            <input
              type="checkbox"
              checked={followedFirst}
              onChange={(e) => {
                setFollowedFirst(e.target.checked);
                setPage(1);
              }}
            />
            已跟随的排在前面
          </label>
        </div>
        <ErrorView error={runs.error} />
        <ErrorView error={follows.error ?? follows.list.error} />
        {!runs.data && runs.loading && <div className="loading">加载中…</div>}
        {runs.data && !runs.error && (
          <>
            {runs.data.rows.length === 0 ? (
              <div className="empty">{total === 0 ? '暂无回测记录，请先同步' : '本页没有记录'}</div>
            ) : (
              // Only a large text size can make the list wider than its card: then it scrolls there.
              <div className="scroll-x">
                <table className="grid runs" aria-busy={runs.loading}>
                  <thead>
                    <tr>
                      <th className="follow-col">
                        跟随<span className="sub">组合</span>
                      </th>
                      {COLUMNS.map((c) => (
                        <th
                          key={c.name}
                          className={c.className === 'num' ? 'num' : undefined}
                          aria-sort={c.field === sort.field ? ARIA_ORDER[sort.order] : undefined}
                        >
                          {c.field ? (
                            <button className="sort" onClick={() => sortBy(c.field!)}>
                              {c.name}
                              {c.field === sort.field ? (sort.order === 'asc' ? ' ▲' : ' ▼') : ''}
                            </button>
                          ) : (
                            c.name
                          )}
                        </th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {runs.data.rows.map((r, i) => {
                      const open = selected !== null && r.cache_key === selected;
                      const name = runName(r);
                      return (
                        <Fragment key={r.cache_key ?? `row-${i}`}>
                          <tr
                            data-run-id={r.cache_key ?? ''}
                            className={`pick${open ? ' selected' : ''}`}
                            tabIndex={r.cache_key ? 0 : undefined}
                            aria-selected={open}
                            aria-expanded={r.cache_key ? open : undefined}
                            title={r.cache_key ?? undefined}
                            onClick={() => choose(r.cache_key)}
                            onKeyDown={(e: KeyboardEvent) => {
                              if (e.key === 'Enter' || e.key === ' ') {
                                e.preventDefault();
                                choose(r.cache_key);
                              }
                            }}
                          >
                            <td className="follow-col">
                              <div className="run-picks">
                                <FollowToggle follows={follows} cacheKey={r.cache_key} name={name.text} onChange={toggle} />
                                <ComboPick picks={picks} cacheKey={r.cache_key} name={name.text} />
                              </div>
                            </td>
                            {COLUMNS.map((c) => (
                              <td
                                key={c.name}
                                className={c.className}
                                title={c.name === '策略' ? (name.title ?? name.text) : undefined}
                              >
                                {c.cell(r)}
                              </td>
                            ))}
                          </tr>
                          {open && (
                            <tr className="detail">
                              <td colSpan={COLUMNS.length + 1}>
                                <TradesSection
                                  module={module}
                                  cacheKey={selected}
                                  name={name.text}
                                  onClose={() => setSelected(null)}
                                />
                              </td>
                            </tr>
                          )}
                        </Fragment>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            )}
          </>
        )}
        {/* Stays after a failed page so that the user can turn back. */}
        {runs.data && <Pager page={page} pages={pages} onPage={turn} busy={runs.loading} />}
      </div>
    </div>
  );
}

function Pager({
  page,
  pages,
  onPage,
  busy,
}: {
  page: number;
  pages: number;
  onPage: (p: number) => void;
  busy: boolean;
}) {
  const [jump, setJump] = useState('');
  const [problem, setProblem] = useState('');
  const go = () => {
    const n = Number(jump);
    if (!Number.isInteger(n) || n < 1 || n > pages) {
      setProblem(`请输入 1 到 ${pages} 之间的页码`);
      return;
    }
    setProblem('');
    setJump('');
    onPage(n);
  };
  return (
    <nav className="pager" aria-label="翻页">
      <button disabled={busy || page <= 1} onClick={() => onPage(1)}>
        首页
      </button>
      <button disabled={busy || page <= 1} onClick={() => onPage(page - 1)}>
        上一页
      </button>
      <span>
        第 {page} / {pages} 页
      </span>
      <button disabled={busy || page >= pages} onClick={() => onPage(page + 1)}>
        下一页
      </button>
      <button disabled={busy || page >= pages} onClick={() => onPage(pages)}>
        末页
      </button>
      <input
        type="number"
        aria-label="页码"
        min={1}
        max={pages}
        value={jump}
        onChange={(e) => {
          setJump(e.target.value);
          setProblem('');
        }}
        onKeyDown={(e) => e.key === 'Enter' && go()}
      />
      <button disabled={busy} onClick={go}>
        跳转
      </button>
      {problem && <span className="problem">{problem}</span>}
    </nav>
  );
}

// The trades of one run, a page at a time, under the run's row and brought into view when opened; the
// cursors of the pages already seen lead back.
function TradesSection({
  module,
  cacheKey,
  name,
  onClose,
}: {
  module: string;
  cacheKey: string;
  name: string;
  onClose: () => void;
}) {
  const [cursors, setCursors] = useState<string[]>([]);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const turn = (next: string[]) => {
    setCursors(next);
    list.current?.scrollTo?.({ top: 0 });
  };
  const cursor = cursors[cursors.length - 1];
  const args: Record<string, unknown> = { module, cacheKey, limit: TRADES_PAGE };
  if (cursor !== undefined) args.cursor = cursor;
  const trades = useCommand<RunTradesPage>('query_run_trades', args);
  const loaded = settled(trades);
  // Once the first page is there (its height known), the whole section is brought into view.
  useEffect(() => {
    if (loaded) reveal(box.current, 'nearest');
  }, [loaded]);
  const rows = trades.data?.rows ?? [];
  return (
    <div className="trades" ref={box} data-ready={loaded ? `trades-${cacheKey}` : undefined}>
      <div className="card-head">
        <h2>成交明细：{name}</h2>
        <code className="clip" title={cacheKey}>
          {cacheKey}
        </code>
        <button className="link" onClick={onClose}>
          关闭
        </button>
      </div>
      <ErrorView error={trades.error} />
      {!loaded && <div className="loading">加载中…</div>}
      {trades.data && !trades.error && (
        <>
          {rows.length === 0 ? (
            <div className="empty">此回测没有成交</div>
          ) : (
            <div className="trades-list" ref={list}>
              <table className="grid" aria-busy={trades.loading}>
                <thead>
                  <tr>
                    <th>开仓时间</th>
                    <th>方向</th>
                    <th className="num">开仓价</th>
                    <th>平仓时间</th>
                    <th className="num">平仓价</th>
                    <th className="num">收益</th>
                    <th>结果</th>
                    <th>平仓原因</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((t, i) => (
                    <tr key={`${t.entry_ts}:${t.direction}:${i}`}>
                      <td className="time">{fmtTime(t.entry_ts)}</td>
                      <td className={dirTone(t.direction)}>{fmtDir(t.direction)}</td>
                      <td className="num">{fmtPrice(t.entry_price)}</td>
                      <td className="time">{fmtTime(t.exit_ts)}</td>
                      <td className="num">{fmtPrice(t.exit_price)}</td>
                      <td className={`num ${tone(t.pnl_pct) ?? ''}`}>{fmtRatio(t.pnl_pct)}</td>
                      <td>{t.is_win === 1 ? '盈' : t.is_win === 0 ? '亏' : '—'}</td>
                      <td>{fmtExitReason(t.exit_reason)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
      {loaded && (
        <nav className="pager" aria-label="成交翻页">
          <button disabled={trades.loading || cursors.length === 0} onClick={() => turn(cursors.slice(0, -1))}>
            上一页
          </button>
          <span>第 {cursors.length + 1} 页</span>
          <button
            disabled={trades.loading || !!trades.error || !trades.data?.has_more || !trades.data?.next_cursor}
            onClick={() => trades.data && turn([...cursors, trades.data.next_cursor])}
          >
            下一页
          </button>
        </nav>
      )}
    </div>
  );
}

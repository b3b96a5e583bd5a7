import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { EquityChart, type EquityPoint } from '../components/EquityChart';
import { ErrorView } from '../components/ErrorView';
import { fmtDir, fmtNum, fmtPct, fmtRatio, fmtTime, toggled } from '../format';
import { useCommand, useEvent } from '../hooks';
import { moduleName } from '../modules';
import RunsPanel from '../trade/RunsPanel';
import SignalsPanel from '../trade/SignalsPanel';
import PortfolioPanel from '../trade/PortfolioPanel';
import OrdersPanel from '../trade/OrdersPanel';
import NotesPanel from '../trade/NotesPanel';

interface ComboStats {
  total_orders: number;
  win_count: number;
  win_rate: number;
  avg_pnl_pct: number;
  total_pnl_pct: number;
  profit_factor: number | null;
  sharpe: number | null;
}
interface ComboOrder {
  symbol: string;
  direction: number;
  window_ts: number;
  members: { strategy_name: string; entry_ts: number; pnl_pct: number }[];
  combo_pnl_pct: number;
}
interface ComboAutoEntry {
  strategies: string[];
  stats: ComboStats;
  stats_recent: ComboStats;
  orders: ComboOrder[];
}
interface ComboAutoResult {
  top_pnl: ComboAutoEntry[];
  top_sharpe: ComboAutoEntry[];
  recommended: ComboAutoEntry[];
}
interface StrategySummary {
  strategy_name: string;
  strategy_name_zh: string | null;
  run_count: number;
  avg_win_rate: number | null;
  total_trades: number;
  symbols: string[];
}
interface ComboCoverage {
  full_sync_done: boolean;
  synced_runs: number;
  total_runs: number;
  total_trade_rows: number;
  expected_trade_rows: number;
  scanning: boolean;
}
interface FollowSet {
  timing_all: boolean;
  timing: string[];
  model: boolean;
  combo: { board: string; strategies: string[][] }[];
}
interface PaperSummary {
  equity: number;
  equity_compound: number;
  realized_pnl: number;
  total_return_pct: number;
  total_return_pct_compound: number;
  open_count: number;
  closed_count: number;
  win_count: number;
  loss_count: number;
  followed_timing: number;
  followed_model: boolean;
  followed_combo: number;
  pool_signals_24h: number;
}
interface PaperAccount {
  module: string;
  summary: PaperSummary;
  open: {
    id: number;
    source: string;
    strategy_name: string | null;
    symbol: string | null;
    interval: string | null;
    direction: number | null;
    entry_ts: number | null;
    entry_price: number | null;
    invest: number;
  }[];
  closed: {
    id: number;
    source: string;
    strategy_name: string | null;
    symbol: string | null;
    direction: number | null;
    entry_ts: number | null;
    exit_ts: number | null;
    pnl_pct: number | null;
    pnl_amount: number | null;
    exit_reason: string | null;
  }[];
  equity_curves: { simple: EquityPoint[]; compound: EquityPoint[] };
  warnings: string[];
}

const SHOWN_ROWS = 200;
const SOURCE: Record<string, string> = { timing: '择时', combo: '组合', model: '模型' };
function StatsLine({ s }: { s: ComboStats }) {
  return (
    <>
      <td className="num">{s.total_orders}</td>
      <td className="num">{fmtPct(s.win_rate * 100)}</td>
      <td className="num">{fmtPct(s.avg_pnl_pct)}</td>
      <td className="num">{fmtPct(s.total_pnl_pct)}</td>
      <td className="num">{fmtNum(s.profit_factor)}</td>
      <td className="num">{fmtNum(s.sharpe)}</td>
    </>
  );
}

const STATS_HEAD = ['订单数', '胜率', '平均收益', '总收益', '盈亏比', '夏普'];

function StatsHead() {
  return (
    <>
      {STATS_HEAD.map((h) => (
        <th key={h} className="num">
          {h}
        </th>
      ))}
    </>
  );
}

function EntryTable({ title, entries }: { title: string; entries: ComboAutoEntry[] }) {
  if (!entries.length) return null;
  return (
    <>
      <h3>{title}</h3>
      <table className="grid">
        <thead>
          <tr>
            <th>策略组合</th>
            <StatsHead />
          </tr>
        </thead>
        <tbody>
          {entries.map((e, i) => (
            <tr key={i}>
              <td>{e.strategies.join(' + ')}</td>
              <StatsLine s={e.stats} />
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function ComboPanel({ module }: { module: string }) {
  const coverage = useCommand<ComboCoverage>('combo_coverage', { module });
  const strategies = useCommand<StrategySummary[]>('combo_strategies', { module });
  const saved = useCommand<ComboAutoResult | null>('combo_auto_load', { module });
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [tolerance, setTolerance] = useState('300');
  const [minStrategies, setMinStrategies] = useState('2');
  const [cacheKeys, setCacheKeys] = useState('');
  const [progress, setProgress] = useState<{ phase: string; done: number; total: number } | null>(null);
  const [auto, setAuto] = useState<ComboAutoResult | null>(null);
  const [computed, setComputed] = useState<{ stats: ComboStats; orders: ComboOrder[] } | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  useEvent<{ phase: string; done: number; total: number }>('combo-auto-progress', (p) => setProgress(p));

  const numbers = (): { toleranceSecs: number; minStrategies: number } | null => {
    const t = Number(tolerance);
    const m = Number(minStrategies);
    if (!Number.isInteger(t) || t < 0) return setError('容差须为不小于 0 的整数秒'), null;
    if (!Number.isInteger(m) || m < 2) return setError('最少策略数须为不小于 2 的整数'), null;
    return { toleranceSecs: t, minStrategies: m };
  };
  const runAuto = async () => {
    setError(undefined);
    const n = numbers();
    if (!n) return;
    setProgress(null);
    try {
      // Nothing ticked searches every strategy of the market: the command takes the names.
      const names = picked.size ? [...picked] : (strategies.data ?? []).map((s) => s.strategy_name);
      setAuto(await invoke<ComboAutoResult>('combo_auto', { module, strategyNames: names, ...n }));
    } catch (e) {
      setError(e);
    }
    setProgress(null);
  };
  const compute = async () => {
    setError(undefined);
    const n = numbers();
    if (!n) return;
    const keys = cacheKeys
      .split('\n')
      .map((k) => k.trim())
      .filter(Boolean);
    if (!keys.length) return setError('请填写至少一个回测缓存键');
    try {
      setComputed(await invoke('combo_compute', { module, cacheKeys: keys, ...n }));
    } catch (e) {
      setError(e);
    }
  };
  const toggle = (name: string) => setPicked((cur) => toggled(cur, name));
  const result = auto ?? saved.data ?? null;
  const c = coverage.data;
  return (
    <div className="panel" data-loaded={coverage.loading || strategies.loading || saved.loading ? undefined : 'combo'}>
      <div className="card">
        <h2>成交数据覆盖</h2>
        <ErrorView error={coverage.error} />
        {c && (
          <dl className="facts">
            <dt>已同步回测</dt>
            <dd>
              {c.synced_runs} / {c.total_runs}
            </dd>
            <dt>成交行数</dt>
            <dd>
              {c.total_trade_rows} / {c.expected_trade_rows}
            </dd>
            <dt>全量同步</dt>
            <dd>{c.full_sync_done ? '已完成' : c.scanning ? '进行中' : '未完成'}</dd>
          </dl>
        )}
      </div>
      <div className="card">
        <div className="card-head">
          <h2>策略</h2>
          <span className="muted">未勾选时搜索全部策略</span>
        </div>
        <ErrorView error={strategies.error} />
        {strategies.data && strategies.data.length === 0 && <div className="empty">暂无策略</div>}
        {strategies.data && strategies.data.length > 0 && (
          <table className="grid">
            <thead>
              <tr>
                <th />
                <th>策略</th>
                <th className="num">回测数</th>
                <th className="num">平均胜率</th>
                <th className="num">成交数</th>
                <th>品种</th>
              </tr>
            </thead>
            <tbody>
              {strategies.data.map((s) => (
                <tr key={s.strategy_name}>
                  <td>
                    <input
                      type="checkbox"
                      aria-label={s.strategy_name}
                      checked={picked.has(s.strategy_name)}
                      onChange={() => toggle(s.strategy_name)}
                    />
                  </td>
                  <td>{s.strategy_name_zh || s.strategy_name}</td>
                  <td className="num">{s.run_count}</td>
                  <td className="num">{fmtNum(s.avg_win_rate)}</td>
                  <td className="num">{s.total_trades}</td>
                  <td className="clip">{s.symbols.slice(0, 8).join(', ')}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <div className="form-row">
          <label>
            时间容差（秒）
            <input type="number" value={tolerance} onChange={(e) => setTolerance(e.target.value)} />
          </label>
          <label>
            最少策略数
            <input type="number" value={minStrategies} onChange={(e) => setMinStrategies(e.target.value)} />
          </label>
          <AsyncButton onClick={runAuto} className="primary">
            自动搜索
          </AsyncButton>
          {progress && (
            <span className="notice inline">
              {progress.phase === 'loading' ? '载入中' : '搜索中'} {progress.done}/{progress.total}
            </span>
          )}
        </div>
        <ErrorView error={error} />
      </div>
      <div className="card">
        <h2>搜索结果</h2>
        <ErrorView error={saved.error} />
        {result ? (
          <>
            <EntryTable title="推荐" entries={result.recommended} />
            <EntryTable title="收益最高" entries={result.top_pnl} />
            <EntryTable title="夏普最高" entries={result.top_sharpe} />
          </>
        ) : (
          !saved.loading && !saved.error && <div className="empty">尚无搜索结果</div>
        )}
      </div>
      <div className="card">
        <h2>按回测计算组合</h2>
        <label className="field">
          <span>回测缓存键（每行一个）</span>
          <textarea rows={3} value={cacheKeys} onChange={(e) => setCacheKeys(e.target.value)} />
        </label>
        <div className="actions">
          <AsyncButton onClick={compute}>计算</AsyncButton>
        </div>
        {computed && (
          <>
            <table className="grid">
              <thead>
                <tr>
                  <StatsHead />
                </tr>
              </thead>
              <tbody>
                <tr>
                  <StatsLine s={computed.stats} />
                </tr>
              </tbody>
            </table>
            <table className="grid">
              <thead>
                <tr>
                  <th>时间</th>
                  <th>品种</th>
                  <th>方向</th>
                  <th>策略</th>
                  <th className="num">收益</th>
                </tr>
              </thead>
              <tbody>
                {computed.orders.slice(0, SHOWN_ROWS).map((o, i) => (
                  <tr key={i}>
                    <td>{fmtTime(o.window_ts)}</td>
                    <td>{o.symbol}</td>
                    <td>{fmtDir(o.direction)}</td>
                    <td>{o.members.map((m) => m.strategy_name).join(' + ')}</td>
                    <td className="num">{fmtPct(o.combo_pnl_pct)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </div>
    </div>
  );
}

function PaperPanel({ module }: { module: string }) {
  const follows = useCommand<FollowSet>('paper_get_follows', { module });
  const snapshot = useCommand<PaperAccount | null>('paper_snapshot', { module });
  const [account, setAccount] = useState<PaperAccount | null>(null);
  const [newKey, setNewKey] = useState('');
  const [error, setError] = useState<unknown>(undefined);
  const act = async (work: () => Promise<unknown>) => {
    setError(undefined);
    try {
      await work();
    } catch (e) {
      setError(e);
    }
  };
  const setFollow = (kind: 'timing' | 'model', cacheKey: string, enabled: boolean) =>
    act(async () => {
      await invoke('paper_set_follow', { module, kind, cacheKey, enabled });
      await follows.reload();
    });
  const followAll = (enabled: boolean) =>
    act(async () => {
      await invoke('paper_follow_all', { module, enabled });
      await follows.reload();
    });
  const refresh = () => act(async () => setAccount(await invoke<PaperAccount>('paper_refresh', { module })));
  const replay = () => act(async () => setAccount(await invoke<PaperAccount>('paper_replay', { module })));
  const a = account ?? snapshot.data ?? null;
  const f = follows.data;
  return (
    <div className="panel" data-loaded={follows.loading || snapshot.loading ? undefined : 'paper'}>
      <div className="card">
        <div className="card-head">
          <h2>跟随</h2>
        </div>
        <ErrorView error={follows.error} />
        {f && (
          <>
            <div className="form-row">
              <label className="check">
                <input type="checkbox" checked={f.timing_all} onChange={(e) => void followAll(e.target.checked)} />
                跟随全部择时信号
              </label>
              <label className="check">
                <input
                  type="checkbox"
                  checked={f.model}
                  onChange={(e) => void setFollow('model', '*', e.target.checked)}
                />
                跟随模型信号
              </label>
            </div>
            <ul className="list">
              {f.timing
                .filter((k) => k !== '*')
                .map((k) => (
                  <li key={k}>
                    <code>{k}</code>
                    <AsyncButton onClick={() => setFollow('timing', k, false)}>取消跟随</AsyncButton>
                  </li>
                ))}
            </ul>
            <div className="form-row">
              <input
                placeholder="择时回测缓存键"
                aria-label="择时回测缓存键"
                value={newKey}
                onChange={(e) => setNewKey(e.target.value)}
              />
              <AsyncButton
                onClick={async () => {
                  if (!newKey.trim()) return setError('请填写缓存键');
                  await setFollow('timing', newKey.trim(), true);
                  setNewKey('');
                }}
              >
                添加跟随
              </AsyncButton>
            </div>
            {f.combo.length > 0 && (
              <ul className="list">
                {f.combo.map((c) => (
                  <li key={c.board}>
                    <span className="badge">{c.board}</span>
                    {c.strategies.map((s) => s.join(' + ')).join('；')}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
      <div className="card">
        <div className="card-head">
          <h2>模拟账户</h2>
          <div className="actions">
            <AsyncButton onClick={refresh} className="primary">
              刷新
            </AsyncButton>
            <AsyncButton onClick={replay}>重放</AsyncButton>
          </div>
        </div>
        <ErrorView error={error} />
        <ErrorView error={snapshot.error} />
        {!a && !snapshot.loading && !snapshot.error && <div className="empty">尚无账户数据，请点击刷新</div>}
        {a && (
          <>
            <div className="stats">
              <div>
                <span>权益</span>
                <b>{fmtNum(a.summary.equity)}</b>
              </div>
              <div>
                <span>复利权益</span>
                <b>{fmtNum(a.summary.equity_compound)}</b>
              </div>
              <div>
                <span>收益率</span>
                <b className={a.summary.total_return_pct >= 0 ? 'up' : 'down'}>{fmtRatio(a.summary.total_return_pct)}</b>
              </div>
              <div>
                <span>持仓 / 已平仓</span>
                <b>
                  {a.summary.open_count} / {a.summary.closed_count}
                </b>
              </div>
              <div>
                <span>胜 / 负</span>
                <b>
                  {a.summary.win_count} / {a.summary.loss_count}
                </b>
              </div>
              <div>
                <span>24 小时信号</span>
                <b>{a.summary.pool_signals_24h}</b>
              </div>
            </div>
            {a.warnings.map((w, i) => (
              <div key={i} className="notice warn">
                {w}
              </div>
            ))}
            <EquityChart
              series={[
                { name: '单利', points: a.equity_curves.simple, color: '#4fc3a1' },
                { name: '复利', points: a.equity_curves.compound, color: '#e0a84f' },
              ]}
            />
            <h3>持仓</h3>
            {a.open.length === 0 ? (
              <div className="empty">无持仓</div>
            ) : (
              <table className="grid">
                <thead>
                  <tr>
                    <th>来源</th>
                    <th>策略</th>
                    <th>品种</th>
                    <th>方向</th>
                    <th>开仓时间</th>
                    <th className="num">开仓价</th>
                    <th className="num">投入</th>
                  </tr>
                </thead>
                <tbody>
                  {a.open.slice(0, SHOWN_ROWS).map((p) => (
                    <tr key={p.id}>
                      <td>{SOURCE[p.source] ?? p.source}</td>
                      <td>{p.strategy_name ?? '—'}</td>
                      <td>{p.symbol ?? '—'}</td>
                      <td>{fmtDir(p.direction)}</td>
                      <td>{fmtTime(p.entry_ts)}</td>
                      <td className="num">{fmtNum(p.entry_price, 4)}</td>
                      <td className="num">{fmtNum(p.invest)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            <h3>已平仓（最近 {Math.min(SHOWN_ROWS, a.closed.length)} 笔）</h3>
            {a.closed.length === 0 ? (
              <div className="empty">无平仓记录</div>
            ) : (
              <table className="grid">
                <thead>
                  <tr>
                    <th>来源</th>
                    <th>策略</th>
                    <th>品种</th>
                    <th>方向</th>
                    <th>平仓时间</th>
                    <th className="num">收益</th>
                    <th className="num">盈亏</th>
                    <th>原因</th>
                  </tr>
                </thead>
                <tbody>
                  {a.closed
                    .slice(-SHOWN_ROWS)
                    .reverse()
                    .map((t) => (
                      <tr key={t.id}>
                        <td>{SOURCE[t.source] ?? t.source}</td>
                        <td>{t.strategy_name ?? '—'}</td>
                        <td>{t.symbol ?? '—'}</td>
                        <td>{fmtDir(t.direction)}</td>
                        <td>{fmtTime(t.exit_ts)}</td>
                        <td className={`num ${(t.pnl_pct ?? 0) >= 0 ? 'up' : 'down'}`}>{fmtRatio(t.pnl_pct)}</td>
                        <td className="num">{fmtNum(t.pnl_amount)}</td>
                        <td>{t.exit_reason ?? '—'}</td>
                      </tr>
                    ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </div>
    </div>
  );
}

const TABS = [
  { id: 'runs', name: '回测记录' },
  { id: 'signals', name: '信号' },
  { id: 'portfolio', name: '组合持仓' },
  { id: 'paper', name: '模拟盘' },
  { id: 'combo', name: '策略组合' },
  { id: 'orders', name: '实盘订单' },
  { id: 'notes', name: '笔记' },
] as const;
type TabId = (typeof TABS)[number]['id'];

function TabBody({ tab, module }: { tab: TabId; module: string }) {
  switch (tab) {
    case 'runs':
      return <RunsPanel module={module} />;
    case 'signals':
      return <SignalsPanel module={module} />;
    case 'portfolio':
      return <PortfolioPanel module={module} />;
    case 'paper':
      return <PaperPanel module={module} />;
    case 'combo':
      return <ComboPanel module={module} />;
    case 'orders':
      return <OrdersPanel module={module} />;
    case 'notes':
      return <NotesPanel module={module} />;
  }
}

export default function TradeModuleView({ module }: { module: string }) {
  const [tab, setTab] = useState<TabId>('runs');
  return (
    <section className="page" data-ready={`trade-${module}`} key={module}>
      <h1>{moduleName(module)}</h1>
      <div className="tabs" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
            {t.name}
          </button>
        ))}
      </div>
      <TabBody tab={tab} module={module} />
    </section>
  );
}

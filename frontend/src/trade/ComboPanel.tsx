import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { TableHead } from '../components/TableHead';
import { dirTone, fmtDir, fmtNum, fmtPct, fmtRatio, fmtTime, parseRunKey, toggled, tone } from '../format';
import { useCommand, useEvent } from '../hooks';
import { useComboPicks } from './comboPicks';
import { useStrategyNames, type StrategyNames } from './strategyNames';

// Combination statistics; every profit figure and the win rate are fractions.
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
interface ComboCoverage {
  full_sync_done: boolean;
  synced_runs: number;
  total_runs: number;
  total_trade_rows: number;
  expected_trade_rows: number;
  scanning: boolean;
}

const SHOWN_ROWS = 200;
const NO_RUNS = '请先选择回测：在「回测记录」中勾选要组合的回测，或在下面填写缓存键';
// The auto search lists at most this many combinations a list; its Sharpe list takes only combinations
// with at least SHARPE_MIN_ORDERS orders, whose ratio means something.
const LIST_SIZE = 10;
const SHARPE_MIN_ORDERS = 50;

export function sharpeNote(listed: number): string {
  const why = `夏普最高只从组合订单不少于 ${SHARPE_MIN_ORDERS} 笔的组合中选（订单太少的夏普比率不可靠）`;
  return listed === 0 ? `${why}；本次没有这样的组合。` : `${why}；本次只有 ${listed} 个，所以列出不足 ${LIST_SIZE} 个，其中可能有夏普较低的组合。`;
}

function StatsLine({ s }: { s: ComboStats }) {
  return (
    <>
      <td className="num">{s.total_orders}</td>
      <td className="num">{fmtRatio(s.win_rate)}</td>
      <td className={`num ${tone(s.avg_pnl_pct) ?? ''}`}>{fmtRatio(s.avg_pnl_pct)}</td>
      <td className={`num ${tone(s.total_pnl_pct) ?? ''}`}>{fmtRatio(s.total_pnl_pct)}</td>
      <td className="num">{fmtNum(s.profit_factor)}</td>
      <td className="num">{fmtNum(s.sharpe)}</td>
    </>
  );
}

const STATS_HEAD = ['订单数', '胜率', '平均收益', '总收益', '盈亏比', '夏普'];

// Strategy ids joined as one combination, by their names; the ids as detail.
function Members({ ids, names }: { ids: string[]; names: StrategyNames }) {
  return <span title={ids.join(' + ')}>{ids.map((id) => names.label(id).text).join(' + ')}</span>;
}

function EntryTable({ title, entries, names }: { title: string; entries: ComboAutoEntry[]; names: StrategyNames }) {
  if (!entries.length) return null;
  return (
    <>
      <h3>{title}</h3>
      <table className="grid">
        <TableHead names={['策略组合', ...STATS_HEAD]} nums={STATS_HEAD} />
        <tbody>
          {entries.map((e, i) => (
            <tr key={i}>
              <td>
                <Members ids={e.strategies} names={names} />
              </td>
              <StatsLine s={e.stats} />
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

// Why these runs can form no combination at all, before anything is computed: texts that are no run
// keys, too few distinct strategies (runs of one strategy count once), or no symbol on which enough
// strategies ran (a combination forms on one symbol and direction). Null when they may combine.
export function comboKeysProblem(keys: string[], minStrategies: number, label: (id: string) => string): string | null {
  const bad = keys.filter((k) => !parseRunKey(k));
  if (bad.length) return `以下内容不是回测缓存键：${bad.join('、')}`;
  const runs = keys.map((k) => parseRunKey(k)!);
  const strategies = new Set(runs.map((r) => r.strategy));
  if (strategies.size < minStrategies)
    return `这些回测只属于 ${strategies.size} 个策略（${[...strategies].map(label).join('、')}；同一策略的多个回测算作一个），组合至少需要 ${minStrategies} 个不同策略`;
  const bySymbol = new Map<string, Set<string>>();
  for (const r of runs) bySymbol.set(r.symbol, (bySymbol.get(r.symbol) ?? new Set()).add(r.strategy));
  if (![...bySymbol.values()].some((s) => s.size >= minStrategies)) {
    const spread = [...bySymbol].map(([symbol, s]) => `${symbol}：${[...s].map(label).join('、')}`).join('；');
    return `没有一个品种上有 ${minStrategies} 个不同策略的回测（${spread}）；组合只在同一品种、同一方向上形成`;
  }
  return null;
}

function ComputedCombo({
  result,
  toleranceSecs,
  names,
}: {
  result: { stats: ComboStats; orders: ComboOrder[] };
  toleranceSecs: number;
  names: StrategyNames;
}) {
  if (result.stats.total_orders === 0)
    return (
      <div className="notice warn" role="status">
        这些回测没有形成组合：在 {toleranceSecs} 秒的时间容差内，没有足够多的策略在同一品种上同向开仓（或这些回测尚无成交数据）。可加大时间容差后再试。
      </div>
    );
  return (
    <>
      <table className="grid">
        <TableHead names={STATS_HEAD} nums={STATS_HEAD} />
        <tbody>
          <tr>
            <StatsLine s={result.stats} />
          </tr>
        </tbody>
      </table>
      <table className="grid">
        <TableHead names={['时间', '品种', '方向', '策略', '收益']} nums={['收益']} />
        <tbody>
          {result.orders.slice(0, SHOWN_ROWS).map((o, i) => (
            <tr key={i}>
              <td>{fmtTime(o.window_ts)}</td>
              <td>{o.symbol}</td>
              <td className={dirTone(o.direction)}>{fmtDir(o.direction)}</td>
              <td>
                <Members ids={o.members.map((m) => m.strategy_name)} names={names} />
              </td>
              <td className={`num ${tone(o.combo_pnl_pct) ?? ''}`}>{fmtRatio(o.combo_pnl_pct)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

// The "策略组合" tab of a market page: the trades coverage, the strategy pool with the auto search and its
// results, and the combination of chosen runs.
export default function ComboPanel({ module }: { module: string }) {
  const coverage = useCommand<ComboCoverage>('combo_coverage', { module });
  const names = useStrategyNames(module);
  const strategies = names.pool;
  const saved = useCommand<ComboAutoResult | null>('combo_auto_load', { module });
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [tolerance, setTolerance] = useState('300');
  const [minStrategies, setMinStrategies] = useState('2');
  const [cacheKeys, setCacheKeys] = useState('');
  const [progress, setProgress] = useState<{ phase: string; done: number; total: number } | null>(null);
  const [auto, setAuto] = useState<ComboAutoResult | null>(null);
  const [computed, setComputed] = useState<{
    result: { stats: ComboStats; orders: ComboOrder[] };
    toleranceSecs: number;
  } | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const [computeError, setComputeError] = useState<unknown>(undefined);
  const picks = useComboPicks(module);
  // A change of what a form works on ends the error of its last attempt.
  const editSearch = (set: (v: string) => void) => (v: string) => {
    set(v);
    setError(undefined);
    setComputeError(undefined);
  };
  useEvent<{ phase: string; done: number; total: number }>('combo-auto-progress', (p) => setProgress(p));

  const numbers = (fail: (e: string) => void): { toleranceSecs: number; minStrategies: number } | null => {
    const t = Number(tolerance);
    const m = Number(minStrategies);
    if (!Number.isInteger(t) || t < 0) return fail('容差须为不小于 0 的整数秒'), null;
    if (!Number.isInteger(m) || m < 2) return fail('最少策略数须为不小于 2 的整数'), null;
    return { toleranceSecs: t, minStrategies: m };
  };
  const runAuto = async () => {
    setError(undefined);
    const n = numbers(setError);
    if (!n) return;
    setProgress(null);
    try {
      // Nothing ticked searches every strategy of the market: the command takes the names.
      const all = picked.size ? [...picked] : (strategies.data ?? []).map((s) => s.strategy_name);
      setAuto(await invoke<ComboAutoResult>('combo_auto', { module, strategyNames: all, ...n }));
    } catch (e) {
      setError(e);
    }
    setProgress(null);
  };
  const compute = async () => {
    setComputeError(undefined);
    setComputed(null);
    const n = numbers(setComputeError);
    if (!n) return;
    // The runs picked in the run list, then any keys typed here, each once.
    const typed = cacheKeys
      .split('\n')
      .map((k) => k.trim())
      .filter(Boolean);
    const keys = [...new Set([...picks.keys, ...typed])];
    if (!keys.length) return setComputeError(NO_RUNS);
    const problem = comboKeysProblem(keys, n.minStrategies, (id) => names.label(id).text);
    if (problem) return setComputeError(problem);
    try {
      const result = await invoke<{ stats: ComboStats; orders: ComboOrder[] }>('combo_compute', {
        module,
        cacheKeys: keys,
        ...n,
      });
      setComputed({ result, toleranceSecs: n.toleranceSecs });
    } catch (e) {
      setComputeError(e);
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
            <TableHead names={['', '策略', '回测数', '平均胜率', '成交数', '品种']} nums={['回测数', '平均胜率', '成交数']} />
            <tbody>
              {strategies.data.map((s) => {
                const name = names.label(s.strategy_name);
                return (
                  <tr key={s.strategy_name}>
                    <td>
                      <input
                        type="checkbox"
                        aria-label={name.text}
                        checked={picked.has(s.strategy_name)}
                        onChange={() => {
                          toggle(s.strategy_name);
                          setError(undefined);
                        }}
                      />
                    </td>
                    <td title={name.title}>{name.text}</td>
                    <td className="num">{s.run_count}</td>
                    <td className="num">{fmtPct(s.avg_win_rate)}</td>
                    <td className="num">{s.total_trades}</td>
                    <td className="clip">{s.symbols.slice(0, 8).join(', ')}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        <div className="form-row">
          <label>
            时间容差（秒）
            <input type="number" value={tolerance} onChange={(e) => editSearch(setTolerance)(e.target.value)} />
          </label>
          <label>
            最少策略数
            <input type="number" value={minStrategies} onChange={(e) => editSearch(setMinStrategies)(e.target.value)} />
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
            <EntryTable title="推荐" entries={result.recommended} names={names} />
            <EntryTable title="收益最高" entries={result.top_pnl} names={names} />
            <EntryTable title="夏普最高" entries={result.top_sharpe} names={names} />
            {result.top_sharpe.length < LIST_SIZE && (
              <p className="muted" data-testid="sharpe-note">
                {sharpeNote(result.top_sharpe.length)}
              </p>
            )}
          </>
        ) : (
          !saved.loading && !saved.error && <div className="empty">尚无搜索结果</div>
        )}
      </div>
      <div className="card">
        <h2>按回测计算组合</h2>
        <p className="muted">
          在「回测记录」中勾选回测行的“组合”选择要组合的回测；组合由不同策略在同一品种上同向、在时间容差内的开仓形成。
        </p>
        <h3>已选回测（{picks.keys.length}）</h3>
        {picks.keys.length === 0 ? (
          <div className="empty">尚未选择回测</div>
        ) : (
          <ul className="list picked-runs" aria-label="已选回测">
            {picks.keys.map((k) => {
              const run = names.runLabel(k);
              return (
                <li key={k}>
                  <span title={run.title}>{run.text}</span>
                  <button
                    className="link"
                    onClick={() => {
                      picks.remove(k);
                      setComputeError(undefined);
                    }}
                  >
                    移除
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <label className="field">
          <span>回测缓存键（每行一个）</span>
          <textarea
            rows={2}
            value={cacheKeys}
            placeholder="也可以在这里粘贴缓存键"
            onChange={(e) => editSearch(setCacheKeys)(e.target.value)}
          />
        </label>
        <div className="actions">
          <AsyncButton onClick={compute}>计算</AsyncButton>
          {picks.keys.length > 0 && (
            <button
              onClick={() => {
                picks.clear();
                setComputeError(undefined);
              }}
            >
              清空已选
            </button>
          )}
        </div>
        <ErrorView error={computeError} />
        {computed && <ComputedCombo result={computed.result} toleranceSecs={computed.toleranceSecs} names={names} />}
      </div>
    </div>
  );
}

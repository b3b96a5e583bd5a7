import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { CURVE_COLORS, EquityChart, type EquityPoint } from '../components/EquityChart';
import { ErrorView } from '../components/ErrorView';
import { Figures } from '../components/Figures';
import { TableHead } from '../components/TableHead';
import { dirTone, fmtDir, fmtExitReason, fmtNum, fmtPrice, fmtRatio, fmtTime, tone } from '../format';
import { useCommand } from '../hooks';
import { useFollows } from './follows';
import { useStrategyNames } from './strategyNames';

// The paper account's figures: money in account units, returns as fractions.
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
const BOARD: Record<string, string> = { auto: '自动推荐', pnl: '收益榜', sharpe: '夏普榜' };

// The "模拟盘" tab of a market page: what the paper account follows and the account itself. Single runs
// are followed from the run list and the signals; here they are listed by name and can be let go.
export default function PaperPanel({ module }: { module: string }) {
  const follows = useFollows(module);
  const names = useStrategyNames(module);
  const snapshot = useCommand<PaperAccount | null>('paper_snapshot', { module });
  const [account, setAccount] = useState<PaperAccount | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  // What the last 刷新 or 重放 did, with the time it ended, so that a run that changed nothing still
  // shows that it ran.
  const [done, setDone] = useState('');
  const act = async (work: () => Promise<unknown>, ran?: string) => {
    setError(undefined);
    setDone('');
    try {
      await work();
      if (ran) setDone(`${ran}（${fmtTime(Date.now())}）`);
    } catch (e) {
      setError(e);
    }
  };
  const followModel = (enabled: boolean) =>
    act(async () => {
      await invoke('paper_set_follow', { module, kind: 'model', cacheKey: '*', enabled });
      await follows.list.reload();
    });
  const followAll = (enabled: boolean) =>
    act(async () => {
      await invoke('paper_follow_all', { module, enabled });
      await follows.list.reload();
    });
  const refresh = () =>
    act(async () => setAccount(await invoke<PaperAccount>('paper_refresh', { module })), '已刷新：按最新信号和成交更新了账户');
  const replay = () =>
    act(async () => setAccount(await invoke<PaperAccount>('paper_replay', { module })), '已重放：从头重新计算了整个账户');
  const a = account ?? snapshot.data ?? null;
  const f = follows.list.data;
  const runs = f ? f.timing.filter((k) => k !== '*') : [];
  return (
    <div className="panel" data-loaded={follows.list.loading || snapshot.loading || names.pool.loading ? undefined : 'paper'}>
      <div className="card">
        <div className="card-head">
          <h2>跟随</h2>
        </div>
        <ErrorView error={follows.list.error} />
        <ErrorView error={follows.error} />
        {f && (
          <>
            <div className="form-row">
              <label className="check">
                <input type="checkbox" checked={f.timing_all} onChange={(e) => void followAll(e.target.checked)} />
                跟随全部择时信号
              </label>
              <label className="check">
                <input type="checkbox" checked={f.model} onChange={(e) => void followModel(e.target.checked)} />
                跟随模型信号
              </label>
            </div>
            <h3>跟随的回测（{runs.length}）</h3>
            {runs.length === 0 ? (
              <div className="empty">
                {f.timing_all ? '已跟随全部择时信号。' : '尚未跟随单个回测：在「回测记录」或「信号」中点击 ☆ 跟随。'}
              </div>
            ) : (
              <ul className="list followed">
                {runs.map((k) => {
                  const run = names.runLabel(k);
                  return (
                    <li key={k}>
                      <span title={run.title}>{run.text}</span>
                      <AsyncButton onClick={() => follows.setFollow(k, false)}>取消跟随</AsyncButton>
                    </li>
                  );
                })}
              </ul>
            )}
            {f.combo.length > 0 && (
              <>
                <h3>跟随的组合</h3>
                <ul className="list">
                  {f.combo.map((c) => (
                    <li key={c.board}>
                      <span className="badge">{BOARD[c.board] ?? c.board}</span>
                      <span title={c.strategies.map((s) => s.join(' + ')).join('；')}>
                        {c.strategies.map((s) => s.map((id) => names.label(id).text).join(' + ')).join('；')}
                      </span>
                    </li>
                  ))}
                </ul>
              </>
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
        {done && (
          <div className="notice ok" role="status">
            {done}
          </div>
        )}
        <ErrorView error={error} />
        <ErrorView error={snapshot.error} />
        {!a && !snapshot.loading && !snapshot.error && <div className="empty">尚无账户数据，请点击刷新</div>}
        {a && <Account a={a} />}
      </div>
    </div>
  );
}

// The cells an open position and a closed trade share.
function OrderCells({ o }: { o: PaperAccount['open'][number] | PaperAccount['closed'][number] }) {
  return (
    <>
      <td>{SOURCE[o.source] ?? o.source}</td>
      <td>{o.strategy_name ?? '—'}</td>
      <td>{o.symbol ?? '—'}</td>
      <td className={dirTone(o.direction)}>{fmtDir(o.direction)}</td>
    </>
  );
}

const ORDER_HEAD = ['来源', '策略', '品种', '方向'];

type ClosedTrade = PaperAccount['closed'][number];

// The `count` most recently closed trades, newest first (trades without a close time last), whatever
// the order the account lists them in.
export function newestClosed(closed: ClosedTrade[], count: number): ClosedTrade[] {
  const at = (t: ClosedTrade) => (typeof t.exit_ts === 'number' && Number.isFinite(t.exit_ts) ? t.exit_ts : null);
  const later = (x: ClosedTrade, y: ClosedTrade) => {
    const a = at(x);
    const b = at(y);
    if (a === null || b === null) return a === b ? 0 : a === null ? 1 : -1;
    return b - a;
  };
  return [...closed].sort(later).slice(0, count);
}

function Account({ a }: { a: PaperAccount }) {
  const s = a.summary;
  return (
    <>
      <Figures
        figures={[
          ['权益', fmtNum(s.equity)],
          ['收益率', fmtRatio(s.total_return_pct), tone(s.total_return_pct)],
          ['复利权益', fmtNum(s.equity_compound)],
          ['复利收益率', fmtRatio(s.total_return_pct_compound), tone(s.total_return_pct_compound)],
          ['持仓 / 已平仓', `${s.open_count} / ${s.closed_count}`],
          ['胜 / 负', `${s.win_count} / ${s.loss_count}`],
          ['24 小时信号', s.pool_signals_24h],
        ]}
      />
      {a.warnings.map((w, i) => (
        <div key={i} className="notice warn">
          {w}
        </div>
      ))}
      <EquityChart
        series={[
          { name: '单利', points: a.equity_curves.simple, color: CURVE_COLORS.simple },
          { name: '复利', points: a.equity_curves.compound, color: CURVE_COLORS.compound },
        ]}
      />
      <h3>持仓</h3>
      {a.open.length === 0 ? (
        <div className="empty">无持仓</div>
      ) : (
        <table className="grid">
          <TableHead names={[...ORDER_HEAD, '开仓时间', '开仓价', '投入']} nums={['开仓价', '投入']} />
          <tbody>
            {a.open.slice(0, SHOWN_ROWS).map((p) => (
              <tr key={p.id}>
                <OrderCells o={p} />
                <td>{fmtTime(p.entry_ts)}</td>
                <td className="num">{fmtPrice(p.entry_price)}</td>
                <td className="num">{fmtNum(p.invest)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>
        已平仓（最近 {Math.min(SHOWN_ROWS, a.closed.length)} 笔{a.closed.length > SHOWN_ROWS ? `，共 ${a.closed.length} 笔` : ''}）
      </h3>
      {a.closed.length === 0 ? (
        <div className="empty">无平仓记录</div>
      ) : (
        <table className="grid">
          <TableHead names={[...ORDER_HEAD, '平仓时间', '收益', '盈亏', '原因']} nums={['收益', '盈亏']} />
          <tbody>
            {newestClosed(a.closed, SHOWN_ROWS).map((t) => (
                <tr key={t.id}>
                  <OrderCells o={t} />
                  <td>{fmtTime(t.exit_ts)}</td>
                  <td className={`num ${tone(t.pnl_pct) ?? ''}`}>{fmtRatio(t.pnl_pct)}</td>
                  <td className={`num ${tone(t.pnl_amount) ?? ''}`}>{fmtNum(t.pnl_amount)}</td>
                  <td>{fmtExitReason(t.exit_reason)}</td>
                </tr>
              ))}
          </tbody>
        </table>
      )}
    </>
  );
}

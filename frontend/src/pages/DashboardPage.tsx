import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { EquityChart, type EquityPoint } from '../components/EquityChart';
import { ErrorView } from '../components/ErrorView';
import { fmtDir, fmtNum, fmtPct, fmtRatio, fmtTime } from '../format';
import { useCommand, useEvent } from '../hooks';
import { moduleName } from '../modules';
import type { PortfolioSummary } from '../trade/PortfolioPanel';
import type { ModelSignalRow, TimingSignalRow } from '../trade/SignalsPanel';

interface SyncTableStatus {
  table_name: string;
  row_count: number;
  last_sync_at: number | string | null;
}

interface RunsSummary {
  count: number;
  avg_win_rate: number | null;
  avg_total_return_pct: number | null;
  avg_max_drawdown_pct: number | null;
  best_sharpe: number | null;
  latest_created_at: number | null;
}

interface FollowedPaperAccount {
  equity: number | null;
  equity_compound: number | null;
  total_return_pct: number | null;
  total_return_pct_compound: number | null;
  open_count: number;
  closed_count: number;
  followed_timing: number;
  followed_model: boolean;
  updated_at: number;
  curve_simple: EquityPoint[];
  curve_compound: EquityPoint[];
}

interface ModuleOverview {
  module: string;
  runs: RunsSummary;
  signals_24h: number;
  latest_signals: TimingSignalRow[];
  portfolio: PortfolioSummary | null;
  model_signal: ModelSignalRow | null;
  paper: FollowedPaperAccount | null;
}

const updown = (v: number | null | undefined) => ((v ?? 0) >= 0 ? 'up' : 'down');

// One market's figures: its runs, the signals of the last day, the newest portfolio run and model
// signal, and its paper account with the equity curves.
function ModuleCard({ o }: { o: ModuleOverview }) {
  const name = moduleName(o.module);
  return (
    <article className="overview-module" data-module={o.module} aria-label={name}>
      <h3>{name}</h3>
      <div className="stats">
        <div>
          <span>回测数</span>
          <b>{o.runs.count}</b>
        </div>
        <div>
          <span>平均胜率</span>
          <b>{fmtPct(o.runs.avg_win_rate)}</b>
        </div>
        <div>
          <span>平均收益</span>
          <b className={updown(o.runs.avg_total_return_pct)}>{fmtPct(o.runs.avg_total_return_pct)}</b>
        </div>
        <div>
          <span>平均最大回撤</span>
          <b>{fmtPct(o.runs.avg_max_drawdown_pct)}</b>
        </div>
        <div>
          <span>最佳夏普</span>
          <b>{fmtNum(o.runs.best_sharpe)}</b>
        </div>
        <div>
          <span>24 小时信号</span>
          <b>{o.signals_24h}</b>
        </div>
      </div>
      <dl className="facts">
        <dt>最近回测</dt>
        <dd>{fmtTime(o.runs.latest_created_at)}</dd>
        <dt>组合回测</dt>
        <dd>
          {o.portfolio ? (
            <>
              {o.portfolio.run_at}：复利 <span className={updown(o.portfolio.total_return)}>{fmtRatio(o.portfolio.total_return)}</span>
              ，单利 <span className={updown(o.portfolio.simple_return)}>{fmtRatio(o.portfolio.simple_return)}</span>，夏普{' '}
              {fmtNum(o.portfolio.ann_sharpe)}，{fmtNum(o.portfolio.n_periods, 0)} 期
            </>
          ) : (
            '—'
          )}
        </dd>
        <dt>模型信号</dt>
        <dd>
          {o.model_signal
            ? `${o.model_signal.bar_time}：多 ${o.model_signal.long_symbols.join(', ') || '—'}；空 ${o.model_signal.short_symbols.join(', ') || '—'}`
            : '—'}
        </dd>
      </dl>
      <h4>最新信号</h4>
      {o.latest_signals.length === 0 ? (
        <div className="empty">暂无信号</div>
      ) : (
        <table className="grid">
          <tbody>
            {o.latest_signals.map((s, i) => (
              <tr key={i}>
                <td>{fmtTime(s.entry_ts)}</td>
                <td className="clip">{s.strategy_name_zh || s.strategy_name || '—'}</td>
                <td>{s.symbol ?? '—'}</td>
                <td className={s.direction === 1 ? 'up' : s.direction === -1 ? 'down' : undefined}>{fmtDir(s.direction)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <h4>模拟盘</h4>
      {o.paper ? (
        <>
          <div className="muted">
            权益 <b>{fmtNum(o.paper.equity)}</b>（<span className={updown(o.paper.total_return_pct)}>{fmtPct(o.paper.total_return_pct)}</span>
            ），复利 <b>{fmtNum(o.paper.equity_compound)}</b>（
            <span className={updown(o.paper.total_return_pct_compound)}>{fmtPct(o.paper.total_return_pct_compound)}</span>），持仓{' '}
            {o.paper.open_count}，已平仓 {o.paper.closed_count}，跟随 {o.paper.followed_timing} 个择时
            {o.paper.followed_model ? ' + 模型' : ''}，更新于 {fmtTime(o.paper.updated_at)}
          </div>
          <EquityChart
            label={`${name}权益曲线`}
            series={[
              { name: '单利', points: o.paper.curve_simple, color: '#4fc3a1' },
              { name: '复利', points: o.paper.curve_compound, color: '#e0a84f' },
            ]}
          />
        </>
      ) : (
        <div className="empty">尚无模拟盘数据</div>
      )}
    </article>
  );
}

export default function DashboardPage() {
  const overview = useCommand<ModuleOverview[]>('query_dashboard_overview');
  const status = useCommand<SyncTableStatus[]>('sync_get_status');
  const [syncError, setSyncError] = useState<unknown>(undefined);
  useEvent('backtest-sync-done', () => {
    void status.reload();
    void overview.reload();
  });
  const syncNow = async () => {
    setSyncError(undefined);
    try {
      await invoke('sync_now');
    } catch (e) {
      setSyncError(e);
    }
    await status.reload();
  };
  const settled = (c: { data: unknown; error: unknown }) => c.data !== undefined || c.error !== undefined;
  const ready = settled(overview) && settled(status);
  return (
    <section className="page" data-ready={ready ? 'dashboard' : undefined}>
      <h1>仪表盘</h1>
      <div className="card">
        <h2>总览</h2>
        {overview.loading && !overview.data ? <div className="loading">加载中…</div> : <ErrorView error={overview.error} />}
        {overview.data && !overview.error && (
          <div className="overview">
            {overview.data.map((o) => (
              <ModuleCard key={o.module} o={o} />
            ))}
          </div>
        )}
      </div>
      <div className="card">
        <div className="card-head">
          <h2>回测数据同步</h2>
          <AsyncButton onClick={syncNow}>立即同步</AsyncButton>
        </div>
        <ErrorView error={syncError} />
        <ErrorView error={status.error} />
        {status.data && status.data.length > 0 ? (
          <table className="grid" id="sync-status">
            <thead>
              <tr>
                <th>数据表</th>
                <th className="num">行数</th>
                <th>上次同步</th>
              </tr>
            </thead>
            <tbody>
              {status.data.map((t) => (
                <tr key={t.table_name}>
                  <td>{t.table_name}</td>
                  <td className="num">{t.row_count}</td>
                  <td>{fmtTime(t.last_sync_at)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          !status.loading && !status.error && <div className="empty">尚未同步</div>
        )}
      </div>
    </section>
  );
}

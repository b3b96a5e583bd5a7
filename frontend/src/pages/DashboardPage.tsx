import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { CURVE_COLORS, EquityChart, type EquityPoint } from '../components/EquityChart';
import { ErrorView } from '../components/ErrorView';
import { Figures } from '../components/Figures';
import {
  basketLabel,
  dirTone,
  fmtDir,
  fmtNum,
  fmtPct,
  fmtRatio,
  fmtTime,
  strategyLabel,
  tableLabel,
  timeTitle,
  tone,
} from '../format';
import { settled, useCommand, useEvent } from '../hooks';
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

// A model signal's basket by its size and first two symbols, the whole list in the tooltip.
function Basket({ side, symbols }: { side: string; symbols: string[] }) {
  const label = basketLabel(symbols);
  return (
    <span className="basket" title={label.title}>
      {side} {label.text}
    </span>
  );
}

// One market's figures: its runs, the signals of the last day, the newest portfolio run and model
// signal, and its paper account with the equity curves.
function ModuleCard({ o }: { o: ModuleOverview }) {
  const name = moduleName(o.module);
  const { runs, portfolio: pf, model_signal: model, paper } = o;
  return (
    <article className="overview-module" data-module={o.module} aria-label={name}>
      <h3>{name}</h3>
      <Figures
        figures={[
          ['回测数', runs.count],
          ['平均胜率', fmtPct(runs.avg_win_rate)],
          ['平均收益', fmtPct(runs.avg_total_return_pct), tone(runs.avg_total_return_pct)],
          ['平均最大回撤', fmtPct(runs.avg_max_drawdown_pct)],
          ['最佳夏普', fmtNum(runs.best_sharpe)],
          ['24 小时信号', o.signals_24h],
        ]}
      />
      <dl className="facts">
        <dt>最近回测</dt>
        <dd title={timeTitle(runs.latest_created_at)}>{fmtTime(runs.latest_created_at)}</dd>
        <dt>组合回测</dt>
        <dd title={timeTitle(pf?.run_at)}>{pf ? `${fmtTime(pf.run_at)}（${fmtNum(pf.n_periods, 0)} 期）` : '—'}</dd>
        {pf && (
          <>
            <dt>组合收益</dt>
            <dd>
              复利 <span className={tone(pf.total_return)}>{fmtRatio(pf.total_return)}</span>，单利{' '}
              <span className={tone(pf.simple_return)}>{fmtRatio(pf.simple_return)}</span>，年化夏普{' '}
              {fmtNum(pf.ann_sharpe)}
            </dd>
          </>
        )}
        <dt>模型信号</dt>
        <dd title={timeTitle(model?.bar_time)}>{model ? fmtTime(model.bar_time) : '—'}</dd>
        {model && (
          <>
            <dt>做多 / 做空</dt>
            <dd className="baskets">
              <Basket side="多" symbols={model.long_symbols} />
              <Basket side="空" symbols={model.short_symbols} />
            </dd>
          </>
        )}
      </dl>
      <h4>最新信号</h4>
      {o.latest_signals.length === 0 ? (
        <div className="empty">暂无信号</div>
      ) : (
        <table className="grid">
          <tbody>
            {o.latest_signals.map((s, i) => {
              const name = strategyLabel(s.strategy_name_zh, s.strategy_name);
              return (
                <tr key={i}>
                  <td title={timeTitle(s.entry_ts)}>{fmtTime(s.entry_ts)}</td>
                  <td className="clip" title={name.title}>
                    {name.text}
                  </td>
                  <td>{s.symbol ?? '—'}</td>
                  <td className={dirTone(s.direction)}>{fmtDir(s.direction)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <h4>模拟盘</h4>
      {paper ? (
        <>
          <Figures
            figures={[
              ['权益', fmtNum(paper.equity)],
              ['收益率', fmtRatio(paper.total_return_pct), tone(paper.total_return_pct)],
              ['复利权益', fmtNum(paper.equity_compound)],
              ['复利收益率', fmtRatio(paper.total_return_pct_compound), tone(paper.total_return_pct_compound)],
              ['持仓 / 已平仓', `${paper.open_count} / ${paper.closed_count}`],
              ['跟随', `${paper.followed_timing} 个择时${paper.followed_model ? ' + 模型' : ''}`],
            ]}
          />
          <EquityChart
            label={`${name}权益曲线`}
            series={[
              { name: '单利', points: paper.curve_simple, color: CURVE_COLORS.simple },
              { name: '复利', points: paper.curve_compound, color: CURVE_COLORS.compound },
            ]}
          />
          <div className="muted" title={timeTitle(paper.updated_at)}>
            更新于 {fmtTime(paper.updated_at)}
          </div>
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
  const ready = settled(overview) && settled(status);
  return (
    <section className="page" data-ready={ready ? 'dashboard' : undefined}>
      <h1>仪表盘</h1>
      <div className="card">
        <h2>总览</h2>
        {settled(overview) ? <ErrorView error={overview.error} /> : <div className="loading">加载中…</div>}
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
                <th>数据</th>
                <th className="num">行数</th>
                <th>上次同步</th>
              </tr>
            </thead>
            <tbody>
              {status.data.map((t) => (
                <tr key={t.table_name}>
                  <td title={t.table_name}>{tableLabel(t.table_name)}</td>
                  <td className="num">{t.row_count}</td>
                  <td title={timeTitle(t.last_sync_at)}>{fmtTime(t.last_sync_at)}</td>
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

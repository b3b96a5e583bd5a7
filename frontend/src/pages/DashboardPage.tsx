import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime } from '../format';
import { useCommand, useEvent } from '../hooks';

interface SyncTableStatus {
  table_name: string;
  row_count: number;
  last_sync_at: number | string | null;
}

export default function DashboardPage() {
  const overview = useCommand<unknown>('query_dashboard_overview');
  const status = useCommand<SyncTableStatus[]>('sync_get_status');
  const [syncError, setSyncError] = useState<unknown>(undefined);
  useEvent('backtest-sync-done', () => void status.reload());
  const syncNow = async () => {
    setSyncError(undefined);
    try {
      await invoke('sync_now');
    } catch (e) {
      setSyncError(e);
    }
    await status.reload();
  };
  const ready = !overview.loading && !status.loading;
  return (
    <section className="page" data-ready={ready ? 'dashboard' : undefined}>
      <h1>仪表盘</h1>
      <div className="card">
        <h2>总览</h2>
        {overview.loading ? <div className="loading">加载中…</div> : <ErrorView error={overview.error} />}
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

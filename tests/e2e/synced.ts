// A signed-in user whose backtest data has been synced from the fake signal service, for flows that read
// the mirrored runs, trades and signals whatever flows ran before them.
import { call, ensureSignedIn } from './host';

export async function ensureSynced(): Promise<void> {
  await ensureSignedIn();
  const status = await call<{ table_name: string; row_count: number }[]>('sync_get_status');
  if (!status.some((t) => t.table_name === 'coin_runs' && t.row_count > 0)) await call('sync_now');
}

// Runs a flow with the settings changed as given, and puts the stored ones back afterwards.
export async function withSettings<T>(changes: Record<string, unknown>, flow: () => Promise<T>): Promise<T> {
  const stored = await call<Record<string, unknown>>('get_settings');
  await call('save_settings', { settings: { ...stored, ...changes } });
  try {
    return await flow();
  } finally {
    await call('save_settings', { settings: stored });
  }
}

// A signed-in user whose backtest data has been synced from the fake signal service, for flows that read
// the mirrored runs, trades and signals whatever flows ran before them.
import { call, ensureSignedIn, eventAfter, lastEvent } from './host';

// Until a sync pass has ended after the call: a sign-in starts one of its own, and sync_now answers at
// once while one runs, so the pass's end is awaited as the program announces it.
export async function ensureSynced(): Promise<void> {
  const before = await lastEvent();
  await ensureSignedIn();
  await call('sync_now');
  const [name, payload] = await eventAfter(before, ['backtest-sync-done', 'backtest-sync-error']);
  if (name !== 'backtest-sync-done') throw new Error(`the sync failed: ${JSON.stringify(payload)}`);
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

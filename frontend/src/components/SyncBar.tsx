import { useState } from 'react';
import { errorText } from '../errors';
import { tableLabel } from '../format';
import { useEvent } from '../hooks';

type State =
  | { kind: 'idle' }
  | { kind: 'running'; text: string }
  | { kind: 'done'; text: string }
  | { kind: 'error'; text: string };

// The state of the background sync, from its events.
export function SyncBar() {
  const [backtest, setBacktest] = useState<State>({ kind: 'idle' });
  const [trades, setTrades] = useState<State>({ kind: 'idle' });
  useEvent<{ table?: string; fetched?: number }>('backtest-sync-progress', (p) =>
    setBacktest({ kind: 'running', text: `同步中：${tableLabel(String(p?.table ?? ''))} ${Number(p?.fetched ?? 0)} 条` }),
  );
  useEvent<{ counts?: Record<string, number> }>('backtest-sync-done', (p) => {
    const total = Object.values(p?.counts ?? {}).reduce((a, b) => a + (Number(b) || 0), 0);
    setBacktest({ kind: 'done', text: `同步完成：${total} 条` });
    setTrades((t) => (t.kind === 'running' ? { kind: 'idle' } : t));
  });
  useEvent<unknown>('backtest-sync-error', (e) => setBacktest({ kind: 'error', text: `同步失败：${errorText(e)}` }));
  useEvent<{ table?: string; done_runs?: number; total_runs?: number; rows?: number }>('trades-sync-progress', (p) =>
    setTrades({
      kind: 'running',
      text: `成交同步：${Number(p?.done_runs ?? 0)}/${Number(p?.total_runs ?? 0)}`,
    }),
  );
  useEvent<unknown>('trades-sync-error', (e) => setTrades({ kind: 'error', text: `成交同步失败：${errorText(e)}` }));
  return (
    <div className="syncbar" aria-live="polite">
      {[backtest, trades]
        .filter((s) => s.kind !== 'idle')
        .map((s, i) => (
          <div key={i} className={`sync ${s.kind}`} title={'text' in s ? s.text : ''}>
            {'text' in s ? s.text : ''}
          </div>
        ))}
    </div>
  );
}

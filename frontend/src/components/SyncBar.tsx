import { useState } from 'react';
import { errorLine, errorText } from '../errors';
import { tableLabel } from '../format';
import { useEvent } from '../hooks';

type State =
  | { kind: 'idle' }
  | { kind: 'running'; text: string }
  | { kind: 'done'; text: string }
  | { kind: 'error'; text: string; detail: string };

const failed = (prefix: string, e: unknown): State => ({
  kind: 'error',
  text: `${prefix}：${errorText(e)}`,
  detail: errorLine(e),
});

// The state of the background sync, from its events. Each line shows only the phase that runs now: a
// new pass clears what the last one left, and the trades phase ends the tables' progress line.
export function SyncBar() {
  const [backtest, setBacktest] = useState<State>({ kind: 'idle' });
  const [trades, setTrades] = useState<State>({ kind: 'idle' });
  useEvent<{ table?: string; fetched?: number }>('backtest-sync-progress', (p) => {
    setBacktest({ kind: 'running', text: `同步中：${tableLabel(String(p?.table ?? ''))} ${Number(p?.fetched ?? 0)} 条` });
    setTrades((t) => (t.kind === 'running' ? t : { kind: 'idle' }));
  });
  useEvent<{ counts?: Record<string, number> }>('backtest-sync-done', (p) => {
    const total = Object.values(p?.counts ?? {}).reduce((a, b) => a + (Number(b) || 0), 0);
    setBacktest({ kind: 'done', text: `同步完成：${total} 条` });
    setTrades((t) => (t.kind === 'running' ? { kind: 'idle' } : t));
  });
  useEvent<unknown>('backtest-sync-error', (e) => {
    setBacktest(failed('同步失败', e));
    setTrades((t) => (t.kind === 'running' ? { kind: 'idle' } : t));
  });
  useEvent<{ table?: string; done_runs?: number; total_runs?: number; rows?: number }>('trades-sync-progress', (p) => {
    setBacktest((b) => (b.kind === 'running' ? { kind: 'idle' } : b));
    setTrades({
      kind: 'running',
      text: `成交同步：${Number(p?.done_runs ?? 0)}/${Number(p?.total_runs ?? 0)}`,
    });
  });
  useEvent<unknown>('trades-sync-error', (e) => setTrades(failed('成交同步失败', e)));
  return (
    <div className="syncbar" aria-live="polite">
      {[backtest, trades].map((s, i) =>
        s.kind === 'idle' ? null : (
          <div key={i} className={`sync ${s.kind}`} title={s.kind === 'error' ? s.detail : s.text}>
            {s.text}
          </div>
        ),
      )}
    </div>
  );
}

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { invoke } from '../bridge';
import { ErrorView } from './ErrorView';

// Whether this run of the window has been unlocked: kept for the page's session only, so a reload of
// the page stays unlocked while every start of the program begins locked.
const UNLOCKED_KEY = 'corvane.unlocked';
// Wrong codes in a row and the time before which the next try is refused; kept in the page's storage,
// so a reload does not reset the wait.
const FAILURES_KEY = 'corvane.lock.failures';

export function isUnlockedSession(): boolean {
  try {
    return sessionStorage.getItem(UNLOCKED_KEY) === '1';
  } catch {
    return false;
  }
}

export function setUnlockedSession(unlocked: boolean) {
  try {
    if (unlocked) sessionStorage.setItem(UNLOCKED_KEY, '1');
    else sessionStorage.removeItem(UNLOCKED_KEY);
  } catch {
    // without storage the lock only holds for this page
  }
}

export interface LockFailures {
  count: number;
  // Unix milliseconds before which no code is checked; 0 for none. Never more than the count's wait
  // ahead of the clock (see boundFailures).
  until: number;
}

// Wrong codes allowed before the first wait, and the waits that follow: 30 s, doubled with every
// further wrong code, at most 15 minutes.
export const FREE_TRIES = 3;
export function lockWaitMs(count: number): number {
  if (count < FREE_TRIES) return 0;
  return Math.min(30_000 * 2 ** (count - FREE_TRIES), 15 * 60_000);
}

export function readFailures(): LockFailures {
  try {
    const v = JSON.parse(localStorage.getItem(FAILURES_KEY) ?? 'null');
    if (v && Number.isFinite(v.count) && Number.isFinite(v.until)) return { count: v.count, until: v.until };
  } catch {
    // unreadable: start over
  }
  return { count: 0, until: 0 };
}

function writeFailures(f: LockFailures | null) {
  try {
    if (f) localStorage.setItem(FAILURES_KEY, JSON.stringify(f));
    else localStorage.removeItem(FAILURES_KEY);
  } catch {
    // without storage the wait only holds for this page
  }
}

// The record as it stands at `now`. A wait that reaches further ahead than the count's wait (the clock
// was set back since it began, while the window ran or between starts) begins again at `now` with that
// wait, and is kept so; otherwise it would last as long as the step. A clock set forward only ends it
// sooner.
export function boundFailures(f: LockFailures, now: number): LockFailures {
  const longest = lockWaitMs(f.count);
  if (f.until - now <= longest) return f;
  const bounded = { count: f.count, until: now + longest };
  writeFailures(bounded);
  return bounded;
}

// The wait left at `now`: at most the count's wait, whatever the clock did.
export function remainingWaitMs(f: LockFailures, now: number): number {
  return Math.max(0, Math.min(f.until - now, lockWaitMs(f.count)));
}

// One more wrong code at `now`: the new record.
export function recordFailure(now: number): LockFailures {
  const count = readFailures().count + 1;
  const f = { count, until: lockWaitMs(count) ? now + lockWaitMs(count) : 0 };
  writeFailures(f);
  return f;
}

const seconds = (ms: number) => Math.max(1, Math.ceil(ms / 1000));
function waitText(ms: number) {
  const s = seconds(ms);
  return s >= 60 ? `${Math.floor(s / 60)} 分 ${s % 60} 秒` : `${s} 秒`;
}

// Covers the window until the lock password is entered. After a few wrong codes each further try waits
// longer; the wait survives a reload of the page.
export function LockScreen({ onUnlock }: { onUnlock: () => void }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<unknown>(undefined);
  const [busy, setBusy] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const [failures, setFailures] = useState<LockFailures>(() => boundFailures(readFailures(), now));
  const input = useRef<HTMLInputElement>(null);
  const waiting = remainingWaitMs(failures, now);
  useEffect(() => {
    if (!waiting) return;
    const t = window.setTimeout(() => {
      const at = Date.now();
      setFailures(boundFailures(failures, at));
      setNow(at);
    }, Math.min(waiting, 1000));
    return () => window.clearTimeout(t);
  }, [waiting, now, failures]);
  useEffect(() => {
    if (!waiting && !busy) input.current?.focus();
  }, [waiting, busy]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const at = Date.now();
    const current = boundFailures(readFailures(), at);
    if (remainingWaitMs(current, at) > 0) {
      setFailures(current);
      setNow(at);
      return;
    }
    if (!password) {
      setError('请输入密码');
      return;
    }
    setBusy(true);
    try {
      const ok = await invoke<boolean>('verify_password', { password });
      setPassword('');
      if (ok === true) {
        writeFailures(null);
        setUnlockedSession(true);
        onUnlock();
        return;
      }
      const f = recordFailure(Date.now());
      setFailures(f);
      setNow(Date.now());
      setError(f.count >= FREE_TRIES ? `密码错误（已连续 ${f.count} 次）` : '密码错误');
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="lockscreen" role="dialog" aria-label="已锁定">
      <form onSubmit={submit}>
        <img src="/logo.png" alt="" className="logo" />
        <h2>已锁定</h2>
        <input
          ref={input}
          type="password"
          autoFocus
          aria-label="锁屏密码"
          placeholder="锁屏密码"
          value={password}
          disabled={waiting > 0}
          onChange={(e) => {
            setPassword(e.target.value);
            if (!waiting) setError(undefined);
          }}
        />
        <button type="submit" disabled={busy || waiting > 0}>
          解锁
        </button>
        {/* Below the form and out of its flow: a message never moves the field or the button. */}
        <div className="lock-message">
          {waiting > 0 ? (
            <div className="notice warn" role="status" data-testid="lock-wait">
              {error === undefined ? '' : '密码错误。'}请在 {waitText(waiting)} 后再试
            </div>
          ) : (
            <ErrorView error={error} />
          )}
        </div>
      </form>
    </div>
  );
}

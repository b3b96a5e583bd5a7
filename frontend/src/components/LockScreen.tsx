import { useState, type FormEvent } from 'react';
import { invoke } from '../bridge';
import { ErrorView } from './ErrorView';

// Covers the window until the lock password is entered.
export function LockScreen({ onUnlock }: { onUnlock: () => void }) {
  const [password, setPassword] = useState('');
  const [error, setError] = useState<unknown>(undefined);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!password) {
      setError('请输入密码');
      return;
    }
    setBusy(true);
    try {
      const ok = await invoke<boolean>('verify_password', { password });
      if (ok === true) {
        setPassword('');
        onUnlock();
        return;
      }
      setError('密码错误');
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
          type="password"
          autoFocus
          aria-label="锁屏密码"
          placeholder="锁屏密码"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <button type="submit" disabled={busy}>
          解锁
        </button>
        <ErrorView error={error} />
      </form>
    </div>
  );
}

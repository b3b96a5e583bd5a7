import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { Navigate, NavLink, Route, Routes, useNavigate } from 'react-router-dom';
import { TitleBar } from './components/TitleBar';
import { isUnlockedSession, LockScreen, setUnlockedSession } from './components/LockScreen';
import { UpdateBanner } from './components/UpdateBanner';
import { SyncBar } from './components/SyncBar';
import { useEvent } from './hooks';
import { invoke } from './bridge';
import { MODULES } from './modules';
import { errorText } from './errors';

const DashboardPage = lazy(() => import('./pages/DashboardPage'));
const SettingsPage = lazy(() => import('./pages/SettingsPage'));
const SchedulerPage = lazy(() => import('./pages/SchedulerPage'));
const CoinPage = lazy(() => import('./pages/CoinPage'));
const AguPage = lazy(() => import('./pages/AguPage'));
const FuturesPage = lazy(() => import('./pages/FuturesPage'));
const BondPage = lazy(() => import('./pages/BondPage'));
const CbPage = lazy(() => import('./pages/CbPage'));
const RecyclePage = lazy(() => import('./pages/RecyclePage'));
const McpPage = lazy(() => import('./pages/McpPage'));
const TutorialPage = lazy(() => import('./pages/TutorialPage'));

import { SETTINGS_SAVED, SIGNED_IN, WINDOW_SHOWN } from './events';

// Minutes of no input after which the window locks; 0 turns it off.
function useAutoLock(lock: () => void) {
  const [minutes, setMinutes] = useState(0);
  useEffect(() => {
    invoke<{ auto_lock_minutes?: number }>('get_settings').then(
      (s) => setMinutes(Number(s?.auto_lock_minutes) || 0),
      () => setMinutes(0),
    );
    const onSaved = (e: Event) => setMinutes(Number((e as CustomEvent).detail?.auto_lock_minutes) || 0);
    window.addEventListener(SETTINGS_SAVED, onSaved);
    return () => window.removeEventListener(SETTINGS_SAVED, onSaved);
  }, []);
  // The time since the last input is measured twice: on the wall clock, which goes on while the
  // machine sleeps (the page's timers do not), and on the page's monotonic clock, which a clock set back
  // does not touch. The longer counts, so neither a sleep nor a step back keeps the window readable past
  // the setting. Checked every second and whenever the page is shown again.
  useEffect(() => {
    if (minutes <= 0) return;
    const limit = minutes * 60_000;
    let wall = Date.now();
    let mono = performance.now();
    const reset = () => {
      wall = Date.now();
      mono = performance.now();
    };
    const check = () => {
      if (Math.max(Date.now() - wall, performance.now() - mono) < limit) return;
      reset();
      lock();
    };
    const timer = window.setInterval(check, 1000);
    const onVisible = () => {
      if (document.visibilityState === 'visible') check();
    };
    document.addEventListener('visibilitychange', onVisible);
    const kinds = ['mousemove', 'mousedown', 'keydown', 'wheel', 'touchstart'];
    kinds.forEach((k) => window.addEventListener(k, reset, { passive: true }));
    return () => {
      window.clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      kinds.forEach((k) => window.removeEventListener(k, reset));
    };
  }, [minutes, lock]);
}

export function App() {
  // Locked at every start of the program; a reload of the page keeps an unlocked window unlocked.
  const [locked, setLocked] = useState(() => !isUnlockedSession());
  const [kicked, setKicked] = useState<string | null>(null);
  const navigate = useNavigate();
  const lock = useCallback(() => {
    setUnlockedSession(false);
    setLocked(true);
  }, []);
  useAutoLock(lock);
  // The hidden window shown again from the tray or by a second launch.
  useEvent<unknown>(WINDOW_SHOWN, lock);
  useEvent<unknown>('auth-kicked', (code) => {
    setKicked(typeof code === 'string' ? code : '');
    navigate('/settings#account');
  });
  // Signing in again ends the "signed out" notice.
  useEffect(() => {
    const clear = () => setKicked(null);
    window.addEventListener(SIGNED_IN, clear);
    return () => window.removeEventListener(SIGNED_IN, clear);
  }, []);

  // While locked the pages stay mounted (their state, scroll positions and ready marks survive the
  // lock) but are not drawn at all: hidden, not merely covered, so no account figure shows through or
  // reaches the page's rendered text.
  return (
    <div className={locked ? 'app locked' : 'app'}>
      <TitleBar onLock={lock} />
      {locked && <LockScreen onUnlock={() => setLocked(false)} />}
      <div className="body" aria-hidden={locked || undefined}>
        <nav className="nav" aria-label="导航">
          <NavLink to="/dashboard">仪表盘</NavLink>
          {MODULES.map((m) => (
            <NavLink key={m.id} to={`/trade/${m.id}`}>
              {m.name}
            </NavLink>
          ))}
          <NavLink to="/scheduler">定时任务</NavLink>
          <NavLink to="/recycle">回收站</NavLink>
          <NavLink to="/mcp">MCP</NavLink>
          <NavLink to="/tutorial">教程</NavLink>
          <NavLink to="/settings">设置</NavLink>
          <div className="grow" />
          <SyncBar />
        </nav>
        <main className="content">
          <UpdateBanner />
          {kicked !== null && (
            <div className="notice error" role="alert">
              登录已失效，请重新登录{kicked ? `：${errorText({ code: kicked, message: '' })}` : ''}
              <button className="link" onClick={() => setKicked(null)}>
                知道了
              </button>
            </div>
          )}
          <Suspense fallback={<div className="loading">加载中…</div>}>
            <Routes>
              <Route path="/" element={<Navigate to="/dashboard" replace />} />
              <Route path="/index.html" element={<Navigate to="/dashboard" replace />} />
              <Route path="/dashboard" element={<DashboardPage />} />
              <Route path="/trade/coin" element={<CoinPage />} />
              <Route path="/trade/agu" element={<AguPage />} />
              <Route path="/trade/futures" element={<FuturesPage />} />
              <Route path="/trade/bond" element={<BondPage />} />
              <Route path="/trade/cb" element={<CbPage />} />
              <Route path="/scheduler" element={<SchedulerPage />} />
              <Route path="/settings" element={<SettingsPage />} />
              <Route path="/recycle" element={<RecyclePage />} />
              <Route path="/mcp" element={<McpPage />} />
              <Route path="/tutorial" element={<TutorialPage />} />
              <Route path="*" element={<div className="notice missing" data-ready="missing">{NOT_FOUND}</div>} />
            </Routes>
          </Suspense>
        </main>
      </div>
    </div>
  );
}

const NOT_FOUND = '尚未提供';

import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mockBridge } from '../test/bridge';
import { currentPath, HOSTILE, renderApp } from './render';

const base = {
  get_settings: { auto_lock_minutes: 0 },
  get_pending_update: null,
  sync_get_status: [{ table_name: 'coin_runs', row_count: 12, last_sync_at: 1700000000 }],
};

afterEach(() => vi.useRealTimers());

describe('frame', () => {
  it('sends the window commands from the title bar', async () => {
    const b = mockBridge({ ...base, 'plugin:window|minimize': null, 'plugin:window|toggle_maximize': null, 'plugin:window|close': null, 'plugin:window|start_dragging': null });
    renderApp('/dashboard');
    fireEvent.click(screen.getByTitle('最小化'));
    fireEvent.click(screen.getByTitle('最大化'));
    fireEvent.click(screen.getByTitle('关闭到托盘'));
    fireEvent.mouseDown(screen.getByText('Corvane'), { button: 0 });
    fireEvent.doubleClick(screen.getByText('Corvane'));
    const names = b.invoke.mock.calls.map((c) => c[0]).filter((c) => c.startsWith('plugin:'));
    expect(names).toEqual([
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|close',
      'plugin:window|start_dragging',
      'plugin:window|toggle_maximize',
    ]);
  });

  it('redirects / to the dashboard, which shows the sync state and marks a missing command', async () => {
    const b = mockBridge({ ...base, sync_now: null });
    renderApp('/');
    expect(await screen.findByText('加密货币 回测')).toBeTruthy();
    expect(currentPath).toBe('/dashboard');
    expect(screen.getByText('尚未提供')).toBeTruthy();
    fireEvent.click(screen.getByText('立即同步'));
    await waitFor(() => expect(b.calls('sync_now')).toHaveLength(1));
    await waitFor(() => expect(b.calls('sync_get_status').length).toBeGreaterThanOrEqual(2));
  });

  it('shows a failed sync as {code, message} and the sync events in the side bar', async () => {
    const b = mockBridge({
      ...base,
      sync_now: () => {
        throw { code: 'NOT_LOGGED_IN', message: '请先登录' };
      },
    });
    renderApp('/dashboard');
    await screen.findByText('加密货币 回测');
    fireEvent.click(screen.getByText('立即同步'));
    expect(await screen.findByText('请先登录')).toBeTruthy();
    act(() => b.emit('backtest-sync-progress', { fetched: 40, table: 'coin_runs' }));
    expect(screen.getByText('同步中：加密货币 回测 40 条')).toBeTruthy();
    act(() => b.emit('trades-sync-progress', { done_runs: 2, total_runs: 5, rows: 9, table: 't' }));
    expect(screen.getByText('成交同步：2/5')).toBeTruthy();
    act(() => b.emit('backtest-sync-done', { counts: { a: 3, b: 4 } }));
    expect(screen.getByText('同步完成：7 条')).toBeTruthy();
    expect(screen.queryByText('成交同步：2/5')).toBeNull();
    act(() => b.emit('backtest-sync-error', HOSTILE));
    expect(screen.getByText(`同步失败：${HOSTILE}`)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
  });

  it('shows a pending update, a later ready event, and installs only after confirming', async () => {
    const b = mockBridge({ ...base, get_pending_update: { version: '1.2.0', notes: '' }, install_pending_update: null });
    renderApp('/dashboard');
    expect(await screen.findByText('新版本 1.2.0 已就绪')).toBeTruthy();
    act(() => b.emit('update://ready', { version: '1.3.0', notes: HOSTILE }));
    expect(screen.getByText('新版本 1.3.0 已就绪')).toBeTruthy();
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    fireEvent.click(screen.getByText('安装并重启'));
    expect(b.calls('install_pending_update')).toHaveLength(0);
    fireEvent.click(screen.getByText('确认'));
    await waitFor(() => expect(b.calls('install_pending_update')).toHaveLength(1));
  });

  it('goes to sign-in when the session was ended elsewhere', async () => {
    const b = mockBridge({ ...base, auth_get_session: null });
    renderApp('/dashboard');
    await screen.findByText('加密货币 回测');
    act(() => b.emit('auth-kicked', 'SESSION_KICKED'));
    expect(await screen.findByText('登录已失效，请重新登录：账号已在其他设备登录，本机已被强制下线')).toBeTruthy();
    expect(currentPath).toBe('/settings#account');
    expect(await screen.findByText('登录', { selector: 'button' })).toBeTruthy();
  });

  it('locks on demand and unlocks only with the right password', async () => {
    const b = mockBridge({ ...base, verify_password: ({ password }: Record<string, unknown>) => password === 'right' });
    renderApp('/dashboard');
    fireEvent.click(screen.getByTitle('锁定'));
    const input = screen.getByLabelText('锁屏密码');
    fireEvent.click(screen.getByText('解锁'));
    expect(await screen.findByText('请输入密码')).toBeTruthy();
    expect(b.calls('verify_password')).toHaveLength(0);
    fireEvent.change(input, { target: { value: 'wrong' } });
    fireEvent.click(screen.getByText('解锁'));
    expect(await screen.findByText('密码错误')).toBeTruthy();
    fireEvent.change(input, { target: { value: 'right' } });
    fireEvent.click(screen.getByText('解锁'));
    await waitFor(() => expect(screen.queryByLabelText('锁屏密码')).toBeNull());
  });

  it('locks after the idle minutes, and input postpones it', async () => {
    vi.useFakeTimers();
    mockBridge({ ...base, get_settings: { auto_lock_minutes: 2 } });
    renderApp('/dashboard');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(90_000);
    });
    fireEvent.keyDown(window, { key: 'a' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(90_000);
    });
    expect(screen.queryByLabelText('锁屏密码')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(31_000);
    });
    expect(screen.getByLabelText('锁屏密码')).toBeTruthy();
  });

  // One idle minute; 20 s after the last input the machine sleeps for 8 h (the wall clock moves on, the
  // page's timers and its monotonic clock do not), or the clock is set back an hour.
  it.each<[string, (now: number) => void, boolean, number, boolean]>([
    ['awake the whole time', () => {}, false, 39_000, false],
    ['awake the whole time, past the minute', () => {}, false, 41_000, true],
    ['8 h asleep, at the next check', (now) => vi.setSystemTime(now + 8 * 3_600_000), false, 1_000, true],
    ['8 h asleep, shown again', (now) => vi.setSystemTime(now + 8 * 3_600_000), true, 0, true],
    ['clock stepped back an hour', (now) => vi.setSystemTime(now - 3_600_000), false, 39_000, false],
    ['clock stepped back an hour, past the minute', (now) => vi.setSystemTime(now - 3_600_000), false, 41_000, true],
  ])('idle lock: %s', async (_what, step, shownAgain, after, locked) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
    mockBridge({ ...base, get_settings: { auto_lock_minutes: 1 } });
    renderApp('/dashboard');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.keyDown(window, { key: 'a' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20_000);
    });
    step(Date.now());
    if (shownAgain) act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(after);
    });
    expect(screen.queryByLabelText('锁屏密码') !== null).toBe(locked);
  });

  it('shows an unknown route as not provided', async () => {
    mockBridge(base);
    renderApp('/recycle');
    expect(await screen.findByText('尚未提供')).toBeTruthy();
  });
});

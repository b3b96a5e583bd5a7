// What a new user meets first: the lock at start, waits after wrong codes, quitting from the window,
// order outcomes told as sentences, and messages that do not outlive what they were about.
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FREE_TRIES, lockWaitMs, readFailures } from '../components/LockScreen';
import { mockBridge } from '../test/bridge';
import { fmtOrderTime, fmtQty, orderFailure, replySentence } from '../trade/OrdersPanel';
import { renderApp } from './render';

const base = {
  get_settings: { auto_lock_minutes: 0 },
  get_pending_update: null,
  sync_get_status: [],
};

afterEach(() => vi.restoreAllMocks());

describe('the lock', () => {
  it('covers the window at start and again when the hidden window is shown', async () => {
    sessionStorage.clear();
    const b = mockBridge({ ...base, verify_password: ({ password }: Record<string, unknown>) => password === '907381' });
    renderApp('/dashboard');
    const lock = screen.getByRole('dialog', { name: '已锁定' });
    fireEvent.change(within(lock).getByLabelText('锁屏密码'), { target: { value: '907381' } });
    fireEvent.click(within(lock).getByText('解锁'));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '已锁定' })).toBeNull());
    // A reload of the page keeps this run unlocked.
    expect(sessionStorage.getItem('corvane.unlocked')).toBe('1');
    act(() => b.emit('window-shown', null));
    expect(screen.getByRole('dialog', { name: '已锁定' })).toBeTruthy();
    expect(sessionStorage.getItem('corvane.unlocked')).toBeNull();
  });

  it('waits longer after each wrong code past the first few, clears the field, and keeps the wait across a reload', async () => {
    sessionStorage.clear();
    let now = 1_800_000_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    const b = mockBridge({ ...base, verify_password: ({ password }: Record<string, unknown>) => password === 'right' });
    let view = renderApp('/dashboard');
    const input = () => screen.getByLabelText('锁屏密码') as HTMLInputElement;
    const attempt = async (code: string) => {
      fireEvent.change(input(), { target: { value: code } });
      fireEvent.click(screen.getByText('解锁'));
      await waitFor(() => expect(input().value).toBe(''));
    };
    for (let i = 1; i < FREE_TRIES; i++) {
      await attempt('wrong');
      expect(screen.getByText('密码错误')).toBeTruthy();
      expect(input().disabled).toBe(false);
    }
    await attempt('wrong');
    expect(screen.getByTestId('lock-wait').textContent).toBe('密码错误。请在 30 秒 后再试');
    expect(input().disabled).toBe(true);
    expect(readFailures()).toEqual({ count: FREE_TRIES, until: now + 30_000 });

    // A reload starts from the stored wait; trying early sends nothing.
    view.unmount();
    view = renderApp('/dashboard');
    expect(screen.getByTestId('lock-wait').textContent).toBe('请在 30 秒 后再试');
    const calls = b.calls('verify_password').length;
    fireEvent.submit(input().form!);
    expect(b.calls('verify_password')).toHaveLength(calls);

    // After the wait one more wrong code doubles it; the right one ends the count.
    now += 30_000;
    view.unmount();
    view = renderApp('/dashboard');
    await attempt('wrong again');
    expect(screen.getByTestId('lock-wait').textContent).toBe('密码错误。请在 1 分 0 秒 后再试');
    now += 60_000;
    view.unmount();
    view = renderApp('/dashboard');
    fireEvent.change(input(), { target: { value: 'right' } });
    fireEvent.click(screen.getByText('解锁'));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '已锁定' })).toBeNull());
    expect(readFailures()).toEqual({ count: 0, until: 0 });
  });

  it('keeps the pages under the lock without drawing them, and shows the same page when unlocked', async () => {
    sessionStorage.clear();
    mockBridge({ ...base, verify_password: true });
    renderApp('/dashboard');
    const body = document.querySelector('.body')!;
    expect(document.querySelector('.app')!.classList.contains('locked')).toBe(true);
    expect(body.getAttribute('aria-hidden')).toBe('true');
    // The page loads under the lock: its ready mark comes while locked.
    await waitFor(() => expect(document.querySelector('[data-ready="dashboard"]')).not.toBeNull());
    const page = document.querySelector('[data-ready="dashboard"]');
    fireEvent.change(screen.getByLabelText('锁屏密码'), { target: { value: 'code' } });
    fireEvent.click(screen.getByText('解锁'));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '已锁定' })).toBeNull());
    expect(document.querySelector('.app')!.classList.contains('locked')).toBe(false);
    expect(body.hasAttribute('aria-hidden')).toBe(false);
    expect(document.querySelector('[data-ready="dashboard"]')).toBe(page);
  });

  it('ends an error when the code is typed again, below the form', async () => {
    sessionStorage.clear();
    mockBridge({ ...base, verify_password: false });
    renderApp('/dashboard');
    fireEvent.click(screen.getByText('解锁'));
    const error = await screen.findByText('请输入密码');
    expect(error.closest('.lock-message')).not.toBeNull();
    fireEvent.change(screen.getByLabelText('锁屏密码'), { target: { value: '1' } });
    expect(screen.queryByText('请输入密码')).toBeNull();
  });

  // Three wrong codes left a 30 s wait; then the clock is stepped, either before the window starts again
  // or while the lock is shown. The wait left never exceeds the count's wait, and it runs down from
  // there (the stored record is bounded too, so a later start does not bring the step back).
  const T0 = 1_800_000_000_000;
  const HOUR = 3_600_000;
  it.each<[string, number, boolean, string | null]>([
    ['no step', 10_000, true, '请在 20 秒 后再试'],
    ['a step back of an hour', -HOUR, true, '请在 30 秒 后再试'],
    ['a step back of a day', -24 * HOUR, true, '请在 30 秒 后再试'],
    ['a step forward', HOUR, true, null],
    ['a step back of an hour while shown', -HOUR, false, '请在 30 秒 后再试'],
    ['a step back of a day while shown', -24 * HOUR, false, '请在 30 秒 后再试'],
    ['a step forward while shown', HOUR, false, null],
  ])('bounds the wait after %s', async (_what, step, atStart, shown) => {
    sessionStorage.clear();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    try {
      vi.setSystemTime(T0);
      localStorage.setItem('corvane.lock.failures', JSON.stringify({ count: FREE_TRIES, until: T0 + 30_000 }));
      mockBridge({ ...base, verify_password: false });
      const text = () => screen.queryByTestId('lock-wait')?.textContent ?? null;
      const input = () => screen.getByLabelText('锁屏密码') as HTMLInputElement;
      if (atStart) {
        vi.setSystemTime(T0 + step);
        renderApp('/dashboard');
      } else {
        renderApp('/dashboard');
        expect(text()).toBe('请在 30 秒 后再试');
        vi.setSystemTime(T0 + step);
        await act(async () => {
          await vi.advanceTimersByTimeAsync(1_000);
        });
      }
      const now = Date.now();
      expect(text()).toBe(shown);
      expect(input().disabled).toBe(shown !== null);
      expect(readFailures().until - now).toBeLessThanOrEqual(lockWaitMs(FREE_TRIES));
      // The wait runs down from there, a second at a time.
      for (let s = 0; s < 30; s++) {
        await act(async () => {
          await vi.advanceTimersByTimeAsync(1_000);
        });
      }
      expect(text()).toBeNull();
      expect(input().disabled).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    [0, 0],
    [FREE_TRIES - 1, 0],
    [FREE_TRIES, 30_000],
    [FREE_TRIES + 1, 60_000],
    [FREE_TRIES + 4, 480_000],
    [FREE_TRIES + 10, 900_000],
  ])('after %i wrong codes waits %i ms', (count, ms) => {
    expect(lockWaitMs(count)).toBe(ms);
  });
});

describe('quitting from the window', () => {
  it('restarts or quits from the title bar menu', async () => {
    const b = mockBridge({ ...base, quit_app: null });
    renderApp('/dashboard');
    fireEvent.click(screen.getByTitle('菜单'));
    fireEvent.click(screen.getByRole('menuitem', { name: '退出程序' }));
    fireEvent.click(screen.getByTitle('菜单'));
    fireEvent.click(screen.getByRole('menuitem', { name: '重新启动' }));
    await waitFor(() => expect(b.calls('quit_app')).toEqual([{ restart: false }, { restart: true }]));
  });

  it('closes the menu with Escape, and shows no tooltip over the open menu', async () => {
    mockBridge({ ...base });
    renderApp('/dashboard');
    const button = screen.getByRole('button', { name: '菜单' });
    fireEvent.click(button);
    expect(screen.getByRole('menu')).toBeTruthy();
    expect(button.hasAttribute('title')).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(button.getAttribute('title')).toBe('菜单');
    expect(document.activeElement).toBe(button);
  });

  it('says so in Chinese when the program cannot be ended from the page', async () => {
    mockBridge({
      ...base,
      quit_app: () => {
        throw { code: 'QUIT_UNAVAILABLE', message: 'this program cannot be ended from its page' };
      },
    });
    renderApp('/dashboard');
    fireEvent.click(screen.getByTitle('菜单'));
    fireEvent.click(screen.getByRole('menuitem', { name: '退出程序' }));
    expect(await screen.findByText('无法从窗口退出程序，请使用托盘菜单')).toBeTruthy();
  });
});

const LIST = 'http://127.0.0.1:9000/orders';
const ORDER = {
  id: 100000, exchange: 'okx', investment: '100', inst_id: 'BTC-USDT-SWAP', action: 1, direction_label: '做多',
  is_simulated_mode: 1, order_size: 0.123456789, lever: 5, win_rate: 0.6, open_price: 35000, current_price: 36000,
  pnl: 12.5, pnl_percent: 3.2, stop_percent: 2.0, time_type: '1h', start_time: '2026-12-01T08:05:09.123456',
  stop_time: '', close_time: null, status: 1, status_label: '持仓中', user: 'alice', strategy_description: '',
  created_at: '2026-12-01 08:00',
};
const LISTED = { orders: [ORDER], summary: null, updated_at: '2026-12-17 11:00:00' };

function ordersBridge(more: Record<string, unknown>) {
  return mockBridge({
    ...base,
    get_settings: { auto_lock_minutes: 0, coin_settings: { order_server_url: LIST } },
    ...more,
  });
}

async function openOrders() {
  renderApp('/trade/coin');
  fireEvent.click(await screen.findByRole('tab', { name: '实盘订单' }));
}

describe('live order outcomes', () => {
  it.each([
    ['close', { success: true, id: 100000 }, undefined, '已平仓 #100000', false],
    ['close', { success: true }, ORDER, '已平仓 #100000 BTC-USDT-SWAP', false],
    ['open', { id: 9, success: true }, undefined, '已开仓 #9', false],
    ['open', true, undefined, '已开仓', false],
    ['close_all', { success: true, closed: 3 }, undefined, '已全部平仓：平掉 3 单', false],
    ['close_all', 'done', undefined, '已提交全部平仓', false],
    ['close', { success: false, message: 'order is closed' }, ORDER, '下单服务未执行：order is closed', true],
    ['open', { success: true, id: 5, message: 'queued' }, undefined, '已开仓 #5（queued）', false],
  ] as const)('replies to %s with %j as a sentence', (action, value, order, text, refused) => {
    expect(replySentence(action, value, order)).toEqual({ text, refused });
  });

  it.each([
    [0.123456789, '0.123457'],
    [2, '2'],
    [1e-7, '0'],
    [null, '—'],
  ])('shows the quantity %s as %s', (v, text) => {
    expect(fmtQty(v)).toBe(text);
  });

  it.each([
    ['2026-12-01T08:05:09.123456', '2026-12-01 08:05'],
    ['2026-12-01 08:05:09', '2026-12-01 08:05'],
    ['2026-12-01 08:05', '2026-12-01 08:05'],
    ['tomorrow', 'tomorrow'],
    [null, '—'],
  ])('shows the time %s as %s', (t, text) => {
    expect(fmtOrderTime(t)).toBe(text);
  });

  it('takes a failure at the end of the time-out as no answer, an early one as a refusal', () => {
    const sending = 'error sending request for url (http://127.0.0.1:9/orders/close_all?user=&direction=)';
    expect(orderFailure(sending, 60_000, 60_000)).toEqual({ code: 'ORDER_TIMEOUT', message: sending });
    expect(orderFailure('error decoding response body', 10_050, 10_000)).toEqual({
      code: 'ORDER_TIMEOUT',
      message: 'error decoding response body',
    });
    expect(orderFailure(sending, 20, 60_000)).toBe(sending);
    expect(orderFailure('HTTP error: 502 Bad Gateway', 60_000, 60_000)).toBe('HTTP error: 502 Bad Gateway');
  });

  it('shows the list loading at once, rounds and dates the rows, and heads every column', async () => {
    let answer: ((v: unknown) => void) | undefined;
    ordersBridge({ fetch_orders: () => new Promise((r) => (answer = r)) });
    await openOrders();
    expect(await screen.findByText('正在读取订单…')).toBeTruthy();
    // The list is asked for once the tab has loaded, which a busy machine may do after the line shows.
    await waitFor(() => expect(answer).toBeDefined());
    act(() => answer!(LISTED));
    const table = await screen.findByRole('table');
    const heads = within(table).getAllByRole('columnheader');
    expect(heads.every((h) => h.textContent!.trim() !== '')).toBe(true);
    expect(heads[0].getAttribute('aria-label')).toBe('操作 / 平仓时间');
    expect(within(table).getByText('0.123457')).toBeTruthy();
    expect(within(table).getByText('2026-12-01 08:05')).toBeTruthy();
    expect(screen.queryByText('正在读取订单…')).toBeNull();
  });

  it('tells a close-all that timed out from a refused one and offers to read the list again', async () => {
    let now = 1_800_000_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    const b = ordersBridge({
      fetch_orders: LISTED,
      close_all_orders: () => {
        now += 60_000;
        throw 'error sending request for url (http://127.0.0.1:9000/orders/close_all?user=&direction=)';
      },
    });
    await openOrders();
    await screen.findByText('持仓中');
    fireEvent.click(screen.getByText('全部平仓', { selector: 'button' }));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('下单服务无响应（超时）')).toBeTruthy();
    expect(screen.getByTestId('close-all-unknown')).toBeTruthy();
    const reads = b.calls('fetch_orders').length;
    fireEvent.click(screen.getByText('刷新订单列表'));
    await waitFor(() => expect(b.calls('fetch_orders')).toHaveLength(reads + 1));
  });

  it('keeps what was typed into the forms when the tab changes', async () => {
    ordersBridge({ fetch_orders: LISTED, query_timing_signals: [], query_model_signals: [] });
    await openOrders();
    await screen.findByText('持仓中');
    fireEvent.change(screen.getByLabelText('订单内容'), { target: { value: '{"inst_id":"ETH"}' } });
    fireEvent.change(screen.getByLabelText('用户'), { target: { value: 'bob' } });
    fireEvent.click(screen.getByRole('tab', { name: '信号' }));
    fireEvent.click(screen.getByRole('tab', { name: '实盘订单' }));
    await screen.findByText('持仓中');
    expect((screen.getByLabelText('订单内容') as HTMLTextAreaElement).value).toBe('{"inst_id":"ETH"}');
    expect((screen.getByLabelText('用户') as HTMLInputElement).value).toBe('bob');
  });

  it('ends a red error when a later action succeeds', async () => {
    let fail = true;
    ordersBridge({
      fetch_orders: LISTED,
      send_close_order: () => {
        if (fail) throw 'HTTP error: 500 Internal Server Error';
        return { success: true, id: 100000 };
      },
    });
    await openOrders();
    await screen.findByText('持仓中');
    fireEvent.click(screen.getByText('平仓'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('下单服务返回错误（HTTP 500）')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByText('平仓'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('已平仓 #100000 BTC-USDT-SWAP')).toBeTruthy();
    expect(screen.queryByText('下单服务返回错误（HTTP 500）')).toBeNull();
  });
});

describe('stale messages', () => {
  it('ends the signed-out notice when the user signs in again', async () => {
    const b = mockBridge({ ...base, auth_get_session: null, auth_login: null });
    renderApp('/dashboard');
    act(() => b.emit('auth-kicked', 'SESSION_KICKED'));
    const notice = /^登录已失效，请重新登录/;
    expect(await screen.findByText(notice)).toBeTruthy();
    const account = await screen.findByText('登录', { selector: 'button' });
    fireEvent.change(screen.getByLabelText('邮箱'), { target: { value: 'demo@example.com' } });
    fireEvent.change(screen.getByLabelText('密码'), { target: { value: 'pw' } });
    fireEvent.click(account);
    await waitFor(() => expect(screen.queryByText(notice)).toBeNull());
  });

  it('shows only the sync phase that runs now', () => {
    const b = mockBridge(base);
    renderApp('/dashboard');
    act(() => b.emit('backtest-sync-progress', { fetched: 40, table: 'model_signals' }));
    expect(screen.getByText('同步中：model_signals 40 条')).toBeTruthy();
    act(() => b.emit('trades-sync-progress', { done_runs: 1, total_runs: 5 }));
    expect(screen.queryByText(/^同步中/)).toBeNull();
    expect(screen.getByText('成交同步：1/5')).toBeTruthy();
    act(() => b.emit('backtest-sync-error', { code: 'NETWORK_ERROR', message: 'error sending request for url (x)' }));
    expect(screen.getByText('同步失败：无法连接服务器，请检查网络或代理设置')).toBeTruthy();
    expect(screen.queryByText(/^成交同步/)).toBeNull();
  });
});

describe('job alerts', () => {
  it('lists the clean-up alerts themselves instead of pointing at a log', async () => {
    const cleanup = {
      id: 'timeout_position_cleanup', name: '清理', description: '', cron: '0 0 3 * * *', enabled: true,
      last_run_at: null, last_status: 'success', last_message: '完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条（详见日志）',
      last_run_duration_ms: 1, next_run_at: null, updated_at: 1,
    };
    const alert = '本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）';
    const b = mockBridge({
      ...base,
      scheduler_get_jobs: [cleanup],
      scheduler_run_now: { job_id: cleanup.id, status: 'success', message: cleanup.last_message, started_at: 1, duration_ms: 1, alerts: [alert] },
    });
    renderApp('/scheduler');
    await screen.findByText('立即运行');
    expect(screen.queryByText(/详见日志/)).toBeNull();
    fireEvent.click(screen.getByText('立即运行'));
    // The run's own notice (the stored result above it reads the same before the run has answered).
    const notice = await screen.findByText(
      (_, el) => !!el?.classList.contains('notice') && !!el.textContent?.startsWith('成功：删除失效持仓 0 条、超时平仓记录 1 条；告警 1 条'),
    );
    const shown = '本机数据尚未完成一轮完整同步，本次未清理持仓（以免误删）';
    expect(within(within(notice).getByRole('list', { name: '告警' })).getByText(shown)).toBeTruthy();
    expect(screen.getAllByRole('list', { name: '告警' })).toHaveLength(1);
    act(() => b.emit('scheduler-job-done', { job_id: cleanup.id, status: 'success', message: cleanup.last_message, started_at: 1, duration_ms: 1, alerts: [alert] }));
    expect(screen.getAllByRole('list', { name: '告警' })).toHaveLength(2);
    expect(screen.queryByText(/详见日志/)).toBeNull();
  });
});

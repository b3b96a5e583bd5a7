import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { HOSTILE, renderApp } from './render';

// The stored settings choose 50 runs a page; nothing is followed yet.
const frame = {
  get_settings: { page_size: 50 },
  get_pending_update: null,
  paper_get_follows: { timing_all: false, timing: [], model: false, combo: [] },
};

const ready = (mark: string) => waitFor(() => expect(document.querySelector(`[data-ready="${mark}"]`)).not.toBeNull());

function run(key: string, extra: Record<string, unknown> = {}) {
  return {
    cache_key: key, strategy_name: 'ma_cross', strategy_name_zh: '均线交叉', exchange: 'binance', symbol: 'BTCUSDT',
    interval: '1h', tp_pct: 2, sl_pct: 1, initial_capital: 10000, total_trades: 40, win_trades: 22, loss_trades: 18,
    win_rate: 55, total_return_pct: 12.5, max_drawdown_pct: 8.25, sharpe_ratio: 1.4, profit_factor: 1.8,
    max_consecutive_wins: 4, max_consecutive_losses: 3, tp_hits: 10, sl_hits: 8, source_kline_max_ts: null,
    sltp_kline_max_ts: null, kline_start_ts: null, kline_end_ts: null, created_at: 1700000000, avg_holding_secs: 3600,
    ...extra,
  };
}

function trade(entry: number, extra: Record<string, unknown> = {}) {
  return {
    cache_key: 'k-1-0', exchange: 'binance', interval: '1h', entry_ts: entry, entry_price: 35000, exit_ts: entry + 3_600_000,
    exit_price: 35700, direction: 1, pnl_pct: 0.02, is_win: 1, exit_reason: 'tp', ...extra,
  };
}

function signal(i: number, extra: Record<string, unknown> = {}) {
  return {
    cache_key: `sig-${i}`, strategy_name: 'ma', strategy_name_zh: null, exchange: 'binance', symbol: `SYM${i}`,
    interval: '1h', direction: i % 2 ? -1 : 1, entry_ts: 1700000000000 - i * 60_000, entry_price: 100 + i,
    status: 'open', updated_at: null, ...extra,
  };
}

describe('run list', () => {
  it('pages and sorts the runs, and shows the trades of a clicked run page by page', async () => {
    const b = mockBridge({
      ...frame,
      query_backtest_runs: ({ page, pageSize }: Record<string, unknown>) => ({
        total: 120,
        rows: Array.from({ length: Math.min(3, pageSize as number) }, (_, i) =>
          run(`k-${page}-${i}`, i === 0 ? { strategy_name_zh: HOSTILE } : {}),
        ),
      }),
      query_run_trades: ({ cursor }: Record<string, unknown>) =>
        cursor === 'c2'
          ? { rows: [trade(1700007200000, { direction: -1, pnl_pct: -0.01, is_win: 0, exit_reason: 'endOfData' })], has_more: false, next_cursor: '' }
          : { rows: [trade(1700000000000)], has_more: true, next_cursor: 'c2' },
    });
    renderApp('/trade/coin');
    await ready('runs-coin');
    const last = () => b.calls('query_backtest_runs').at(-1);
    expect(last()).toEqual({ module: 'coin', page: 1, pageSize: 50, sorts: [{ field: 'created_at', order: 'desc' }] });
    expect(screen.getByText('共 120 条')).toBeTruthy();
    expect(screen.getByText('第 1 / 3 页')).toBeTruthy();
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();

    fireEvent.click(screen.getByText('下一页'));
    await waitFor(() => expect(last()).toMatchObject({ page: 2 }));
    expect(await screen.findByText('第 2 / 3 页')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: '胜率' }));
    await waitFor(() => expect(last()).toMatchObject({ page: 1, sorts: [{ field: 'win_rate', order: 'desc' }] }));
    fireEvent.click(await screen.findByRole('button', { name: '胜率 ▼' }));
    await waitFor(() => expect(last()).toMatchObject({ sorts: [{ field: 'win_rate', order: 'asc' }] }));
    fireEvent.click(screen.getByLabelText('已跟随的排在前面'));
    await waitFor(() =>
      expect(last()).toMatchObject({ sorts: [{ field: 'followed', order: 'desc' }, { field: 'win_rate', order: 'asc' }] }),
    );
    fireEvent.change(screen.getByLabelText('每页条数'), { target: { value: '20' } });
    expect(await screen.findByText('第 1 / 6 页')).toBeTruthy();
    expect(last()).toMatchObject({ page: 1, pageSize: 20 });
    fireEvent.change(screen.getByLabelText('页码'), { target: { value: '9' } });
    fireEvent.click(screen.getByText('跳转'));
    expect(screen.getByText('请输入 1 到 6 之间的页码')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('页码'), { target: { value: '6' } });
    fireEvent.click(screen.getByText('跳转'));
    expect(await screen.findByText('第 6 / 6 页')).toBeTruthy();
    expect(last()).toMatchObject({ page: 6, pageSize: 20 });

    fireEvent.click(document.querySelector('tr[data-run-id="k-6-1"]')!);
    await ready('trades-k-6-1');
    expect(b.calls('query_run_trades')).toEqual([{ module: 'coin', cacheKey: 'k-6-1', limit: 100 }]);
    const trades = within(screen.getByRole('navigation', { name: '成交翻页' }));
    expect(screen.getByText('2.00%')).toBeTruthy();
    fireEvent.click(trades.getByText('下一页'));
    expect(await screen.findByText('数据结束时仍持仓')).toBeTruthy();
    expect(b.calls('query_run_trades').at(-1)).toEqual({ module: 'coin', cacheKey: 'k-6-1', cursor: 'c2', limit: 100 });
    expect((trades.getByText('下一页') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(trades.getByText('上一页'));
    await waitFor(() => expect(b.calls('query_run_trades')).toHaveLength(3));
    expect(b.calls('query_run_trades')[2]).toEqual({ module: 'coin', cacheKey: 'k-6-1', limit: 100 });
  });

  it('shows a failing run list and a failing trades page as errors', async () => {
    mockBridge({
      ...frame,
      query_backtest_runs: ({ page }: Record<string, unknown>) => {
        if (page === 2) throw { code: 'SQLITE_ERROR', message: 'database is locked' };
        return { total: 60, rows: [run('k1')] };
      },
      query_run_trades: () => {
        throw { code: 'NOT_LOGGED_IN', message: '未登录' };
      },
    });
    const first = renderApp('/trade/agu');
    await ready('runs-agu');
    fireEvent.click(document.querySelector('tr[data-run-id="k1"]')!);
    await ready('trades-k1');
    expect(screen.getByText('未登录')).toBeTruthy();
    const pager = within(screen.getByRole('navigation', { name: '翻页' }));
    fireEvent.click(pager.getByText('下一页'));
    expect(await screen.findByText('SQLITE_ERROR: database is locked')).toBeTruthy();
    expect(document.querySelector('tr[data-run-id]')).toBeNull();
    fireEvent.click(pager.getByText('上一页'));
    await waitFor(() => expect(document.querySelector('tr[data-run-id="k1"]')).not.toBeNull());
    expect(screen.queryByText('SQLITE_ERROR: database is locked')).toBeNull();
    first.unmount();

    mockBridge({
      ...frame,
      query_backtest_runs: () => {
        throw { code: 'SQLITE_ERROR', message: 'no such table: coin_runs' };
      },
    });
    renderApp('/trade/bond');
    await ready('runs-bond');
    expect(screen.getByText('SQLITE_ERROR: no such table: coin_runs')).toBeTruthy();
  });
});

describe('signals', () => {
  const rowsIn = (name: string) => screen.getByRole('region', { name }).querySelectorAll('tbody tr[data-row]');

  it('renders only the visible rows of 10,000 timing signals and follows the scroll', async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => signal(i, i === 3 ? { symbol: HOSTILE } : {}));
    const b = mockBridge({ ...frame, query_backtest_runs: { total: 0, rows: [] }, query_timing_signals: many });
    renderApp('/trade/futures');
    fireEvent.click(await screen.findByRole('tab', { name: '信号' }));
    await ready('signals-futures');
    expect(b.calls('query_timing_signals')).toEqual([{ module: 'futures' }]);
    expect(screen.getByText('共 10000 条')).toBeTruthy();
    const shown = rowsIn('择时信号列表').length;
    expect(shown).toBeGreaterThan(10);
    expect(shown).toBeLessThan(40);
    expect(screen.getByText('SYM0')).toBeTruthy();
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();

    const region = screen.getByRole('region', { name: '择时信号列表' });
    region.scrollTop = 5000 * 30;
    fireEvent.scroll(region);
    expect(await screen.findByText('SYM5000')).toBeTruthy();
    expect(screen.queryByText('SYM0')).toBeNull();
    expect(rowsIn('择时信号列表').length).toBeLessThan(40);
    // The model signals are not provided by this program.
    expect(screen.getByText('尚未提供')).toBeTruthy();
  });

  it('shows prices with the digits they need and states in words, the service value in the tooltip', async () => {
    mockBridge({
      ...frame,
      query_backtest_runs: { total: 0, rows: [] },
      query_timing_signals: [
        signal(0, { entry_price: 2037.89, status: 'open', updated_at: 1700000000 }),
        signal(1, { entry_price: 7.143, status: 'expired' }),
        signal(2, { entry_price: 0.00001234, status: 'halted' }),
      ],
      query_model_signals: [],
    });
    renderApp('/trade/coin');
    fireEvent.click(await screen.findByRole('tab', { name: '信号' }));
    await ready('signals-coin');
    const cellsOf = (row: number) => [...rowsIn('择时信号列表')[row].querySelectorAll('td')].slice(-2);
    const shown = [0, 1, 2].map((row) => cellsOf(row).map((td) => td.textContent));
    expect(shown).toEqual([
      ['2037.89', '持仓中'],
      ['7.143', '已过期'],
      ['0.00001234', 'halted'],
    ]);
    expect(cellsOf(0)[1].title).toMatch(/^open\n更新于 \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\n本地时间（/);
    expect(cellsOf(1)[1].title).toBe('expired');
    expect(cellsOf(2)[1].title).toBe('');
  });

  it('lists the model signals with their baskets and reloads after a sync', async () => {
    const b = mockBridge({
      ...frame,
      query_backtest_runs: { total: 0, rows: [] },
      query_timing_signals: [],
      query_model_signals: [
        { bar_time: '2024-05-03 08:00:00', long_symbols: ['AAA', 'BBB'], short_symbols: [], synced_at: null },
        { bar_time: '2024-05-02 08:00:00', long_symbols: [HOSTILE], short_symbols: ['CCC'], synced_at: '2024-05-02 09:00:00' },
      ],
    });
    renderApp('/trade/cb');
    fireEvent.click(await screen.findByRole('tab', { name: '信号' }));
    await ready('signals-cb');
    expect(screen.getByText('暂无择时信号')).toBeTruthy();
    expect(rowsIn('模型信号列表')).toHaveLength(2);
    expect(screen.getByText('2 只：AAA, BBB')).toBeTruthy();
    expect(screen.getByText(`1 只：${HOSTILE}`)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
    act(() => b.emit('backtest-sync-done', { counts: {} }));
    await waitFor(() => expect(b.calls('query_model_signals')).toHaveLength(2));
    expect(b.calls('query_timing_signals')).toEqual([{ module: 'cb' }, { module: 'cb' }]);
  });
});

describe('portfolio', () => {
  it('shows the runs newest first with the equity curves of the chosen run', async () => {
    const bar = (run_at: string, day: number, equity: number) => ({
      bar_time: `2024-05-0${day} 08:00:00`, run_at, long_symbols: ['AAA'], short_symbols: [HOSTILE], gross_pnl: 0.011,
      cost: 0.001, bar_pnl: 0.01, equity, equity_simple: equity - 0.001, synced_at: null,
    });
    const older = '2024-05-01 00:00:00';
    const newer = '2024-05-02 00:00:00';
    const b = mockBridge({
      ...frame,
      query_backtest_runs: { total: 0, rows: [] },
      query_portfolio: {
        summaries: [
          { run_at: newer, n_periods: 3, total_return: 0.05, simple_return: 0.049, ann_sharpe: 2.5, long_n: 1, short_n: 1, synced_at: null },
          { run_at: older, n_periods: 2, total_return: -0.02, simple_return: -0.021, ann_sharpe: null, long_n: 1, short_n: 1, synced_at: null },
        ],
        detail: [bar(older, 1, 1.0), bar(older, 2, 0.98), bar(newer, 1, 1.01), bar(newer, 2, 1.03), bar(newer, 3, 1.05)],
      },
    });
    renderApp('/trade/bond');
    fireEvent.click(await screen.findByRole('tab', { name: '组合持仓' }));
    await ready('portfolio-bond');
    expect(b.calls('query_portfolio')).toEqual([{ module: 'bond' }]);
    expect(screen.getByText('5.00%')).toBeTruthy();
    expect(screen.getByText(`净值曲线（${newer}）`)).toBeTruthy();
    const lines = () => screen.getByRole('img', { name: '组合净值曲线' }).querySelectorAll('polyline');
    expect(lines()).toHaveLength(2);
    expect(lines()[0].getAttribute('points')!.split(' ')).toHaveLength(3);
    expect(screen.getByText('每期持仓（3 期）')).toBeTruthy();
    expect(screen.getAllByText(`1 只：${HOSTILE}`).length).toBeGreaterThan(0);
    // Each bar's time in local time, its text as the data has it in the tooltip.
    const barTime = screen.getAllByText('2024-05-03 08:00:00').find((el) => el.closest('[aria-label="每期持仓"]'))!;
    expect(barTime.title).toMatch(/\n原始值：2024-05-03 08:00:00（UTC）$/);
    expect(document.querySelector('img[src=x]')).toBeNull();

    fireEvent.click(document.querySelector(`tr[data-run-at="${older}"]`)!);
    expect(await screen.findByText(`净值曲线（${older}）`)).toBeTruthy();
    expect(lines()[0].getAttribute('points')!.split(' ')).toHaveLength(2);
  });

  it('shows the error of a failing portfolio', async () => {
    mockBridge({
      ...frame,
      query_backtest_runs: { total: 0, rows: [] },
      query_portfolio: () => {
        throw { code: 'INVALID_MODULE', message: '未知模块: x' };
      },
    });
    renderApp('/trade/coin');
    fireEvent.click(await screen.findByRole('tab', { name: '组合持仓' }));
    await ready('portfolio-coin');
    expect(screen.getByText('未知模块: x')).toBeTruthy();
  });
});

describe('dashboard overview', () => {
  const empty = (module: string) => ({
    module,
    runs: { count: 0, avg_win_rate: null, avg_total_return_pct: null, avg_max_drawdown_pct: null, best_sharpe: null, latest_created_at: null },
    signals_24h: 0, latest_signals: [], portfolio: null, model_signal: null, paper: null,
  });

  it('shows every market with its figures and paper curves, next to the sync state', async () => {
    const coin = {
      ...empty('coin'),
      runs: { count: 12, avg_win_rate: 54.5, avg_total_return_pct: 7.25, avg_max_drawdown_pct: 9, best_sharpe: 2.1, latest_created_at: 1700000000 },
      signals_24h: 9,
      latest_signals: [signal(1, { strategy_name_zh: HOSTILE })],
      portfolio: { run_at: '2024-05-02 00:00:00', n_periods: 30, total_return: 0.1, simple_return: 0.09, ann_sharpe: 1.5, long_n: 2, short_n: 1, synced_at: null },
      model_signal: { bar_time: '2024-05-03 08:00:00', long_symbols: ['AAA'], short_symbols: ['BBB'], synced_at: null },
      paper: {
        equity: 10500, equity_compound: 10600, total_return_pct: 0.05, total_return_pct_compound: 0.06, open_count: 1,
        closed_count: 4, followed_timing: 2, followed_model: true, updated_at: 1700000000,
        curve_simple: [{ ts: 1700000000, equity: 10000 }, { ts: 1700003600, equity: 10500 }],
        curve_compound: [{ ts: 1700000000, equity: 10000 }, { ts: 1700003600, equity: 10600 }],
      },
    };
    const b = mockBridge({
      ...frame,
      sync_get_status: [{ table_name: 'coin_runs', row_count: 12, last_sync_at: 1700000000 }],
      query_dashboard_overview: [coin, ...['agu', 'futures', 'bond', 'cb'].map(empty)],
    });
    renderApp('/dashboard');
    await ready('dashboard');
    expect(b.calls('query_dashboard_overview')).toEqual([{}]);
    expect(screen.getByText('加密货币 回测')).toBeTruthy();
    expect(document.querySelectorAll('.overview-module')).toHaveLength(5);
    const card = within(screen.getByRole('article', { name: '加密货币' }));
    expect(card.getByText('12')).toBeTruthy();
    expect(card.getByText('54.50%')).toBeTruthy();
    expect(card.getByText('9')).toBeTruthy();
    expect(card.getByText('2024-05-03 08:00:00')).toBeTruthy();
    expect(card.getByText('多 1 只：AAA')).toHaveProperty('title', 'AAA');
    expect(card.getByText('空 1 只：BBB')).toHaveProperty('title', 'BBB');
    // The paper account's returns are fractions of the starting equity.
    expect(card.getByText('5.00%')).toBeTruthy();
    expect(card.getByText('6.00%')).toBeTruthy();
    expect(card.getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
    expect(screen.getByRole('img', { name: '加密货币权益曲线' }).querySelectorAll('polyline')).toHaveLength(2);
    expect(within(screen.getByRole('article', { name: '可转债' })).getByText('尚无模拟盘数据')).toBeTruthy();

    act(() => b.emit('backtest-sync-done', { counts: {} }));
    await waitFor(() => expect(b.calls('query_dashboard_overview')).toHaveLength(2));
  });

  it('shows a failing overview as an error', async () => {
    mockBridge({
      ...frame,
      sync_get_status: [],
      query_dashboard_overview: () => {
        throw { code: 'SQLITE_ERROR', message: 'database is locked' };
      },
    });
    renderApp('/dashboard');
    await ready('dashboard');
    expect(screen.getByText('SQLITE_ERROR: database is locked')).toBeTruthy();
  });
});

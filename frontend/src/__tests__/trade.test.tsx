import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { newestClosed } from '../trade/PaperPanel';
import { HOSTILE, renderApp } from './render';

const stats = { total_orders: 4, win_count: 3, win_rate: 0.75, avg_pnl_pct: 0.015, total_pnl_pct: 0.06, profit_factor: 2.5, sharpe: 1.2 };
const account = {
  module: 'coin',
  summary: {
    equity: 10500, equity_compound: 10600, realized_pnl: 500, realized_pnl_compound: 600, total_return_pct: 0.05,
    total_return_pct_compound: 0.06, open_count: 1, closed_count: 1, win_count: 1, loss_count: 0, followed_timing: 1,
    followed_model: false, followed_combo: 0, pool_signals_24h: 7,
  },
  summaries: {},
  open: [{ id: 1, source: 'timing', strategy_name: HOSTILE, symbol: 'BTCUSDT', interval: '1h', direction: 1, entry_ts: 1700000000000, entry_price: 35000, invest: 1000, detail: null }],
  closed: [{ id: 2, source: 'combo', strategy_name: 'a', symbol: 'ETHUSDT', interval: '1h', direction: -1, entry_ts: 1, entry_price: 1, exit_ts: 1700000000000, exit_price: 1, pnl_pct: 0.05, invest: 1000, pnl_amount: 50, exit_reason: 'tp', detail: null }],
  equity_curves: { simple: [{ ts: 1, equity: 10000 }, { ts: 2, equity: 10500 }], compound: [{ ts: 1, equity: 10000 }, { ts: 2, equity: 10600 }], timing: {}, combo: {}, model: {} },
  warnings: [],
};

describe('trade module', () => {
  it('follows signals and refreshes the paper account with its equity curve', async () => {
    const run = 'ma_cross_binance_BTCUSDT_1h_2_1_0_0';
    let follows = { timing_all: false, timing: [run, 'k1'], model: false, combo: [{ board: 'auto', strategies: [['x', 'y']] }] };
    const b = mockBridge({
      get_settings: {},
      get_pending_update: null,
      paper_get_follows: () => follows,
      paper_snapshot: null,
      paper_follow_all: ({ enabled }: Record<string, unknown>) => {
        follows = { ...follows, timing_all: enabled as boolean };
      },
      paper_set_follow: ({ cacheKey, enabled }: Record<string, unknown>) => {
        follows = { ...follows, timing: enabled ? [...follows.timing, cacheKey as string] : follows.timing.filter((k) => k !== cacheKey) };
      },
      paper_refresh: account,
      paper_replay: account,
      combo_strategies: [{ strategy_name: 'x', strategy_name_zh: '突破', run_count: 1, avg_win_rate: 50, total_trades: 3, symbols: [] }],
    });
    renderApp('/trade/coin');
    fireEvent.click(await screen.findByRole('tab', { name: '模拟盘' }));
    expect(await screen.findByText('尚无账户数据，请点击刷新')).toBeTruthy();
    expect(await screen.findByText('突破 + y')).toBeTruthy();
    expect(screen.getByText('自动推荐')).toBeTruthy();
    // Followed runs are listed by what they are, the key as detail; a text that is no run key as it is.
    expect(screen.getByText('ma_cross · BTCUSDT · 1h').getAttribute('title')).toBe(run);
    expect(screen.getByText('k1')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('跟随全部择时信号'));
    await waitFor(() => expect((screen.getByLabelText('跟随全部择时信号') as HTMLInputElement).checked).toBe(true));
    expect(b.calls('paper_follow_all')).toEqual([{ module: 'coin', enabled: true }]);
    // No key is typed in: runs are followed from their lists.
    expect(screen.queryByRole('textbox')).toBeNull();
    fireEvent.click(screen.getAllByText('取消跟随')[1]);
    await waitFor(() => expect(screen.queryByText('k1')).toBeNull());
    expect(b.calls('paper_set_follow')).toEqual([{ module: 'coin', kind: 'timing', cacheKey: 'k1', enabled: false }]);
    fireEvent.click(screen.getByText('刷新'));
    expect(await screen.findByText('10500.00')).toBeTruthy();
    // The refresh says that it ran, and when; so does the replay.
    expect(screen.getByRole('status').textContent).toMatch(/^已刷新：按最新信号和成交更新了账户（\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}）$/);
    fireEvent.click(screen.getByText('重放'));
    await waitFor(() => expect(screen.getByRole('status').textContent).toMatch(/^已重放：从头重新计算了整个账户/));
    // Returns are fractions: 0.05 is 5 %.
    expect(screen.getAllByText('5.00%')).toHaveLength(2);
    expect(screen.getByText('6.00%')).toBeTruthy();
    expect(screen.getByRole('img', { name: '权益曲线' }).querySelectorAll('polyline')).toHaveLength(2);
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(document.querySelector('img[src=x]')).toBeNull();
  });

  it('runs the combo search with its progress and shows saved results', async () => {
    let finish: (v: unknown) => void = () => {};
    const b = mockBridge({
      get_settings: {},
      get_pending_update: null,
      paper_get_follows: { timing_all: false, timing: [], model: false, combo: [] },
      paper_snapshot: null,
      combo_coverage: { full_sync_done: true, synced_runs: 3, total_runs: 3, total_trade_rows: 90, expected_trade_rows: 90, scanning: false },
      combo_strategies: [
        { strategy_name: 'ma', strategy_name_zh: '均线', run_count: 2, avg_win_rate: 55, total_trades: 40, symbols: ['BTC'] },
        { strategy_name: 'rsi', strategy_name_zh: null, run_count: 1, avg_win_rate: 40, total_trades: 10, symbols: ['ETH'] },
      ],
      combo_auto_load: null,
      combo_auto: () => new Promise((r) => (finish = r)),
      combo_compute: { stats, orders: [] },
    });
    renderApp('/trade/agu');
    fireEvent.click(await screen.findByRole('tab', { name: '策略组合' }));
    expect(await screen.findByText('均线')).toBeTruthy();
    expect(screen.getByText('尚无搜索结果')).toBeTruthy();
    // Nothing ticked: every strategy of the market is searched.
    fireEvent.change(screen.getByLabelText('最少策略数'), { target: { value: '1' } });
    fireEvent.click(screen.getByText('自动搜索'));
    expect(await screen.findByText('最少策略数须为不小于 2 的整数')).toBeTruthy();
    expect(b.calls('combo_auto')).toHaveLength(0);
    fireEvent.change(screen.getByLabelText('最少策略数'), { target: { value: '2' } });
    fireEvent.click(screen.getByText('自动搜索'));
    await waitFor(() => expect(b.calls('combo_auto')).toEqual([{ module: 'agu', strategyNames: ['ma', 'rsi'], toleranceSecs: 300, minStrategies: 2 }]));
    expect(screen.getByText('处理中…')).toBeTruthy();
    act(() => b.emit('combo-auto-progress', { phase: 'running', done: 5, total: 9 }));
    expect(screen.getByText('搜索中 5/9')).toBeTruthy();
    await act(async () => finish({ top_pnl: [], top_sharpe: [], recommended: [{ strategies: ['ma', 'rsi'], stats, stats_recent: stats, orders: [] }] }));
    // Strategies by their names, the ids as detail.
    expect((await screen.findByText('均线 + rsi')).getAttribute('title')).toBe('ma + rsi');
    expect(screen.getByText('75.00%')).toBeTruthy();
    fireEvent.click(screen.getByText('计算'));
    expect(await screen.findByText('请先选择回测：在「回测记录」中勾选要组合的回测，或在下面填写缓存键')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('回测缓存键（每行一个）'), { target: { value: 'a\n\n b ' } });
    fireEvent.click(screen.getByText('计算'));
    expect(await screen.findByText('以下内容不是回测缓存键：a、b')).toBeTruthy();
    const keys = ['ma_ex_BTC_1h_2_1_0_0', 'rsi_ex_BTC_1h_2_1_0_0'];
    fireEvent.change(screen.getByLabelText('回测缓存键（每行一个）'), { target: { value: ` ${keys[0]}\n\n${keys[1]} ` } });
    fireEvent.click(screen.getByText('计算'));
    await waitFor(() => expect(b.calls('combo_compute')).toEqual([{ module: 'agu', cacheKeys: keys, toleranceSecs: 300, minStrategies: 2 }]));
  });

  it('lists the closed trades newest first, whatever the order the account gives them in', () => {
    const closed = [5, 9, null, 7].map((exit, id) => ({ ...account.closed[0], id, exit_ts: exit }));
    expect(newestClosed(closed, 3).map((t) => t.exit_ts)).toEqual([9, 7, 5]);
    expect(newestClosed([...closed].reverse(), 10).map((t) => t.exit_ts)).toEqual([9, 7, 5, null]);
  });

  it('computes the combination of runs picked in the run list, sending their keys', async () => {
    const keys = ['ma_ex_BTC_1h_2_1_0_0', 'rsi_ex_BTC_1h_2_1_0_0', 'kdj_ex_ETH_1h_2_1_0_0'];
    const row = (key: string, name: string) => ({
      cache_key: key, strategy_name: key.split('_')[0], strategy_name_zh: name, exchange: 'ex', symbol: 'BTC', interval: '1h',
      total_trades: 3, win_rate: 50, total_return_pct: 1, max_drawdown_pct: 1, sharpe_ratio: 1, profit_factor: 1, created_at: 1700000000,
    });
    const b = mockBridge({
      get_settings: {},
      get_pending_update: null,
      paper_get_follows: { timing_all: false, timing: [], model: false, combo: [] },
      query_backtest_runs: { total: 3, rows: [row(keys[0], '均线'), row(keys[1], '反转'), row(keys[2], '摆动')] },
      combo_coverage: { full_sync_done: true, synced_runs: 3, total_runs: 3, total_trade_rows: 9, expected_trade_rows: 9, scanning: false },
      combo_strategies: [{ strategy_name: 'ma', strategy_name_zh: '均线', run_count: 1, avg_win_rate: 50, total_trades: 3, symbols: ['BTC'] }],
      // Two combinations of 50 orders or more: the Sharpe list says why it holds only those.
      combo_auto_load: {
        top_pnl: [],
        recommended: [],
        top_sharpe: [{ strategies: ['ma', 'rsi'], stats, stats_recent: stats, orders: [] }, { strategies: ['ma', 'kdj'], stats, stats_recent: stats, orders: [] }],
      },
      combo_compute: { stats, orders: [] },
    });
    renderApp('/trade/coin');
    const pick = async (name: string) => fireEvent.click(await screen.findByLabelText(`选入组合计算：${name}`));
    await pick('均线');
    await pick('摆动');
    await pick('反转');
    await pick('摆动');
    // Picking leaves the row closed.
    expect(screen.queryByText(/^成交明细/)).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: '策略组合' }));
    const picked = await screen.findByRole('list', { name: '已选回测' });
    expect([...picked.querySelectorAll('li > span')].map((s) => s.getAttribute('title'))).toEqual([keys[0], keys[1]]);
    expect(screen.getByTestId('sharpe-note').textContent).toBe(
      '夏普最高只从组合订单不少于 50 笔的组合中选（订单太少的夏普比率不可靠）；本次只有 2 个，所以列出不足 10 个，其中可能有夏普较低的组合。',
    );
    // A typed key joins them, each key once.
    fireEvent.change(screen.getByLabelText('回测缓存键（每行一个）'), { target: { value: `${keys[2]}\n${keys[0]}` } });
    fireEvent.click(screen.getByText('计算'));
    await waitFor(() => expect(b.calls('combo_compute')).toEqual([{ module: 'coin', cacheKeys: keys, toleranceSecs: 300, minStrategies: 2 }]));
    // The picks wait on the run list too; 移除 lets one go.
    fireEvent.click(within(picked).getAllByText('移除')[0]);
    expect([...picked.querySelectorAll('li > span')].map((s) => s.getAttribute('title'))).toEqual([keys[1]]);
    fireEvent.click(screen.getByRole('tab', { name: '回测记录' }));
    expect(((await screen.findByLabelText('选入组合计算：反转')) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('选入组合计算：均线') as HTMLInputElement).checked).toBe(false);
  });
});

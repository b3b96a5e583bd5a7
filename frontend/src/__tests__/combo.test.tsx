import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { comboKeysProblem } from '../trade/ComboPanel';
import { mockBridge } from '../test/bridge';
import { renderApp } from './render';

const key = (strategy: string, symbol: string, interval = '1h') => `${strategy}_binance_${symbol}_${interval}_2_1_0_0`;
const zh: Record<string, string> = { ma: '均线', rsi: 'RSI 反转' };
const label = (id: string) => zh[id] ?? id;

describe('keys that cannot combine', () => {
  it.each([
    ['texts that are no run keys', ['x', key('ma', 'BTC')], 2, '以下内容不是回测缓存键：x'],
    [
      'two runs of one strategy',
      [key('ma', 'BTC'), key('ma', 'BTC', '4h')],
      2,
      '这些回测只属于 1 个策略（均线；同一策略的多个回测算作一个），组合至少需要 2 个不同策略',
    ],
    [
      'strategies on different symbols',
      [key('ma', 'BTC'), key('rsi', 'ETH')],
      2,
      '没有一个品种上有 2 个不同策略的回测（BTC：均线；ETH：RSI 反转）；组合只在同一品种、同一方向上形成',
    ],
    [
      'fewer strategies than asked for',
      [key('ma', 'BTC'), key('rsi', 'BTC')],
      3,
      '这些回测只属于 2 个策略（均线、RSI 反转；同一策略的多个回测算作一个），组合至少需要 3 个不同策略',
    ],
    ['two strategies on one symbol', [key('ma', 'BTC'), key('rsi', 'BTC'), key('rsi', 'ETH')], 2, null],
  ])('%s', (_what, keys, min, problem) => {
    expect(comboKeysProblem(keys, min, label)).toBe(problem);
  });
});

const stats = (total_orders: number, avg: number, total: number, win_rate = 0.4) => ({
  total_orders, win_count: Math.round(total_orders * win_rate), win_rate, avg_pnl_pct: avg, total_pnl_pct: total,
  profit_factor: total_orders ? 0.8 : null, sharpe: total_orders > 1 ? -0.35 : null,
});

function bridge(compute: unknown) {
  return mockBridge({
    get_settings: {},
    get_pending_update: null,
    combo_coverage: { full_sync_done: true, synced_runs: 2, total_runs: 2, total_trade_rows: 10, expected_trade_rows: 10, scanning: false },
    combo_strategies: [
      { strategy_name: 'ma', strategy_name_zh: '均线', run_count: 1, avg_win_rate: 55.5, total_trades: 5, symbols: ['BTC'] },
      { strategy_name: 'rsi', strategy_name_zh: null, run_count: 1, avg_win_rate: null, total_trades: 5, symbols: ['BTC'] },
    ],
    combo_auto_load: {
      recommended: [{ strategies: ['ma', 'rsi'], stats: stats(400, -0.0184, -7.36), stats_recent: stats(0, 0, 0), orders: [] }],
      top_pnl: [],
      top_sharpe: [],
    },
    combo_compute: compute,
  });
}

async function openCombo() {
  renderApp('/trade/coin');
  fireEvent.click(await screen.findByRole('tab', { name: '策略组合' }));
  await waitFor(() => expect(document.querySelector('[data-loaded="combo"]')).not.toBeNull());
}

async function compute(keys: string[]) {
  fireEvent.change(screen.getByLabelText('回测缓存键（每行一个）'), { target: { value: keys.join('\n') } });
  fireEvent.click(screen.getByText('计算'));
}

describe('combination page', () => {
  it('shows every combination figure as a percentage of its fraction, strategies by name', async () => {
    const order = (ts: number, pnl: number) => ({
      symbol: 'BTC', direction: -1, window_ts: ts,
      members: [{ strategy_name: 'ma', entry_ts: ts, pnl_pct: pnl }, { strategy_name: 'rsi', entry_ts: ts, pnl_pct: pnl }],
      combo_pnl_pct: pnl,
    });
    const b = bridge({ stats: stats(5, -0.02314, -0.1157), orders: [order(1700000000000, -0.0219)] });
    await openCombo();
    // The pool's win rate is the runs' own per cent.
    const pool = within(screen.getByRole('heading', { name: '策略' }).closest('.card') as HTMLElement);
    expect(pool.getByText('55.50%')).toBeTruthy();
    expect(pool.getByText('rsi')).toBeTruthy();
    // A stored search: its sum of 400 fractions reads -736 %, not -7.36 %.
    const found = within(screen.getByRole('heading', { name: '搜索结果' }).closest('.card') as HTMLElement);
    expect(found.getByText('均线 + rsi')).toBeTruthy();
    expect(found.getByText('-736.00%')).toBeTruthy();
    expect(found.getByText('-1.84%')).toBeTruthy();

    await compute([key('ma', 'BTC'), key('rsi', 'BTC')]);
    const card = within(screen.getByRole('heading', { name: '按回测计算组合' }).closest('.card') as HTMLElement);
    expect(await card.findByText('-2.31%')).toBeTruthy();
    expect(card.getByText('-11.57%')).toBeTruthy();
    expect(card.getByText('-2.19%')).toBeTruthy();
    expect(card.getByText('40.00%')).toBeTruthy();
    expect(card.getByText('多')).toBeTruthy();
    expect(b.calls('combo_compute')).toHaveLength(1);
  });

  it('says why chosen runs form no combination instead of showing zero orders', async () => {
    const b = bridge({ stats: stats(0, 0, 0, 0), orders: [] });
    await openCombo();
    await compute([key('ma', 'BTC'), key('ma', 'BTC', '4h')]);
    expect(await screen.findByText(/这些回测只属于 1 个策略（均线/)).toBeTruthy();
    expect(b.calls('combo_compute')).toHaveLength(0);
    await compute([key('ma', 'BTC'), key('rsi', 'BTC')]);
    expect(await screen.findByText(/这些回测没有形成组合：在 300 秒的时间容差内/)).toBeTruthy();
    const card = within(screen.getByRole('heading', { name: '按回测计算组合' }).closest('.card') as HTMLElement);
    expect(card.queryByText('订单数')).toBeNull();
    expect(b.calls('combo_compute')).toHaveLength(1);
  });
});

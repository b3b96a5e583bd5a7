// Every page writes a price by the one price rule of format.ts (fmtPrice): the digits it needs, at most
// eight decimals, never cut to a fixed four ("0.0000") nor padded ("54.9700").
import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { mockBridge } from '../test/bridge';
import { renderApp } from './render';

const KEY = 'ma_binance_PEPEUSDT_1h_2_1_0_0';
const frame = {
  get_settings: { page_size: 20, coin_settings: { order_server_url: 'http://127.0.0.1:9/orders' } },
  get_pending_update: null,
  paper_get_follows: { timing_all: false, timing: [], model: false, combo: [] },
  combo_strategies: [],
};
const run = {
  cache_key: KEY, strategy_name: 'ma', strategy_name_zh: null, exchange: 'binance', symbol: 'PEPEUSDT', interval: '1h',
  total_trades: 1, win_rate: 50, total_return_pct: 1, max_drawdown_pct: 1, sharpe_ratio: 1, profit_factor: 1, created_at: 1700000000,
};
const numbers = () => [...document.querySelectorAll('td.num, td.num .sub')].map((c) => c.firstChild?.textContent?.trim());

// Each page with a price at `price`, and the texts of its figure cells once shown.
const PAGES: [string, (price: number) => Promise<(string | undefined)[]>][] = [
  [
    'a run trade (entry and exit)',
    async (price) => {
      mockBridge({
        ...frame,
        query_backtest_runs: { total: 1, rows: [run] },
        query_run_trades: {
          rows: [{ cache_key: KEY, entry_ts: 1, entry_price: price, exit_ts: 2, exit_price: price, direction: -1, pnl_pct: 0.01, is_win: 1, exit_reason: 'tp' }],
          has_more: false,
          next_cursor: '',
        },
      });
      renderApp('/trade/coin');
      fireEvent.click(await screen.findByText('PEPEUSDT'));
      await waitFor(() => expect(document.querySelector(`[data-ready="trades-${KEY}"]`)).not.toBeNull());
      return [...document.querySelectorAll('.trades td.num')].slice(0, 2).map((c) => c.textContent ?? undefined);
    },
  ],
  [
    'a timing signal',
    async (price) => {
      mockBridge({
        ...frame,
        query_backtest_runs: { total: 0, rows: [] },
        query_timing_signals: [{ ...run, direction: 1, entry_ts: 1700000000000, entry_price: price, status: 'open', updated_at: null }],
        query_model_signals: [],
      });
      renderApp('/trade/coin');
      fireEvent.click(await screen.findByRole('tab', { name: '信号' }));
      await waitFor(() => expect(document.querySelector('[data-ready="signals-coin"]')).not.toBeNull());
      return numbers();
    },
  ],
  [
    'an open paper position',
    async (price) => {
      const summary = { equity: 1, equity_compound: 1, realized_pnl: 0, total_return_pct: 0, total_return_pct_compound: 0, open_count: 1, closed_count: 0, win_count: 0, loss_count: 0, followed_timing: 0, followed_model: false, followed_combo: 0, pool_signals_24h: 0 };
      mockBridge({
        ...frame,
        query_backtest_runs: { total: 0, rows: [] },
        paper_snapshot: {
          module: 'coin', summary, closed: [], warnings: [], equity_curves: { simple: [], compound: [] },
          open: [{ id: 1, source: 'timing', strategy_name: 'ma', symbol: 'PEPEUSDT', interval: '1h', direction: -1, entry_ts: 1, entry_price: price, invest: 1000 }],
        },
      });
      renderApp('/trade/coin');
      fireEvent.click(await screen.findByRole('tab', { name: '模拟盘' }));
      await screen.findByText('PEPEUSDT');
      return numbers().slice(0, 1);
    },
  ],
  [
    'a live order (open and current price)',
    async (price) => {
      mockBridge({
        ...frame,
        query_backtest_runs: { total: 0, rows: [] },
        fetch_orders: {
          orders: [{
            id: 7, exchange: 'okx', investment: '1', inst_id: 'PEPE-USDT-SWAP', action: 1, direction_label: '做多', is_simulated_mode: 0,
            order_size: 1, lever: 1, win_rate: 0, open_price: price, current_price: price, pnl: 1, pnl_percent: 1, stop_percent: 1,
            time_type: '1h', start_time: '', stop_time: '', close_time: null, status: 1, status_label: '持仓中', user: 'u',
            strategy_description: '', created_at: '',
          }],
          summary: null,
          updated_at: '',
        },
      });
      renderApp('/trade/coin');
      fireEvent.click(await screen.findByRole('tab', { name: '实盘订单' }));
      await screen.findByText('PEPE-USDT-SWAP');
      const cell = [...document.querySelectorAll('td.num')][1];
      return [cell.firstChild?.textContent ?? undefined, cell.querySelector('.sub')?.textContent ?? undefined];
    },
  ],
];

const PRICES: [number, string][] = [
  [0.00001234, '0.00001234'],
  [54.97, '54.97'],
  [35000, '35000'],
];

describe('prices on every page', () => {
  it.each(PAGES.flatMap(([page, show]) => PRICES.map(([price, text]) => [page, price, text, show] as const)))(
    '%s at %s reads %s',
    async (_page, price, text, show) => {
      const shown = await show(price);
      expect(shown.length).toBeGreaterThan(0);
      expect(shown.filter((t) => t !== text)).toEqual([]);
    },
  );
});

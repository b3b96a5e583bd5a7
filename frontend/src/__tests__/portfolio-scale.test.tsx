import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { thinCurve, type EquityPoint } from '../components/EquityChart';
import { mockBridge } from '../test/bridge';
import { runBars, type PortfolioRow } from '../trade/PortfolioPanel';
import { renderApp } from './render';

describe('thinCurve', () => {
  it('keeps short curves whole and thins long ones to about the chart width, keeping shape and ends', () => {
    const short: EquityPoint[] = [1, 2, 3].map((i) => ({ ts: i, equity: i }));
    expect(thinCurve(short)).toBe(short);

    const n = 500_000;
    const long: EquityPoint[] = [];
    for (let i = 0; i < n; i++) long.push({ ts: i, equity: Math.sin(i / 5000) + (i === 123_457 ? 9 : 0) - (i === 400_001 ? 7 : 0) });
    const thin = thinCurve(long);
    expect(thin.length).toBeLessThanOrEqual(721);
    expect(thin.length).toBeGreaterThan(300);
    expect(thin[0]).toBe(long[0]);
    expect(thin[thin.length - 1]).toBe(long[n - 1]);
    // The extremes stay, and the points keep their order.
    expect(thin).toContain(long[123_457]);
    expect(thin).toContain(long[400_001]);
    for (let i = 1; i < thin.length; i++) expect(thin[i].ts).toBeGreaterThan(thin[i - 1].ts);
  });
});

describe('portfolio tab at scale', () => {
  it('lists many runs as a window and draws a long run from a thinned curve', async () => {
    const runs = 1000;
    const summaries = [];
    for (let r = runs - 1; r >= 0; r--)
      summaries.push({ run_at: `run ${String(r).padStart(4, '0')}`, n_periods: 1, total_return: 0, simple_return: 0, ann_sharpe: null, long_n: 0, short_n: 0, synced_at: null });
    const newest = summaries[0].run_at;
    const detail = [];
    for (let b = 0; b < 5000; b++)
      detail.push({
        bar_time: new Date(Date.UTC(2024, 0, 1) + b * 3600_000).toISOString().slice(0, 19).replace('T', ' '),
        run_at: newest, long_symbols: [], short_symbols: [], gross_pnl: null, cost: null, bar_pnl: null,
        equity: 1 + b / 1e4, equity_simple: 1, synced_at: null,
      });
    mockBridge({
      get_settings: {},
      get_pending_update: null,
      query_backtest_runs: { total: 0, rows: [] },
      query_portfolio: { summaries, detail },
    });
    renderApp('/trade/coin');
    fireEvent.click(await screen.findByRole('tab', { name: '组合持仓' }));
    await waitFor(() => expect(document.querySelector('[data-ready="portfolio-coin"]')).not.toBeNull());
    const listed = document.querySelectorAll('tr[data-run-at]');
    expect(listed.length).toBeGreaterThan(0);
    expect(listed.length).toBeLessThan(50);
    expect(listed[0].getAttribute('data-run-at')).toBe(newest);
    const points = screen.getByRole('img', { name: '组合净值曲线' }).querySelector('polyline')!.getAttribute('points')!;
    expect(points.split(' ').length).toBeLessThanOrEqual(721);
    expect(screen.getByText('每期持仓（5000 期）')).toBeTruthy();

    // Scrolled to the end, the oldest run is drawn and can be chosen.
    const list = screen.getByRole('region', { name: '组合回测列表' });
    list.scrollTop = runs * 30;
    fireEvent.scroll(list);
    const oldest = await waitFor(() => {
      const row = document.querySelector('tr[data-run-at="run 0000"]');
      expect(row).not.toBeNull();
      return row!;
    });
    fireEvent.click(oldest);
    expect(await screen.findByText('净值曲线（run 0000）')).toBeTruthy();
  });
});

describe('runBars', () => {
  const bar = (run_at: string, n: number): PortfolioRow => ({
    run_at,
    bar_time: String(n),
    long_symbols: [],
    short_symbols: [],
    gross_pnl: null,
    cost: null,
    bar_pnl: null,
    equity: n,
    equity_simple: null,
    synced_at: null,
  });
  const rows = (runs: [string, number][]) =>
    runs.flatMap(([run, n]) => Array.from({ length: n }, (_, i) => bar(run, i)));
  const ordered = rows([['a', 3], ['b', 1], ['c', 4], ['d', 2]]);
  const shuffled = rows([['c', 2], ['a', 1], ['b', 2], ['a', 2], ['d', 1], ['c', 1]]);

  it.each([
    ['the first run', ordered, 'a'],
    ['a run of one bar', ordered, 'b'],
    ['a middle run', ordered, 'c'],
    ['the last run', ordered, 'd'],
    ['a run not there', ordered, 'bb'],
    ['the only run', rows([['a', 5]]), 'a'],
    ['no bars', [], 'a'],
    ['runs out of order', shuffled, 'a'],
    ['runs out of order, another', shuffled, 'c'],
  ])('takes %s as a filter does', (_, detail, run) => {
    expect(runBars(detail, run)).toEqual(detail.filter((r) => r.run_at === run));
  });
});

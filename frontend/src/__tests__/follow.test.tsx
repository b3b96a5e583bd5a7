import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockBridge } from '../test/bridge';
import { renderApp } from './render';

const ready = (mark: string) => waitFor(() => expect(document.querySelector(`[data-ready="${mark}"]`)).not.toBeNull());
const row = (key: string) => document.querySelector(`tr[data-run-id="${key}"]`) as HTMLTableRowElement;

const run = (key: string) => ({
  cache_key: key, strategy_name: 'ma_cross', strategy_name_zh: '均线交叉', exchange: 'binance', symbol: 'BTCUSDT', interval: '1h',
  total_trades: 4, win_rate: 50, total_return_pct: 3, max_drawdown_pct: 2, sharpe_ratio: 1, profit_factor: 1.2, created_at: 1700000000,
});

// A store of follows that answers like the program: set one key, read them all back.
function followStore(initial: string[] = [], all = false) {
  let timing = [...initial];
  return {
    paper_get_follows: () => ({ timing_all: all, timing, model: false, combo: [] }),
    paper_set_follow: ({ cacheKey, enabled }: Record<string, unknown>) => {
      timing = timing.filter((k) => k !== cacheKey);
      if (enabled) timing.push(cacheKey as string);
      return null;
    },
  };
}

const frame = { get_pending_update: null };

describe('following from the lists', () => {
  it('follows and lets go of a run from its row without opening it, and re-sorts followed runs first', async () => {
    const b = mockBridge({
      ...frame,
      get_settings: { page_size: 20 },
      ...followStore(['k2']),
      query_backtest_runs: { total: 2, rows: [run('k1'), run('k2')] },
      query_run_trades: { rows: [], has_more: false, next_cursor: '' },
    });
    renderApp('/trade/coin');
    await ready('runs-coin');
    const toggle = (key: string) => within(row(key)).getByRole('button');
    expect(toggle('k1').textContent).toBe('☆ 跟随');
    expect(toggle('k1').getAttribute('aria-pressed')).toBe('false');
    expect(toggle('k2').textContent).toBe('★ 已跟随');
    fireEvent.click(toggle('k1'));
    await waitFor(() => expect(toggle('k1').getAttribute('aria-pressed')).toBe('true'));
    expect(b.calls('paper_set_follow')).toEqual([{ module: 'coin', kind: 'timing', cacheKey: 'k1', enabled: true }]);
    // The row's own click (its trades) was left alone, also from the keyboard.
    fireEvent.keyDown(toggle('k1'), { key: 'Enter' });
    expect(b.calls('query_run_trades')).toEqual([]);
    expect(row('k1').getAttribute('aria-selected')).toBe('false');

    fireEvent.click(screen.getByLabelText('已跟随的排在前面'));
    await waitFor(() => expect(b.calls('query_backtest_runs')).toHaveLength(2));
    fireEvent.click(toggle('k2'));
    await waitFor(() => expect(toggle('k2').getAttribute('aria-pressed')).toBe('false'));
    expect(b.calls('paper_set_follow').at(-1)).toEqual({ module: 'coin', kind: 'timing', cacheKey: 'k2', enabled: false });
    // With followed runs first, a change reorders the list: it is read again.
    await waitFor(() => expect(b.calls('query_backtest_runs')).toHaveLength(3));
  });

  it('shows every run as followed while the paper account follows all timing signals', async () => {
    mockBridge({
      ...frame,
      get_settings: {},
      ...followStore([], true),
      query_backtest_runs: { total: 1, rows: [run('k1')] },
    });
    renderApp('/trade/coin');
    await ready('runs-coin');
    expect(within(row('k1')).getByText('全部跟随')).toBeTruthy();
    expect(within(row('k1')).queryByRole('button')).toBeNull();
  });

  it('follows the run of a timing signal from the signals list, every signal of that run with it', async () => {
    const signal = (i: number, key: string) => ({
      cache_key: key, strategy_name: 'ma', strategy_name_zh: '均线', exchange: 'binance', symbol: `S${i}`, interval: '1h',
      direction: -1, entry_ts: 1700000000000 - i * 60_000, entry_price: 1, status: 'open', updated_at: null,
    });
    const b = mockBridge({
      ...frame,
      get_settings: {},
      ...followStore(),
      query_backtest_runs: { total: 0, rows: [] },
      query_timing_signals: [signal(0, 'k1'), signal(1, 'k1'), signal(2, 'k2'), signal(3, null as unknown as string)],
      query_model_signals: [],
    });
    renderApp('/trade/agu');
    fireEvent.click(await screen.findByRole('tab', { name: '信号' }));
    await ready('signals-agu');
    const rows = () => [...screen.getByRole('region', { name: '择时信号列表' }).querySelectorAll('tbody tr[data-row]')];
    // A signal without a run has nothing to follow; -1 is a long signal.
    expect(within(rows()[3] as HTMLElement).queryByRole('button')).toBeNull();
    expect(within(rows()[0] as HTMLElement).getByText('多')).toBeTruthy();
    fireEvent.click(within(rows()[1] as HTMLElement).getByText('☆ 跟随'));
    await waitFor(() => expect(within(rows()[0] as HTMLElement).getByText('★ 已跟随')).toBeTruthy());
    expect(within(rows()[2] as HTMLElement).getByText('☆ 跟随')).toBeTruthy();
    expect(b.calls('paper_set_follow')).toEqual([{ module: 'agu', kind: 'timing', cacheKey: 'k1', enabled: true }]);
  });

  it('shows a refused follow as an error and leaves the switch as it was', async () => {
    mockBridge({
      ...frame,
      get_settings: {},
      paper_get_follows: { timing_all: false, timing: [], model: false, combo: [] },
      paper_set_follow: () => {
        throw { code: 'SQLITE_ERROR', message: 'database is locked' };
      },
      query_backtest_runs: { total: 1, rows: [run('k1')] },
    });
    renderApp('/trade/coin');
    await ready('runs-coin');
    fireEvent.click(within(row('k1')).getByText('☆ 跟随'));
    expect(await screen.findByText('本地数据库出错')).toBeTruthy();
    expect(within(row('k1')).getByText('☆ 跟随')).toBeTruthy();
  });
});

describe('run list layout', () => {
  const scrolled = vi.fn();
  beforeEach(() => {
    scrolled.mockClear();
    Element.prototype.scrollIntoView = function (this: Element, options?: boolean | ScrollIntoViewOptions) {
      scrolled(this, options);
    };
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it.each([
    [{ page_size: 30 }, 30],
    [{ page_size: 1000 }, 200],
    [{ page_size: 0 }, 20],
    [{}, 20],
  ])('starts with the page size of the settings %j', async (settings, size) => {
    const b = mockBridge({ ...frame, get_settings: settings, ...followStore(), query_backtest_runs: { total: 0, rows: [] } });
    renderApp('/trade/futures');
    await ready('runs-futures');
    expect(b.calls('query_backtest_runs')).toEqual([
      { module: 'futures', page: 1, pageSize: size, sorts: [{ field: 'created_at', order: 'desc' }] },
    ]);
    expect((screen.getByLabelText('每页条数') as HTMLSelectElement).value).toBe(String(size));
  });

  it('opens the trades right under the clicked run and in view; another page starts at the top, closed', async () => {
    mockBridge({
      ...frame,
      get_settings: { page_size: 20 },
      ...followStore(),
      query_backtest_runs: ({ page }: Record<string, unknown>) => ({ total: 60, rows: [run(`p${page}-a`), run(`p${page}-b`)] }),
      query_run_trades: { rows: [], has_more: false, next_cursor: '' },
    });
    renderApp('/trade/bond');
    await ready('runs-bond');
    fireEvent.click(row('p1-a'));
    await ready('trades-p1-a');
    const detail = row('p1-a').nextElementSibling!;
    expect(detail.className).toBe('detail');
    expect(detail.querySelector('[data-ready="trades-p1-a"]')).not.toBeNull();
    expect(within(detail as HTMLElement).getByText('成交明细：均线交叉')).toBeTruthy();
    await waitFor(() =>
      expect(scrolled).toHaveBeenCalledWith(detail.querySelector('.trades'), { block: 'nearest', behavior: 'smooth' }),
    );

    fireEvent.click(within(screen.getByRole('navigation', { name: '翻页' })).getByText('下一页'));
    await waitFor(() => expect(row('p2-a')).not.toBeNull());
    expect(scrolled).toHaveBeenLastCalledWith(document.querySelector('[data-panel="runs"] > .card'), {
      block: 'start',
      behavior: 'smooth',
    });
    expect(document.querySelector('tr.detail')).toBeNull();
  });
});

// Every figure in one unit and every name as users know it: fractions the commands return read as
// percentages on the trades, combination and paper pages, the sync table names its data, and runs that
// cannot combine say why.
import { call } from '../host';
import { ensureSynced } from '../synced';
import { expect, open, openTab, test, WORK_TIMEOUT } from '../fixtures';

const pct = (fraction: number) => `${(fraction * 100).toFixed(2)}%`;

interface Run {
  cache_key: string;
  strategy_name: string;
  strategy_name_zh: string | null;
  symbol: string;
}

test.beforeAll(async () => {
  test.setTimeout(2 * WORK_TIMEOUT);
  await ensureSynced();
});

test('the sync table names its data as users do', async ({ page }) => {
  await open(page, '/dashboard', 'dashboard');
  const table = page.locator('#sync-status');
  await expect(table.getByRole('cell', { name: '加密货币 回测', exact: true })).toBeVisible();
  await expect(table.getByRole('cell', { name: 'A股 择时信号', exact: true })).toHaveAttribute('title', 'stock_signals');
  await expect(table.getByText('coin_runs', { exact: true })).toHaveCount(0);
});

test('a trade return reads as the percentage of its fraction', async ({ page }) => {
  const runs = await call<{ rows: Run[] }>('query_backtest_runs', { module: 'coin', page: 1, pageSize: 5, sorts: [] });
  const run = runs.rows[0];
  const trades = await call<{ rows: { pnl_pct: number }[] }>('query_run_trades', { module: 'coin', cacheKey: run.cache_key, limit: 100 });
  await openTab(page, 'coin', '回测记录', '[data-ready="runs-coin"]');
  await page.locator(`tr[data-run-id="${run.cache_key}"]`).click();
  const section = page.locator(`[data-ready="trades-${run.cache_key}"]`);
  await expect(section).toBeVisible();
  const shown = await section.locator('tbody td.num:nth-child(6)').allTextContents();
  expect(shown).toEqual(trades.rows.map((t) => pct(t.pnl_pct)));
});

interface Stats {
  win_rate: number;
  avg_pnl_pct: number;
  total_pnl_pct: number;
}
type Entry = { strategies: string[]; stats: Stats };
type AutoResult = { recommended: Entry[]; top_pnl: Entry[]; top_sharpe: Entry[] } | null;

test('combination statistics read as percentages of their fractions, strategies by name', async ({ page }) => {
  await openTab(page, 'coin', '策略组合', '[data-loaded=combo]');
  const results = page.locator('.card', { has: page.getByRole('heading', { name: '搜索结果' }) });
  let saved = await call<AutoResult>('combo_auto_load', { module: 'coin' });
  if (!saved) {
    await page.getByRole('button', { name: '自动搜索' }).click();
    await expect(results.locator('table tbody tr').first()).toBeVisible({ timeout: WORK_TIMEOUT });
    saved = await call<AutoResult>('combo_auto_load', { module: 'coin' });
  }
  const lists: [string, Entry[]][] = [
    ['推荐', saved!.recommended],
    ['收益最高', saved!.top_pnl],
    ['夏普最高', saved!.top_sharpe],
  ];
  const [title, entries] = lists.find(([, list]) => list.length > 0)!;
  const first = entries[0];
  const pool = await call<{ strategy_name: string; strategy_name_zh: string | null }[]>('combo_strategies', { module: 'coin' });
  const name = (id: string) => pool.find((s) => s.strategy_name === id)?.strategy_name_zh || id;
  const row = results.locator(`h3:text-is("${title}") + table tbody tr`).first();
  await expect(row.locator('td').first()).toHaveText(first.strategies.map(name).join(' + '));
  await expect(row.locator('td').nth(2)).toHaveText(pct(first.stats.win_rate));
  await expect(row.locator('td').nth(3)).toHaveText(pct(first.stats.avg_pnl_pct));
  await expect(row.locator('td').nth(4)).toHaveText(pct(first.stats.total_pnl_pct));
});

test('two runs of one strategy say why they form no combination', async ({ page }) => {
  const runs = await call<{ rows: Run[] }>('query_backtest_runs', { module: 'coin', page: 1, pageSize: 200, sorts: [] });
  const byStrategy = new Map<string, Run[]>();
  for (const r of runs.rows) byStrategy.set(r.strategy_name, [...(byStrategy.get(r.strategy_name) ?? []), r]);
  const twins = [...byStrategy.values()].find((list) => list.length >= 2);
  test.skip(!twins, 'the fake service gave no strategy two runs');
  await openTab(page, 'coin', '策略组合', '[data-loaded=combo]');
  await page.getByLabel('回测缓存键（每行一个）').fill(twins!.slice(0, 2).map((r) => r.cache_key).join('\n'));
  await page.getByRole('button', { name: '计算', exact: true }).click();
  const card = page.locator('.card', { has: page.getByRole('heading', { name: '按回测计算组合' }) });
  await expect(card.getByText(/这些回测只属于 1 个策略/)).toBeVisible();
  await expect(card.locator('table')).toHaveCount(0);
});

test('the paper account shows its returns as percentages of their fractions', async ({ page }) => {
  await call('paper_follow_all', { module: 'coin', enabled: true });
  const account = await call<{ summary: { total_return_pct: number; total_return_pct_compound: number } }>('paper_refresh', { module: 'coin' });
  await openTab(page, 'coin', '模拟盘', '[data-loaded=paper]');
  const stats = page.locator('.stats');
  await expect(stats.locator('div', { hasText: /^收益率/ }).locator('b')).toHaveText(pct(account.summary.total_return_pct));
  await expect(stats.locator('div', { hasText: /^复利收益率/ }).locator('b')).toHaveText(pct(account.summary.total_return_pct_compound));
  await open(page, '/dashboard', 'dashboard');
  const coin = page.getByRole('article', { name: '加密货币' });
  await expect(coin.locator('.stats div', { hasText: /^收益率/ }).locator('b')).toHaveText(pct(account.summary.total_return_pct));
  await call('paper_follow_all', { module: 'coin', enabled: false });
});

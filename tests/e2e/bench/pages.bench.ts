// How the pages scale:
//   - the signals tab of a market showing 10,000 timing signals against 100 (the command's answer is
//     made in the page, so only the page's own work is timed): aim at most 3 times as long;
//   - the script bytes loaded for /dashboard against those loaded once every route has been opened:
//     aim at most 40 %.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '../fixtures';
import { ROUTES } from '../routes';

const figures: Record<string, number> = {};

test.afterAll(() => {
  console.log(JSON.stringify(figures, null, 2));
  writeFileSync(join(__dirname, '..', '..', '..', 'build', 'e2e-bench.json'), JSON.stringify(figures, null, 2));
});

function timingSignals(n: number) {
  const rows = [];
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < n; i++)
    rows.push({
      cache_key: `coin:strategy_${i % 40}:BTCUSDT:${i}`,
      strategy_name: `strategy_${i % 40}`,
      strategy_name_zh: `策略 ${i % 40}`,
      exchange: 'binance',
      symbol: `SYM${i % 300}USDT`,
      interval: '1h',
      direction: i % 2 ? 1 : -1,
      entry_ts: now - i * 60,
      entry_price: 100 + (i % 97) * 0.5,
      status: i % 3 ? 'open' : 'closed',
      updated_at: now - i * 30,
    });
  return rows;
}

async function showSignals(page: import('@playwright/test').Page, n: number): Promise<number> {
  await page.addInitScript((rows) => {
    (window as any).__CORVANE_CANNED__ = { query_timing_signals: rows };
  }, timingSignals(n));
  await page.goto('/trade/coin');
  await expect(page.locator('[data-ready="trade-coin"]')).toBeVisible();
  const runs: number[] = [];
  for (let i = 0; i < 5; i++) {
    await page.getByRole('tab', { name: '回测记录' }).click();
    await expect(page.locator('[data-ready="signals-coin"]')).toHaveCount(0);
    const t0 = await page.evaluate(() => performance.now());
    await page.getByRole('tab', { name: '信号' }).click();
    await page.locator('[data-ready="signals-coin"]').waitFor();
    // Until the browser has painted what the panel shows.
    runs.push(await page.evaluate((start) => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now() - start))), t0));
  }
  runs.sort((a, b) => a - b);
  // That the rows shown are the canned ones: the height the list scrolls over grows with their number.
  figures[`signals_${n}_scroll_px`] = await page.evaluate(() =>
    Math.max(0, ...[...document.querySelectorAll('[data-ready="signals-coin"] *')].map((e) => e.scrollHeight)),
  );
  return runs[2];
}

for (const n of [100, 10_000])
  test(`${n} timing signals`, async ({ page }) => {
    await page.goto('/trade/coin');
    await page.getByRole('tab', { name: '信号' }).click();
    test.skip(
      (await page.locator('[data-panel="signals"] .missing').count()) > 0,
      'the signals panel is not built yet',
    );
    figures[`signals_${n}_ms`] = await showSignals(page, n);
    if (figures.signals_100_ms && figures.signals_10000_ms)
      figures.signals_ratio = figures.signals_10000_ms / figures.signals_100_ms;
  });

test('script loaded for /dashboard against every route', async ({ page }) => {
  const loaded = new Map<string, number>();
  page.on('response', async (r) => {
    if (r.request().resourceType() !== 'script') return;
    try {
      loaded.set(new URL(r.url()).pathname, (await r.body()).length);
    } catch {
      /* a response without a body */
    }
  });
  const sum = () => [...loaded.values()].reduce((a, b) => a + b, 0);
  await page.goto('/dashboard');
  await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
  await page.waitForLoadState('networkidle');
  figures.js_dashboard_bytes = sum();
  for (const [path, mark] of ROUTES.slice(1)) {
    await page.getByRole('navigation').locator(`a[href="${path}"]`).click();
    await expect(page.locator(`[data-ready="${mark}"]`)).toBeVisible();
    if (path.startsWith('/trade/'))
      for (const tab of await page.getByRole('tab').allTextContents()) await page.getByRole('tab', { name: tab }).click();
  }
  await page.waitForLoadState('networkidle');
  figures.js_all_routes_bytes = sum();
  figures.js_dashboard_share = figures.js_dashboard_bytes / figures.js_all_routes_bytes;
});

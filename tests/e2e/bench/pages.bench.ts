// How the pages scale:
//   - the signals tab of a market showing 10,000 timing signals against 100 (the command's reply text is
//     made in the page and read by the bridge there, so only the page's own work is timed): aim at most
//     3 times as long;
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
    (window as any).__CORVANE_CANNED__ = { query_timing_signals: JSON.stringify({ id: 0, ok: true, value: rows }) };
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

// Made in the page (too large to hand over from the test): the portfolio view of `runs` runs of 5,000
// bars as the text of the command's reply, which the bridge reads in the page as it reads a fetched
// reply, each time query_portfolio is called. Returns the text's size in MB.
function cannedPortfolio(runs: number): number {
  const bars = 5000;
  const pad = (n: number) => String(n).padStart(2, '0');
  const time = (secs: number) => {
    const d = new Date(secs * 1000);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  };
  const summaries = [];
  const detail: string[] = [];
  for (let run = 0; run < runs; run++) {
    const runAt = time(1_690_000_000 + run * 86_400);
    let equity = 1;
    for (let b = 0; b < bars; b++) {
      const pnl = (((b * 7919 + run) % 200) - 100) / 10_000;
      equity *= 1 + pnl;
      detail.push(
        JSON.stringify({
          bar_time: time(1_600_000_000 + b * 3600),
          run_at: runAt,
          long_symbols: ['BTCUSDT', 'ETHUSDT'],
          short_symbols: ['SOLUSDT', 'XRPUSDT'],
          gross_pnl: pnl,
          cost: 0.0005,
          bar_pnl: pnl,
          equity,
          equity_simple: 1.01,
          synced_at: runAt,
        }),
      );
    }
    summaries.unshift({ run_at: runAt, n_periods: bars, total_return: equity - 1, simple_return: 0.01, ann_sharpe: 1.5, long_n: 2, short_n: 2, synced_at: runAt });
  }
  const text = `{"id":0,"ok":true,"value":{"summaries":${JSON.stringify(summaries)},"detail":[${detail.join(',')}]}}`;
  // In one piece, as a fetched reply's text is (a text joined from parts is copied into one piece when
  // first read).
  text.indexOf('\u0000');
  ((window as any).__CORVANE_CANNED__ ??= {}).query_portfolio = text;
  return text.length / 1e6;
}

// The 组合持仓 tab with 500k bars (100 runs): from the click to the drawn tab, the reply's text read in
// the page by the bridge (aim at most 3 s), and the longest the page went without a frame (aim well
// under 100 ms: the reply is read in slices).
test('portfolio tab with 500k bars', async ({ page }) => {
  await page.goto('/trade/coin');
  await expect(page.locator('[data-ready="trade-coin"]')).toBeVisible();
  figures.portfolio_500k_reply_mb = await page.evaluate(cannedPortfolio, 100);
  const runs: number[] = [];
  const gaps: number[] = [];
  for (let i = 0; i < 3; i++) {
    await page.getByRole('tab', { name: '回测记录' }).click();
    await expect(page.locator('[data-ready="portfolio-coin"]')).toHaveCount(0);
    await page.evaluate(() => {
      const w = window as any;
      w.__gap = 0;
      let last = performance.now();
      const tick = () => {
        const now = performance.now();
        w.__gap = Math.max(w.__gap, now - last);
        last = now;
        w.__frames = requestAnimationFrame(tick);
      };
      w.__frames = requestAnimationFrame(tick);
    });
    const t0 = await page.evaluate(() => performance.now());
    await page.getByRole('tab', { name: '组合持仓' }).click();
    await page.locator('[data-ready="portfolio-coin"]').waitFor({ timeout: 60_000 });
    runs.push(await page.evaluate((start) => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now() - start))), t0));
    gaps.push(await page.evaluate(() => (cancelAnimationFrame((window as any).__frames), (window as any).__gap)));
  }
  runs.sort((a, b) => a - b);
  gaps.sort((a, b) => a - b);
  figures.portfolio_500k_ms = runs[1];
  figures.portfolio_500k_longest_frame_gap_ms = gaps[1];
  await expect(page.locator('[data-panel="portfolio"] svg polyline')).toHaveCount(2);
  figures.portfolio_500k_polyline_points = await page.evaluate(() =>
    Math.max(...[...document.querySelectorAll('[data-panel="portfolio"] svg polyline')].map((p) => (p.getAttribute('points') ?? '').split(' ').length)),
  );
  // The whole panel in view for its picture (what lies below the window is not drawn).
  await page.setViewportSize({ width: 1280, height: 1600 });
  await page.locator('[data-panel="portfolio"]').screenshot({ path: join(__dirname, '..', '..', '..', 'build', 'e2e-bench-portfolio-500k.png') });
});

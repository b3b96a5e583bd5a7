// After a sync from the fake signal service, every market's 信号 and 组合持仓 tabs and the dashboard show
// the synced values: the rendered cells hold values where the data has them ("—" only marks a missing
// one), the portfolio lists several runs with both curves, and the dashboard's cards carry the newest
// portfolio run, model signal and paper account with its curves. Times are shown in the page's zone
// (here one east of UTC, so that a UTC text shown as written would not pass) whatever form the data
// writes them in. Each view is kept as a picture in build/artifacts/e2e-*.png.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Locator, Page } from '@playwright/test';
import { call } from '../host';
import { ensureSynced } from '../synced';
import { expect, openTab, test, WORK_TIMEOUT } from '../fixtures';

const MODULES = ['coin', 'agu', 'futures', 'bond', 'cb'] as const;
const NAMES: Record<string, string> = { coin: '加密货币', agu: 'A股', futures: '期货', bond: '债券', cb: '可转债' };

// The page's zone, eight hours east of UTC and without summer time.
const ZONE = 'Asia/Shanghai';
const ZONE_HOURS = 8;
test.use({ timezoneId: ZONE });

// A date and time that the service writes in UTC without a zone, as the page shows it in its zone.
function inZone(utc: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(\.\d+)?$/.exec(utc);
  if (!m) throw new Error(`not a zone-less date and time: ${utc}`);
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) + ZONE_HOURS * 3_600_000;
  return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
}

const LOCAL_TIME = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;
// A basket: its size, then its first symbols, "等" when there are more.
const BASKET = /^\d+ 只：\S+(, \S+)*( 等)?$/;

const artifacts = resolve(process.env.CORVANE_BUILD_DIR ?? join(__dirname, '..', '..', '..', 'build'), 'artifacts');

async function keep(page: Page, name: string) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `e2e-${name}.png`), fullPage: true });
}

// The texts of the rendered body cells of a table (rows out of view are not rendered).
async function cells(table: Locator): Promise<string[]> {
  return (await table.locator('tbody tr:not(.spacer) td').allTextContents()).map((t) => t.trim());
}

// The number of points of each curve drawn in a chart.
async function curvePoints(chart: Locator): Promise<number[]> {
  const lines = await chart.locator('polyline').evaluateAll((ls) => ls.map((l) => l.getAttribute('points') ?? ''));
  return lines.map((p) => p.split(' ').filter(Boolean).length);
}

interface PortfolioView {
  summaries: { run_at: string }[];
}

interface ModelSignal {
  bar_time: string;
}

test.beforeAll(async () => {
  test.setTimeout(2 * WORK_TIMEOUT);
  await ensureSynced();
  // The mirror holds every market's portfolio and model signals.
  for (const module of MODULES) {
    await expect
      .poll(async () => (await call<PortfolioView>('query_portfolio', { module })).summaries.length, { timeout: WORK_TIMEOUT })
      .toBeGreaterThanOrEqual(2);
    await expect.poll(async () => (await call<unknown[]>('query_model_signals', { module })).length).toBeGreaterThan(0);
  }
  // Every market follows the model portfolio, so that the dashboard has paper accounts with curves.
  for (const module of MODULES) {
    await call('paper_set_follow', { module, kind: 'model', cacheKey: '*', enabled: true });
    await call('paper_refresh', { module });
  }
});

for (const module of MODULES) {
  test(`the 信号 tab of ${module} shows timing and model signals with their values`, async ({ page, problems }) => {
    await openTab(page, module, '信号', '[data-panel=signals]');
    await expect(page.locator(`[data-ready="signals-${module}"]`)).toBeVisible();
    const timing = page.getByRole('region', { name: '择时信号列表' });
    const model = page.getByRole('region', { name: '模型信号列表' });
    await expect(timing.locator('tbody tr[data-row]').first()).toBeVisible();
    await expect(model.locator('tbody tr[data-row]').first()).toBeVisible();
    // Every member of a synced signal has its value: exchange, interval, entry price, status, update time…
    const timingCells = await cells(timing);
    expect(timingCells.length).toBeGreaterThan(0);
    expect(timingCells.filter((c) => c === '—' || c === '')).toEqual([]);
    // …and each model signal its bar time, both baskets (count and symbols) and sync time.
    const modelCells = await cells(model);
    expect(modelCells.filter((c) => c === '—' || c === '')).toEqual([]);
    const newest = (await call<ModelSignal[]>('query_model_signals', { module }))[0];
    const first = model.locator('tbody tr[data-row]').first().locator('td');
    await expect(first.nth(0)).toHaveText(inZone(newest.bar_time));
    await expect(first.nth(0)).toHaveAttribute('title', new RegExp(`${ZONE}，UTC\\+08:00`));
    await expect(first.nth(1)).toHaveText(BASKET);
    await expect(first.nth(2)).toHaveText(BASKET);
    // Entry prices carry no padding zeros, and states are in words.
    const row = timing.locator('tbody tr[data-row]').first().locator('td');
    await expect(row.nth(7)).toHaveText(/^\d+(\.\d*[1-9])?$/);
    await expect(row.nth(8)).toHaveText(/^(持仓中|待触发|已平仓|已过期)$/);
    await expect(page.locator('.notice.error')).toHaveCount(0);
    expect(problems.list).toEqual([]);
    await keep(page, `signals-${module}`);
  });

  test(`the 组合持仓 tab of ${module} lists the runs with both curves`, async ({ page, problems }) => {
    await openTab(page, module, '组合持仓', '[data-panel=portfolio]');
    await expect(page.locator(`[data-ready="portfolio-${module}"]`)).toBeVisible();
    const runs = page.locator('[data-panel=portfolio] tr[data-run-at]');
    expect(await runs.count()).toBeGreaterThanOrEqual(2);
    const summaryTable = page.locator('[data-panel=portfolio] table', { has: runs.first() });
    expect((await cells(summaryTable)).filter((c) => c === '—' || c === '')).toEqual([]);
    const chart = page.getByRole('img', { name: '组合净值曲线' });
    const bars = page.getByRole('region', { name: '每期持仓' });
    // The newest run is shown first, then an older one when it is picked; each with both curves drawn
    // over all its bars, whatever form its bar times take.
    for (const index of [0, 1]) {
      const runAt = (await runs.nth(index).getAttribute('data-run-at'))!;
      await runs.nth(index).click();
      await expect(runs.nth(index)).toHaveAttribute('aria-selected', 'true');
      await expect(page.getByRole('heading', { name: `净值曲线（${inZone(runAt)}）` })).toBeVisible();
      const periods = Number(await runs.nth(index).locator('td').nth(1).textContent());
      expect(periods).toBeGreaterThanOrEqual(2);
      expect(await curvePoints(chart)).toEqual([periods, periods]);
      expect((await cells(bars)).filter((c) => c === '—' || c === '')).toEqual([]);
      // Every bar time in one form, the local time, whatever form the run's data writes it in.
      const barTimes = (await bars.locator('tbody tr[data-row] td:first-child').allTextContents()).map((t) => t.trim());
      expect(barTimes.length).toBeGreaterThan(0);
      expect(barTimes.filter((t) => !LOCAL_TIME.test(t))).toEqual([]);
      const baskets = await bars.locator('tbody tr[data-row] td:nth-child(2), tbody tr[data-row] td:nth-child(3)').allTextContents();
      expect(baskets.filter((t) => !BASKET.test(t.trim()))).toEqual([]);
      if (index === 1) {
        // The older run's bars, whose times are written in another form than the newest run's.
        await bars.scrollIntoViewIfNeeded();
        await keep(page, `portfolio-${module}-older`);
      }
    }
    await runs.first().click();
    await expect(page.locator('.notice.error')).toHaveCount(0);
    expect(problems.list).toEqual([]);
    await keep(page, `portfolio-${module}`);
  });
}

test('the dashboard shows every market with its portfolio, model signal, signals and paper curves', async ({
  page,
  problems,
}) => {
  await page.goto('/dashboard');
  await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
  for (const module of MODULES) {
    await test.step(module, async () => {
      const card = page.locator(`article.overview-module[data-module="${module}"]`);
      await expect(card).toBeVisible();
      // The figures and the lines: runs, newest portfolio run with its returns, the model signal's bar
      // and baskets, the newest signals and the paper account.
      const figures = (await card.locator('.stats b').allTextContents()).map((t) => t.trim());
      expect(figures.length).toBeGreaterThanOrEqual(12);
      expect(figures.filter((f) => f === '—' || f === '')).toEqual([]);
      const facts = (await card.locator('dl.facts dd').allTextContents()).map((t) => t.trim());
      expect(facts).toHaveLength(5);
      expect(facts.filter((f) => f === '—' || f.includes('—'))).toEqual([]);
      expect(facts[1]).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}（\d+ 期）$/);
      expect(facts[3]).toMatch(LOCAL_TIME);
      expect(facts[4]).toMatch(/^多 \d+ 只：.+空 \d+ 只：.+$/);
      expect(await cells(card.locator('table.grid'))).not.toContain('—');
      expect(await card.locator('table.grid tbody tr').count()).toBeGreaterThan(0);
      // Both paper curves are drawn.
      const chart = card.getByRole('img', { name: `${NAMES[module]}权益曲线` });
      const points = await curvePoints(chart);
      expect(points).toHaveLength(2);
      for (const n of points) expect(n).toBeGreaterThanOrEqual(2);
      await chart.scrollIntoViewIfNeeded();
      await keep(page, `dashboard-${module}`);
    });
  }
  await expect(page.locator('.notice.error')).toHaveCount(0);
  expect(problems.list).toEqual([]);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.locator('article.overview-module').first().scrollIntoViewIfNeeded();
  await keep(page, 'dashboard');
});

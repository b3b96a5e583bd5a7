// Following runs from where the user meets them, the trades of a run where the user looks, and the
// settings' look and page size applied to the whole page.
import { call } from '../host';
import { ensureSynced, withSettings } from '../synced';
import { expect, open, openTab, test, WORK_TIMEOUT } from '../fixtures';

interface FollowSet {
  timing_all: boolean;
  timing: string[];
}
const follows = () => call<FollowSet>('paper_get_follows', { module: 'coin' });

test.beforeAll(async () => {
  test.setTimeout(2 * WORK_TIMEOUT);
  await ensureSynced();
  await call('paper_follow_all', { module: 'coin', enabled: false });
});

test('follows a run from its row and lets it go on the paper page', async ({ page }) => {
  await openTab(page, 'coin', '回测记录', '[data-ready="runs-coin"]');
  const row = page.locator('tr[data-run-id]').nth(1);
  const key = (await row.getAttribute('data-run-id'))!;
  const name = (await row.locator('td.clip').textContent())!;
  await row.getByRole('button', { name: '☆ 跟随' }).click();
  await expect(row.getByRole('button', { name: '★ 已跟随' })).toHaveAttribute('aria-pressed', 'true');
  expect((await follows()).timing).toContain(key);
  // The switch did not open the run.
  await expect(page.locator('[data-ready^="trades-"]')).toHaveCount(0);

  await page.getByRole('tab', { name: '模拟盘' }).click();
  const followed = page.locator('ul.followed li', { hasText: name });
  await expect(followed).toBeVisible();
  await expect(followed.locator('span[title]')).toHaveAttribute('title', key);
  // Nothing asks for a typed key any more.
  await expect(page.getByRole('button', { name: '添加跟随' })).toHaveCount(0);
  await followed.getByRole('button', { name: '取消跟随' }).click();
  await expect(followed).toHaveCount(0);
  expect((await follows()).timing).not.toContain(key);
});

test('follows the run of a timing signal from the signals list', async ({ page }) => {
  const signals = await call<{ cache_key: string | null }[]>('query_timing_signals', { module: 'coin' });
  test.skip(!signals.some((s) => s.cache_key), 'the fake service gave no timing signals with a run');
  await openTab(page, 'coin', '信号', '[data-ready="signals-coin"]');
  const list = page.getByRole('region', { name: '择时信号列表' });
  const first = list.locator('tbody tr[data-row]').first();
  await first.getByRole('button', { name: '☆ 跟随' }).click();
  await expect(first.getByRole('button', { name: '★ 已跟随' })).toBeVisible();
  const key = signals.find((s) => s.cache_key)!.cache_key!;
  expect((await follows()).timing).toContain(key);
  await first.getByRole('button', { name: '★ 已跟随' }).click();
  await expect(first.getByRole('button', { name: '☆ 跟随' })).toBeVisible();
  expect((await follows()).timing).not.toContain(key);
});

test('the trades of a run open under its row in view, and another page starts at the top', async ({ page }) => {
  await withSettings({ page_size: 5 }, async () => {
    await openTab(page, 'coin', '回测记录', '[data-ready="runs-coin"]');
    // The list starts with the settings' page size.
    await expect(page.getByLabel('每页条数')).toHaveValue('5');
    const rows = page.locator('tr[data-run-id]');
    await expect(rows).toHaveCount(5);
    const last = rows.last();
    const key = await last.getAttribute('data-run-id');
    await last.click();
    const trades = page.locator(`[data-ready="trades-${key}"]`);
    await expect(trades).toBeInViewport();
    // Right under the chosen row.
    expect(await last.evaluate((r) => r.nextElementSibling?.querySelector('[data-ready^="trades-"]') !== null)).toBe(true);
    await page.getByRole('navigation', { name: '翻页', exact: true }).getByRole('button', { name: '下一页' }).click();
    await expect(page.getByText('第 2 /')).toBeVisible();
    await expect(page.locator('[data-panel="runs"] .card-head h2')).toBeInViewport();
    await expect(page.locator('[data-ready^="trades-"]')).toHaveCount(0);
  });
});

test('the font, size and colour of the settings apply to the whole page; the page does not scroll sideways', async ({ page }) => {
  await open(page, '/settings', 'settings');
  const content = page.locator('main.content');
  expect(await content.evaluate((m) => m.scrollWidth - m.clientWidth)).toBeLessThanOrEqual(0);
  const fonts = await call<string[]>('get_system_fonts');
  const family = fonts.find((f) => /DejaVu Sans$|Noto Sans$|WenQuanYi/.test(f)) ?? fonts[0];
  await withSettings({}, async () => {
    await page.locator('[data-field="font_size"] input').fill('30');
    await page.getByRole('button', { name: '保存设置' }).click();
    await expect(page.locator('[data-field="font_size"]').getByText('须为 12–24 的整数')).toBeVisible();
    await page.locator('[data-field="font_size"] input').fill('20');
    await page.locator('[data-field="font_color"] input').first().fill('#ffcc00');
    if (family) await page.locator('[data-field="font_family"] select').selectOption(family);
    await page.getByRole('button', { name: '保存设置' }).click();
    await expect(page.getByText('已保存', { exact: true })).toBeVisible();
    const look = () =>
      page.evaluate(() => {
        const body = getComputedStyle(document.body);
        const heading = getComputedStyle(document.querySelector('h1')!);
        return { size: body.fontSize, color: body.color, family: body.fontFamily, heading: parseFloat(heading.fontSize) };
      });
    const now = await look();
    expect([now.size, now.color]).toEqual(['20px', 'rgb(255, 204, 0)']);
    // Every other text size follows the chosen one (the heading is 22/14 of the text).
    expect(now.heading).toBeCloseTo((22 / 14) * 20, 0);
    // Also after a new start, on every page.
    await open(page, '/trade/coin', 'trade-coin');
    const after = await look();
    expect(after.size).toBe('20px');
    expect(after.color).toBe('rgb(255, 204, 0)');
    if (family) expect(after.family).toContain(family);
    expect(await content.evaluate((m) => m.scrollWidth - m.clientWidth)).toBeLessThanOrEqual(0);
  });
});

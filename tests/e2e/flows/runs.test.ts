// The backtest runs of a market and the trades of one run.
import { ensureSignedIn } from '../host';
import { expect, open, test } from '../fixtures';

test('lists the synced runs and opens the trades of one', async ({ page }) => {
  await ensureSignedIn();
  await open(page, '/trade/coin', 'trade-coin');
  test.fixme(
    (await page.locator('[data-ready="runs-coin"]').count()) === 0 &&
      (await page.locator('[data-panel="runs"] .missing').count()) > 0,
    'the runs panel is not built yet',
  );
  await page.getByRole('tab', { name: '回测记录' }).click();
  const root = page.locator('[data-ready="runs-coin"]');
  await expect(root).toBeVisible();
  const rows = root.locator('tr[data-run-id]');
  await expect(rows.first()).toBeVisible({ timeout: 40_000 });
  await rows.first().click();
  await expect(page.locator('[data-ready^="trades-"]')).toBeVisible();
});

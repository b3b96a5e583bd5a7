// The backtest runs of a market and the trades of one run.
import { ensureSynced } from '../synced';
import { expect, open, test, WORK_TIMEOUT } from '../fixtures';

test('lists the synced runs and opens the trades of one', async ({ page }) => {
  await ensureSynced();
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
  await expect(rows.first()).toBeVisible({ timeout: WORK_TIMEOUT });
  await rows.first().click();
  await expect(page.locator('[data-ready^="trades-"]')).toBeVisible();
});

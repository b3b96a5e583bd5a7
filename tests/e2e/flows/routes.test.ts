// Every route renders its page, reaches its ready mark and logs no error.
import { expect, test } from '../fixtures';
import { ROUTES } from '../routes';

test('every route renders without errors', async ({ page, problems }) => {
  for (const [path, mark] of ROUTES)
    await test.step(path, async () => {
      // Loaded anew, as a reload on the route does.
      await page.goto(path);
      await expect(page.locator(`[data-ready="${mark}"]`)).toBeVisible();
      await expect(page.locator('h1').first()).not.toBeEmpty();
      // A failure of the page's own commands shows as an error notice.
      await expect(page.locator('.notice.error')).toHaveCount(0);
      expect(problems.list).toEqual([]);
    });
});

test('the market tabs each settle without errors', async ({ page, problems }) => {
  await page.goto('/trade/cb');
  await expect(page.locator('[data-ready="trade-cb"]')).toBeVisible();
  for (const tab of await page.getByRole('tab').allTextContents()) {
    await page.getByRole('tab', { name: tab }).click();
    await expect(page.getByRole('tab', { name: tab })).toHaveAttribute('aria-selected', 'true');
    await expect(page.locator('.loading')).toHaveCount(0);
  }
  expect(problems.list).toEqual([]);
});

// The test fixture: every page gets the bridge over the page host and sends the host's token; what
// the page logs as an error (console.error, uncaught exceptions, failed requests) is collected.
import { test as base, expect, type Page } from '@playwright/test';
import { bridgeScript } from './bridge-shim';
import { hostInfo } from './host';

export interface PageProblems {
  list: string[];
}

export const test = base.extend<{ problems: PageProblems; locked: boolean }>({
  // The window is locked at every start of the program; flows begin in a run the user has already
  // unlocked, unless they test the lock (`test.use({ locked: true })`).
  locked: [false, { option: true }],
  baseURL: async ({}, use) => use(hostInfo().url),
  extraHTTPHeaders: async ({}, use) => use({ 'X-Corvane-Token': hostInfo().token }),
  problems: async ({ page }, use) => {
    const problems: PageProblems = { list: [] };
    page.on('console', (m) => {
      if (m.type() === 'error') problems.list.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.list.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => {
      // The event stream ends with the page, and leaving a page cancels the calls it still waits for:
      // neither is a fault.
      const error = r.failure()?.errorText ?? '';
      if (!r.url().includes('/events') && !error.includes('ERR_ABORTED'))
        problems.list.push(`request failed: ${r.url()} ${error}`);
    });
    await use(problems);
  },
  page: async ({ page, locked }, use) => {
    await page.addInitScript({ content: bridgeScript({ token: hostInfo().token }) });
    if (!locked) await page.addInitScript(() => sessionStorage.setItem('corvane.unlocked', '1'));
    await use(page);
  },
});

export { expect };
export { WORK_TIMEOUT } from './host';

// Opens a route and waits for its page's ready mark.
export async function open(page: Page, path: string, mark: string) {
  await page.goto(path);
  await expect(page.locator(`[data-ready="${mark}"]`)).toBeVisible();
}

// Opens a tab of a market page and waits for its panel's mark.
export async function openTab(page: Page, module: string, tab: string, loaded: string) {
  await open(page, `/trade/${module}`, `trade-${module}`);
  await page.getByRole('tab', { name: tab }).click();
  await expect(page.locator(`[data-ready="trade-${module}"] ${loaded}`)).toBeVisible();
}

// The main roads of the program through its pages, in the order a new user takes them: the frame,
// sign-in, the data sync, following signals with the paper account, a strategy combination, settings,
// the lock, the job scheduler, native errors and the update banner. The flows share one app data
// folder and run in this order; each waits for the pages' ready marks, never for a fixed time.
import { DEMO_EMAIL, DEMO_PASSWORD, call, emit, ensureSignedIn, eventAfter, lastEvent, recorded } from '../host';
import { expect, open, openTab, test, WORK_TIMEOUT } from '../fixtures';

test('the title bar drives the window and the navigation opens the pages', async ({ page, problems }) => {
  await page.goto('/');
  await expect(page).toHaveURL(/\/dashboard$/);
  await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
  await expect(page.locator('#app-name')).toHaveText('Corvane');
  await page.locator('#min').click();
  await page.locator('#max').click();
  await expect.poll(async () => (await recorded()).facility).toEqual(
    expect.arrayContaining(['main:minimize', 'main:toggle_maximize']),
  );
  await page.getByRole('navigation').getByRole('link', { name: '定时任务' }).click();
  await expect(page.locator('[data-ready="scheduler"]')).toBeVisible();
  expect(problems.list).toEqual([]);
});

test('signs in on the settings page', async ({ page }) => {
  await open(page, '/settings', 'settings');
  const account = page.locator('#account');
  // Missing fields are caught before any call.
  await account.getByRole('button', { name: '登录', exact: true }).click();
  await expect(account.getByText('请输入邮箱和密码')).toBeVisible();
  // A wrong password comes back from the service as the program's error.
  await account.getByLabel('邮箱').fill(DEMO_EMAIL);
  await account.getByLabel('密码').fill('not-the-password');
  await account.getByRole('button', { name: '登录', exact: true }).click();
  await expect(account.locator('.error, [role=alert]').first()).toBeVisible();
  await account.getByLabel('密码').fill(DEMO_PASSWORD);
  await account.getByRole('button', { name: '登录', exact: true }).click();
  await expect(account.getByText('已登录，开始同步')).toBeVisible();
  await expect(account.getByTestId('session-user')).toHaveText(DEMO_EMAIL);
  // The password field was emptied and nothing of it stays in page storage.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  expect(stored).not.toContain(DEMO_PASSWORD);
});

test('syncs the backtest data from the dashboard', async ({ page }) => {
  const before = await lastEvent();
  await ensureSignedIn();
  await open(page, '/dashboard', 'dashboard');
  await page.getByRole('button', { name: '立即同步' }).click();
  // The tables the sync filled, with their row counts.
  const rows = page.locator('#sync-status tbody tr');
  await expect(rows.first()).toBeVisible({ timeout: WORK_TIMEOUT });
  const counts = await page.locator('#sync-status tbody td.num').allTextContents();
  expect(counts.some((c) => Number(c.replace(/,/g, '')) > 0)).toBe(true);
  // The flows after this one read the whole mirror: the pass (the sign-in's, or the button's) has ended.
  expect((await eventAfter(before, ['backtest-sync-done', 'backtest-sync-error']))[0]).toBe('backtest-sync-done');
});

test('follows timing signals and refreshes the paper account', async ({ page }) => {
  await ensureSignedIn();
  await openTab(page, 'coin', '模拟盘', '[data-loaded=paper]');
  const all = page.getByLabel('跟随全部择时信号');
  // The box follows the program's answer, not the click itself.
  await all.click();
  await expect(all).toBeChecked();
  expect((await call<{ timing_all: boolean }>('paper_get_follows', { module: 'coin' })).timing_all).toBe(true);
  // Single runs are followed from their lists: no key is typed in here.
  await expect(page.locator('[data-loaded=paper] input:not([type=checkbox])')).toHaveCount(0);
  await page.getByRole('button', { name: '刷新', exact: true }).click();
  await expect(page.locator('.stats').getByText('权益', { exact: true })).toBeVisible({ timeout: WORK_TIMEOUT });
  await expect(page.locator('svg').first()).toBeVisible();
  // The followed state survives a reload.
  await page.reload();
  await page.getByRole('tab', { name: '模拟盘' }).click();
  await expect(page.getByLabel('跟随全部择时信号')).toBeChecked();
});

test('searches strategy combinations', async ({ page }) => {
  await ensureSignedIn();
  await openTab(page, 'coin', '策略组合', '[data-loaded=combo]');
  // A bad number is caught before the search.
  await page.getByLabel('最少策略数').fill('1');
  await page.getByRole('button', { name: '自动搜索' }).click();
  await expect(page.getByText('最少策略数须为不小于 2 的整数')).toBeVisible();
  await page.getByLabel('最少策略数').fill('2');
  // Nothing ticked: every strategy of the market is searched.
  await page.getByRole('button', { name: '自动搜索' }).click();
  const results = page.locator('.card', { has: page.getByRole('heading', { name: '搜索结果' }) });
  await expect(results.locator('table tbody tr').first()).toBeVisible({ timeout: WORK_TIMEOUT });
  await expect(page.getByRole('alert')).toHaveCount(0);
  // The search's answer is kept: the panel shows it again when opened anew.
  await page.reload();
  await page.getByRole('tab', { name: '策略组合' }).click();
  await expect(results.locator('table tbody tr').first()).toBeVisible();
  expect(await call('combo_auto_load', { module: 'coin' })).not.toBeNull();
});

test('settings are read back after saving', async ({ page }) => {
  await open(page, '/settings', 'settings');
  const size = page.locator('[data-field="font_size"] input');
  const rows = page.locator('[data-field="page_size"] input');
  await size.fill('15');
  await rows.fill('37');
  // A bad value is marked and nothing is saved.
  const port = page.locator('[data-field="api_port"] input');
  const goodPort = await port.inputValue();
  await port.fill('70000');
  await page.getByRole('button', { name: '保存设置' }).click();
  await expect(page.getByText('请先改正标出的字段')).toBeVisible();
  await port.fill(goodPort);
  await page.getByRole('button', { name: '保存设置' }).click();
  await expect(page.getByText('已保存', { exact: true })).toBeVisible();
  await page.reload();
  await expect(page.locator('[data-ready="settings"]')).toBeVisible();
  await expect(page.locator('[data-field="font_size"] input')).toHaveValue('15');
  await expect(page.locator('[data-field="page_size"] input')).toHaveValue('37');
  const s = await call<{ font_size: number; page_size: number; api_base_url: string }>('get_settings');
  expect([s.font_size, s.page_size]).toEqual([15, 37]);
  expect(s.api_base_url).toBe(process.env.CORVANE_E2E_SERVICE);
});

test('locks the window and unlocks it with the password', async ({ page }) => {
  await open(page, '/dashboard', 'dashboard');
  await page.locator('#lock').click();
  const lock = page.getByRole('dialog', { name: '已锁定' });
  await expect(lock).toBeVisible();
  await lock.getByRole('button', { name: '解锁' }).click();
  await expect(lock.getByText('请输入密码')).toBeVisible();
  await lock.getByLabel('锁屏密码').fill('000000');
  await lock.getByRole('button', { name: '解锁' }).click();
  await expect(lock.getByText('密码错误')).toBeVisible();
  // Until the user sets a password of their own, the program's initial code opens the lock.
  await lock.getByLabel('锁屏密码').fill(process.env.CORVANE_INITIAL_LOCK_CODE ?? '907381');
  await lock.getByRole('button', { name: '解锁' }).click();
  await expect(lock).toHaveCount(0);
  await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
});

test('shows the native error of a refused password change', async ({ page }) => {
  await open(page, '/settings', 'settings');
  const card = page.locator('.card', { has: page.getByRole('heading', { name: '锁屏密码' }) });
  await card.getByLabel('当前密码').fill('wrong');
  await card.getByLabel('新密码', { exact: true }).fill('next-password');
  await card.getByLabel('确认新密码').fill('next-password');
  await card.getByRole('button', { name: '修改密码' }).click();
  // A short Chinese sentence; the program's own text behind "详情".
  const alert = card.getByRole('alert');
  await expect(alert.locator('.error-text')).toHaveText('当前密码不正确');
  await expect(alert.getByText('Current password is incorrect', { exact: false })).toBeHidden();
  await card.getByText('详情').click();
  await expect(card.getByText('INVALID_PASSWORD: Current password is incorrect')).toBeVisible();
});

test('saves a job rule and reads it back; a rule the program refuses shows its error', async ({ page }) => {
  await open(page, '/scheduler', 'scheduler');
  const job = page.locator('.job').first();
  await expect(job).toBeVisible();
  const id = await job.getAttribute('data-job');
  const rule = job.getByLabel(`${id} 规则`);
  await rule.fill('every minute');
  await job.getByRole('button', { name: '保存' }).click();
  await expect(job.getByText('规则须有 5 或 6 个字段')).toBeVisible();
  await rule.fill('99 * * * *');
  await job.getByRole('button', { name: '保存' }).click();
  await expect(job.locator('[role=alert], .error').first()).toBeVisible();
  await rule.fill('15 3 * * *');
  await job.getByRole('button', { name: '保存' }).click();
  // The saved job comes back from the program (its card is drawn anew with it).
  const cron = /^(0 )?15 3 \* \* \*$/;
  await expect
    .poll(async () => (await call<{ id: string; cron: string }[]>('scheduler_get_jobs')).find((j) => j.id === id)?.cron)
    .toMatch(cron);
  await page.reload();
  await expect(page.locator('[data-ready="scheduler"]')).toBeVisible();
  await expect(page.locator(`[data-job="${id}"]`).getByLabel(`${id} 规则`)).toHaveValue(cron);
});

test('shows the update banner when an update is ready, its notes as text', async ({ page }) => {
  await open(page, '/dashboard', 'dashboard');
  await emit('update://ready', { version: '9.9.9', notes: '<img src=x onerror="window.__pwned=1">faster start' });
  const banner = page.locator('#update');
  await expect(banner.locator('strong')).toHaveText('新版本 9.9.9 已就绪');
  await expect(banner.locator('.notes')).toHaveText('<img src=x onerror="window.__pwned=1">faster start');
  expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
  // Installing asks first; declining calls nothing.
  page.once('dialog', (d) => d.dismiss());
  await banner.getByRole('button', { name: '安装并重启' }).click();
  await expect(banner).toBeVisible();
});

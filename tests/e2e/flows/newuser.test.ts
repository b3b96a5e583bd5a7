// What a new user meets besides the main roads: the lock at start and when the window comes back, the
// waits after wrong codes, quitting and restarting from the window, live orders with outcomes told as
// sentences, and notices that end when what they were about is over.
import { join, resolve } from 'node:path';
import type { ChildProcess } from 'node:child_process';
import { DEMO_EMAIL, DEMO_PASSWORD, call, emit, recorded, startProgram, stopProgram } from '../host';
import { expect, open, openTab, test, WORK_TIMEOUT } from '../fixtures';

const INITIAL_CODE = process.env.CORVANE_INITIAL_LOCK_CODE ?? '907381';

test.describe('a program that starts locked', () => {
  test.use({ locked: true });

  test('opens locked and unlocks with the code; showing the window again locks it', async ({ page, problems }) => {
    await page.goto('/dashboard');
    const lock = page.getByRole('dialog', { name: '已锁定' });
    await expect(lock).toBeVisible();
    await lock.getByLabel('锁屏密码').fill(INITIAL_CODE);
    await lock.getByRole('button', { name: '解锁' }).click();
    await expect(lock).toHaveCount(0);
    await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
    // A reload of the page is no new start.
    await page.reload();
    await expect(page.locator('[data-ready="dashboard"]')).toBeVisible();
    await expect(lock).toHaveCount(0);
    // The native side shows the hidden window again (tray, second launch).
    await emit('window-shown', null);
    await expect(lock).toBeVisible();
    await page.screenshot({ path: shot('lock-at-start') });
    expect(problems.list).toEqual([]);
  });

  test('clears the field after a wrong code and makes the next try wait, also after a reload', async ({ page }) => {
    await page.goto('/dashboard');
    const lock = page.getByRole('dialog', { name: '已锁定' });
    const field = lock.getByLabel('锁屏密码');
    for (let i = 0; i < 3; i++) {
      await field.fill('000000');
      await lock.getByRole('button', { name: '解锁' }).click();
      await expect(field).toHaveValue('');
    }
    await expect(lock.getByTestId('lock-wait')).toHaveText(/^密码错误。请在 \d+ 秒 后再试$/);
    await expect(field).toBeDisabled();
    await page.screenshot({ path: shot('lock-wait') });
    await page.reload();
    await expect(lock.getByTestId('lock-wait')).toHaveText(/^请在 \d+ 秒 后再试$/);
    await expect(lock.getByRole('button', { name: '解锁' })).toBeDisabled();
  });
});

test('quits and restarts from the title bar menu', async ({ page }) => {
  await open(page, '/dashboard', 'dashboard');
  await page.getByTitle('菜单').click();
  await expect(page.getByRole('menu')).toBeVisible();
  await page.screenshot({ path: shot('title-menu') });
  await page.getByRole('menuitem', { name: '退出程序' }).click();
  await page.getByTitle('菜单').click();
  await page.getByRole('menuitem', { name: '重新启动' }).click();
  await expect.poll(async () => (await recorded()).facility).toEqual(expect.arrayContaining(['app:quit', 'app:restart']));
});

test('ends the signed-out notice once the user signs in again', async ({ page }) => {
  // The service ended the session: signed out, as the program is after such a notice.
  await call('auth_logout');
  await open(page, '/dashboard', 'dashboard');
  await emit('auth-kicked', 'SESSION_KICKED');
  const notice = page.getByText(/^登录已失效，请重新登录/);
  await expect(notice).toBeVisible();
  const account = page.locator('#account');
  await account.getByLabel('邮箱').fill(DEMO_EMAIL);
  await account.getByLabel('密码').fill(DEMO_PASSWORD);
  await account.getByRole('button', { name: '登录', exact: true }).click();
  await expect(account.getByText('已登录，开始同步')).toBeVisible();
  await expect(notice).toHaveCount(0);
});

test('after a restore offers to start the program again, asking once with one way back', async ({ page }) => {
  // A local backup of the current data, made through the program's own commands.
  const config = await call<Record<string, Record<string, unknown>>>('get_backup_config');
  const dir = join(process.env.CORVANE_E2E_ROOT!, 'backups');
  await call('save_backup_config', { config: { ...config, local: { ...config.local, enabled: true, backup_dir: dir } } });
  const made = await call<{ filename: string }>('create_local_backup', { password: 'backup-pw' });
  await open(page, '/settings', 'settings');
  const table = page.getByRole('table', { name: '本地备份' });
  const row = table.locator('tr', { hasText: made.filename });
  await row.getByRole('button', { name: '恢复…' }).click();
  await row.getByLabel('恢复密码').fill('backup-pw');
  await row.getByRole('button', { name: '开始恢复' }).click();
  await expect(row.getByText(`用 ${made.filename} 覆盖当前数据？此操作无法撤销。`)).toBeVisible();
  await expect(page.getByRole('button', { name: '取消' })).toHaveCount(1);
  await row.screenshot({ path: shot('restore-ask') });
  await row.getByRole('button', { name: '确认恢复' }).click();
  const done = page.getByText('已恢复。请重新启动程序以载入恢复的数据。');
  await expect(done).toBeVisible({ timeout: WORK_TIMEOUT });
  await done.screenshot({ path: shot('restore-done') });
  await page.getByRole('button', { name: '立即重新启动' }).click();
  await expect.poll(async () => (await recorded()).facility.filter((f) => f === 'app:restart').length).toBeGreaterThan(1);
});

test.describe('live orders', () => {
  let server: ChildProcess | undefined;
  let list = '';
  test.beforeAll(async () => {
    const build = resolve(process.env.CORVANE_BUILD_DIR ?? join(__dirname, '..', '..', '..', 'build'));
    const started = await startProgram(join(build, 'fake-order-server'), ['--orders', '6', '--seconds', '600'], process.env, 1);
    server = started.child;
    list = started.lines[0];
  });
  test.afterAll(async () => {
    await stopProgram(server);
    await useOrderServer('');
  });

  async function useOrderServer(url: string) {
    const settings = await call<Record<string, Record<string, unknown>>>('get_settings');
    await call('save_settings', { settings: { ...settings, coin_settings: { ...settings.coin_settings, order_server_url: url } } });
  }

  test('closes one order and all of a user in a direction, told as sentences', async ({ page, problems }) => {
    await useOrderServer(list);
    await openTab(page, 'coin', '实盘订单', '[data-ready="orders-coin"]');
    const table = page.locator('table.order-table');
    await expect(table).toBeVisible();
    // Every column has its heading, and the close button is the first thing of a row.
    for (const th of await table.locator('thead th').allTextContents()) expect(th.trim()).not.toBe('');
    await page.screenshot({ path: shot('orders') });
    // The first open order's row, held by its place (its button turns into the question).
    const rows = table.locator('tbody tr');
    let at = 0;
    while ((await rows.nth(at).getByRole('button', { name: '平仓' }).count()) === 0) at++;
    const open = rows.nth(at);
    const id = (await open.getAttribute('data-order-id'))!;
    await open.getByRole('button', { name: '平仓' }).click();
    await expect(open.getByText(`平仓 #${id}？`)).toBeInViewport();
    await table.screenshot({ path: shot('close-ask') });
    await open.getByRole('button', { name: '确认' }).click();
    await expect(page.getByText(new RegExp(`^已平仓 #${id}`))).toBeVisible();

    // Close-all asks for user and direction only.
    const card = page.locator('.card', { has: page.getByRole('heading', { name: '全部平仓' }) });
    await expect(card.getByLabel('交易所')).toHaveCount(0);
    await expect(card.getByText('在所有交易所中')).toBeVisible();
    await card.getByLabel('用户').fill('alice');
    await card.getByLabel('方向').fill('long');
    await card.getByRole('button', { name: '全部平仓' }).click();
    await expect(card.getByText('确认平掉用户 alice 在所有交易所的方向为“long”的订单？')).toBeVisible();
    await card.screenshot({ path: shot('close-all-ask') });
    await card.getByRole('button', { name: '确认' }).click();
    await expect(card.getByText(/^已全部平仓/)).toBeVisible();
    await card.screenshot({ path: shot('close-all-done') });
    await expect(card.getByText('{"closed"', { exact: false })).toBeHidden();
    expect(problems.list).toEqual([]);
  });

  test('keeps the open form when the tab changes', async ({ page }) => {
    await useOrderServer(list);
    await openTab(page, 'coin', '实盘订单', '[data-ready="orders-coin"]');
    await page.getByLabel('订单内容').fill('{"inst_id":"BTC-USDT-SWAP"}');
    await page.getByRole('tab', { name: '信号' }).click();
    await page.getByRole('tab', { name: '实盘订单' }).click();
    await expect(page.getByLabel('订单内容')).toHaveValue('{"inst_id":"BTC-USDT-SWAP"}');
  });

  test('says the server cannot be reached and that a failed close-all leaves the outcome open', async ({ page }) => {
    // Nothing listens on the stopped server's port.
    const gone = list;
    await stopProgram(server);
    server = undefined;
    await useOrderServer(gone);
    await openTab(page, 'coin', '实盘订单', '[data-ready="orders-coin"]');
    await expect(page.getByText('无法连接下单服务').first()).toBeVisible();
    const card = page.locator('.card', { has: page.getByRole('heading', { name: '全部平仓' }) });
    await card.getByRole('button', { name: '全部平仓' }).click();
    await card.getByRole('button', { name: '确认' }).click();
    await expect(card.getByText('无法连接下单服务')).toBeVisible();
    const unknown = card.getByTestId('close-all-unknown');
    await expect(unknown).toContainText('结果未知');
    await card.screenshot({ path: shot('orders-unreachable') });
    await unknown.getByRole('button', { name: '刷新订单列表' }).click();
    // The list reloads: its loading line shows, or the error again; both may show at once while the
    // close-all card keeps its own error.
    await expect(page.getByTestId('orders-loading').or(page.getByText('无法连接下单服务')).first()).toBeVisible();
  });
});

function shot(name: string) {
  return join(process.env.CORVANE_E2E_OUTPUT ?? join(__dirname, '..', '..', '..', 'build', 'e2e-results'), `newuser-${name}.png`);
}

// The updater from the settings page. A build without a release key says so when asked. With a key
// (a test key made here) and build/fake-update-feed, a check finds the newer release, the download is
// verified, the banner offers it, and installing starts the installer and ends the program.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { ChildProcess } from 'node:child_process';
import { test, expect, open } from '../fixtures';
import { privateEnv, startProgram, stopProgram } from '../host';

const build = resolve(process.env.CORVANE_BUILD_DIR ?? join(__dirname, '..', '..', '..', 'build'));
const minisign = '/usr/bin/minisign';

test('a build without a release key says updates are not configured', async ({ page }) => {
  await open(page, '/settings', 'settings');
  const card = page.locator('#update-check');
  await card.getByRole('button', { name: '检查更新' }).click();
  await expect(card).toContainText('此版本未配置更新来源，无法检查新版本');
  await expect(card).not.toContainText('已是最新版本');
  await expect(page.locator('#update')).toHaveCount(0);
});

test.describe('with a release key and a feed', () => {
  let root = '';
  let feed: ChildProcess | undefined;
  let host: ChildProcess | undefined;
  const saved = { url: process.env.CORVANE_E2E_URL, token: process.env.CORVANE_E2E_TOKEN };

  test.beforeAll(async () => {
    test.skip(!existsSync(minisign), 'minisign is not installed (scripts/setup installs it)');
    root = mkdtempSync(join(tmpdir(), 'corvane-e2e-update-'));
    const env = privateEnv(root);

    // A stand-in installer that records how it was started, signed with a key made for this run.
    const installer = join(root, 'corvane-9.9.9-linux-x86_64.run');
    writeFileSync(installer, `#!/bin/sh\necho "$@" > '${join(root, 'installed')}'\n`);
    chmodSync(installer, 0o755);
    execFileSync(minisign, ['-G', '-W', '-p', join(root, 'key.pub'), '-s', join(root, 'key.sec')], { stdio: 'ignore' });
    execFileSync(minisign, ['-S', '-s', join(root, 'key.sec'), '-m', installer], { stdio: 'ignore' });

    const started = await startProgram(
      join(build, 'fake-update-feed'),
      ['--installer', installer, '--signature', `${installer}.minisig`, '--version', '9.9.9', '--notes', '修复若干问题', '--seconds', '300'],
      env,
      1,
    );
    feed = started.child;
    const hostEnv = {
      ...env,
      CORVANE_UPDATE_ENDPOINT: `${started.lines[0]}/latest.json`,
      CORVANE_UPDATE_PUBKEY: readFileSync(join(root, 'key.pub')).toString('base64'),
    };
    const second = await startProgram(join(build, 'page-host'), ['--seconds', '300'], hostEnv, 2);
    host = second.child;
    // The pages of this group talk to this host.
    process.env.CORVANE_E2E_URL = second.lines[0];
    process.env.CORVANE_E2E_TOKEN = second.lines[1];
  });

  test.afterAll(async () => {
    process.env.CORVANE_E2E_URL = saved.url;
    process.env.CORVANE_E2E_TOKEN = saved.token;
    await stopProgram(host);
    await stopProgram(feed);
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('check, download, banner, install', async ({ page }) => {
    await open(page, '/settings', 'settings');
    const card = page.locator('#update-check');
    await card.getByRole('button', { name: '检查更新' }).click();
    await expect(card).toContainText('发现新版本 9.9.9');
    // "update://ready" once the installer is downloaded and its signature checked.
    const banner = page.locator('#update');
    await expect(banner).toContainText('新版本 9.9.9 已就绪');
    await expect(banner).toContainText('修复若干问题');
    await banner.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(build, 'artifacts', 'e2e-update-banner.png') });

    const ended = new Promise<number | null>((r) => host!.once('exit', (code) => r(code)));
    await banner.getByRole('button', { name: '安装并重启' }).click();
    await banner.getByRole('button', { name: '确认' }).click();
    // The installer runs in passive mode, told to wait for the program, which then ends.
    await expect.poll(() => existsSync(join(root, 'installed'))).toBe(true);
    expect(readFileSync(join(root, 'installed'), 'utf8')).toMatch(/--passive --wait-pid \d+/);
    expect(await ended).toBe(0);
  });
});

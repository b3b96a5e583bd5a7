// Starts build/fake-signal-service (seeded) and build/page-host with private HOME and XDG folders, points
// the program's settings at the fake service, and hands the host's URL and token to the workers. The
// function it returns stops both and removes the folders.
import { mkdirSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { FullConfig } from '@playwright/test';
import { call, startProgram, stopProgram } from './host';

export default async function globalSetup(_config: FullConfig) {
  const build = resolve(process.env.CORVANE_BUILD_DIR ?? join(__dirname, '..', '..', 'build'));
  for (const name of ['page-host', 'fake-signal-service'])
    if (!existsSync(join(build, name))) throw new Error(`${join(build, name)} is missing: build it first`);

  const root = mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
  const env: NodeJS.ProcessEnv = { ...process.env, CORVANE_LOOPBACK_ONLY: '1' };
  for (const [name, dir] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'run'],
  ]) {
    env[name] = join(root, dir);
    mkdirSync(env[name]!, { recursive: true, mode: 0o700 });
  }
  // Nothing reaches the user's desktop session or keyring.
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  const service = await startProgram(
    join(build, 'fake-signal-service'),
    ['--seed', '7', '--runs', '12', '--trades', '12', '--signals', '30', '--bars', '30', '--seconds', '900'],
    env,
    1,
  );
  let host;
  try {
    host = await startProgram(join(build, 'page-host'), ['--seconds', '900'], env, 2);
  } catch (e) {
    await stopProgram(service.child);
    throw e;
  }
  const [url, token] = host.lines;
  process.env.CORVANE_E2E_URL = url;
  process.env.CORVANE_E2E_TOKEN = token;
  process.env.CORVANE_E2E_SERVICE = service.lines[0];
  process.env.CORVANE_E2E_ROOT = root;

  // The settings point at the fake service, saved through the real command as the settings page does.
  const settings = await call<Record<string, unknown>>('get_settings');
  await call('save_settings', { settings: { ...settings, api_base_url: service.lines[0] } });

  return async () => {
    await stopProgram(host.child);
    await stopProgram(service.child);
    rmSync(root, { recursive: true, force: true });
  };
}

// Starts build/fake-signal-service (seeded; enough runs of two strategies per market for the automatic
// combination follow to recommend some) and build/page-host with private HOME and XDG folders, points
// the program's settings at the fake service, and hands the host's URL and token to the workers. The
// function it returns stops both and removes the folders.
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { FullConfig } from '@playwright/test';
import { call, privateEnv, startProgram, stopProgram } from './host';

export default async function globalSetup(_config: FullConfig) {
  const build = resolve(process.env.CORVANE_BUILD_DIR ?? join(__dirname, '..', '..', 'build'));
  for (const name of ['page-host', 'fake-signal-service'])
    if (!existsSync(join(build, name))) throw new Error(`${join(build, name)} is missing: build it first`);

  const root = mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
  const env = privateEnv(root);

  const service = await startProgram(
    join(build, 'fake-signal-service'),
    ['--seed', '7', '--runs', '50', '--trades', '20', '--signals', '150', '--bars', '30', '--seconds', '900'],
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

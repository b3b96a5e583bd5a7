// End-to-end tests of the embedded front end: Debian's chromium (never a downloaded browser) against
// build/page-host, which serves the embedded pages and runs the program's real command bridge, and
// build/fake-signal-service. Run by ctest (label frontend) through run.sh, or by hand:
//   cd tests/e2e && CORVANE_BUILD_DIR=../../build npx playwright test
import { defineConfig } from '@playwright/test';

export default defineConfig({
  testDir: './flows',
  testMatch: /.*\.test\.ts$/,
  globalSetup: './global-setup.ts',
  // One page host and one app data folder for the whole run: the flows run one after another. (ctest runs
  // each flow file as a run of its own.)
  workers: 1,
  fullyParallel: false,
  // The limits only catch a hang: a two-core machine at a quarter of its speed beside other work takes
  // a minute for a heavy test and half a minute for the page to show what one step awaits. Waits on
  // the program's own longer work (a sync, a search, a restore) take WORK_TIMEOUT (fixtures.ts).
  timeout: 240_000,
  expect: { timeout: 60_000 },
  reporter: process.env.CI || process.env.CTEST ? [['line']] : [['list']],
  outputDir: process.env.CORVANE_E2E_OUTPUT ?? '../../build/e2e-results',
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'zh-CN',
    launchOptions: {
      executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu'],
    },
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
  },
});

// Front-end benchmarks (not run by ctest): cd tests/e2e && npx playwright test -c bench/bench.config.ts
// The figures are printed and written to build/e2e-bench.json.
import base from '../playwright.config';
import { defineConfig } from '@playwright/test';

export default defineConfig({
  ...base,
  testDir: '.',
  testMatch: /.*\.bench\.ts$/,
  globalSetup: '../global-setup.ts',
  timeout: 300_000,
});

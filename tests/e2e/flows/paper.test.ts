// The paper account settles from the synced trades: a timing signal followed from the signals list,
// the combinations that the automatic combination follow recommends and the model portfolio each close
// paper orders at a refresh. Every closed order carries its trade's result, whose sign agrees with the
// order's direction (-1 long, 1 short) and prices and with its exit reason, and the account draws its
// equity curve through them.
import { call } from '../host';
import { ensureSynced } from '../synced';
import { expect, openTab, test } from '../fixtures';

const MODULE = 'futures';

interface Order {
  id: number;
  source: string;
  strategy_name: string | null;
  direction: number | null;
  entry_ts: number | null;
  entry_price: number | null;
  exit_price: number | null;
  pnl_pct: number | null;
  exit_reason: string | null;
}
interface Account {
  summary: { equity: number; total_return_pct: number };
  closed: Order[];
  equity_curves: { simple: { ts: number; equity: number }[] };
}
interface Signal {
  cache_key: string | null;
  entry_ts: number | null;
  status: string | null;
}
interface Trade {
  entry_ts: number;
  direction: number;
  pnl_pct: number;
  exit_reason: string;
}
interface Follows {
  timing: string[];
  combo: { board: string; strategies: string[][] }[];
}

const pct = (fraction: number) => `${(fraction * 100).toFixed(2)}%`;

test.beforeAll(async () => {
  test.setTimeout(120_000);
  await ensureSynced();
  // A sign-in's own pass may still be mirroring the trades; the combinations need all of them.
  await expect
    .poll(async () => (await call<{ full_sync_done: boolean }>('combo_coverage', { module: MODULE })).full_sync_done, {
      timeout: 60_000,
    })
    .toBe(true);
  // Signals followed one by one, so that the followed combinations' signals are theirs.
  await call('paper_follow_all', { module: MODULE, enabled: false });
});

test('a followed timing signal, the recommended combinations and the model close paper orders and draw the curve', async ({
  page,
  problems,
}) => {
  // A signal whose trade has closed, followed from the signals list.
  const signals = await call<Signal[]>('query_timing_signals', { module: MODULE });
  await openTab(page, MODULE, '信号', `[data-ready="signals-${MODULE}"]`);
  const row = page.getByRole('region', { name: '择时信号列表' }).locator('tbody tr[data-row]', { hasText: '已平仓' }).first();
  await row.getByRole('button', { name: '☆ 跟随' }).click();
  await expect(row.getByRole('button', { name: '★ 已跟随' })).toBeVisible();
  const followed = (await call<Follows>('paper_get_follows', { module: MODULE })).timing;
  const key = signals.find((s) => s.status === 'closed' && s.cache_key && followed.includes(s.cache_key))!.cache_key!;

  // The automatic combination follow recommends combinations of the market, and the account follows
  // them; the model portfolio is followed on the paper tab.
  const job = await call<{ status: string }>('scheduler_run_now', { id: 'combo_auto_follow' });
  expect(job.status).toBe('success');
  const combos = (await call<Follows>('paper_get_follows', { module: MODULE })).combo;
  expect(combos.find((c) => c.board === 'auto')?.strategies.length ?? 0).toBeGreaterThan(0);
  await page.getByRole('tab', { name: '模拟盘' }).click();
  const panel = page.locator('[data-loaded=paper]');
  await expect(panel).toBeVisible();
  await expect(panel.locator('li', { has: page.locator('.badge', { hasText: '自动推荐' }) })).toBeVisible();
  // The box follows the program's answer, not the click itself.
  const model = panel.getByLabel('跟随模型信号');
  if (!(await model.isChecked())) await model.click();
  await expect(model).toBeChecked();

  await panel.getByRole('button', { name: '刷新' }).click();
  const closedRows = panel.locator('table', { has: page.getByRole('columnheader', { name: '平仓时间' }) }).locator('tbody tr');
  for (const source of ['择时', '组合', '模型'])
    await expect(closedRows.filter({ has: page.locator('td:first-child', { hasText: source }) }).first()).toBeVisible();

  const account = await call<Account>('paper_snapshot', { module: MODULE });
  for (const source of ['timing', 'combo', 'model'])
    expect(account.closed.filter((o) => o.source === source).length, source).toBeGreaterThan(0);
  // Each settled order's result agrees with its direction and prices, and with its exit reason.
  for (const o of account.closed.filter((c) => c.source !== 'model')) {
    const what = JSON.stringify(o);
    expect(o.pnl_pct, what).not.toBeNull();
    if (Math.abs(o.pnl_pct!) >= 0.001) expect((o.exit_price! - o.entry_price!) * -o.direction! * o.pnl_pct!, what).toBeGreaterThan(0);
    if (o.exit_reason === 'tp') expect(o.pnl_pct!, what).toBeGreaterThan(0);
    if (o.exit_reason === 'sl') expect(o.pnl_pct!, what).toBeLessThan(0);
    expect(o.exit_reason, what).not.toBe('endOfData');
  }
  // The timing orders carry their run's trades.
  const trades = (await call<{ rows: Trade[] }>('query_run_trades', { module: MODULE, cacheKey: key, limit: 1000 })).rows;
  const timing = account.closed.filter((o) => o.source === 'timing');
  for (const o of timing) {
    const trade = trades.find((t) => t.entry_ts === o.entry_ts)!;
    expect(trade, JSON.stringify(o)).toBeDefined();
    expect([o.pnl_pct, o.direction, o.exit_reason]).toEqual([trade.pnl_pct, trade.direction, trade.exit_reason]);
  }
  // The page shows each timing order's result with its sign.
  const shown = closedRows.filter({ has: page.locator('td:first-child', { hasText: '择时' }) });
  await expect(shown).toHaveCount(timing.length);
  const results = (await shown.locator('td:nth-child(6)').allTextContents()).map((t) => t.trim()).sort();
  expect(results).toEqual(timing.map((o) => pct(o.pnl_pct!)).sort());

  // The simple curve ends at the account's equity, 10000 plus 10000 times every closed result.
  const curve = account.equity_curves.simple;
  expect(curve.length).toBeGreaterThanOrEqual(2);
  const sum = account.closed.reduce((s, o) => s + (o.pnl_pct ?? 0), 0);
  expect(curve[curve.length - 1].equity).toBeCloseTo(10000 + 10000 * sum, 6);
  expect(Math.sign(account.summary.total_return_pct)).toBe(Math.sign(sum));
  await expect(panel.locator('.stats div', { hasText: /^收益率/ }).locator('b')).toHaveText(pct(account.summary.total_return_pct));
  const lines = await panel.locator('svg[role=img] polyline').evaluateAll((ls) =>
    ls.map((l) => (l.getAttribute('points') ?? '').split(' ').filter(Boolean).length),
  );
  expect(lines).toHaveLength(2);
  for (const n of lines) expect(n).toBeGreaterThanOrEqual(2);

  await expect(page.locator('.notice.error')).toHaveCount(0);
  expect(problems.list).toEqual([]);
  await call('paper_set_follow', { module: MODULE, kind: 'timing', cacheKey: key, enabled: false });
});

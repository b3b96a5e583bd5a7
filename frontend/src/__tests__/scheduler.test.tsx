import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { jobMessage, runStatusText } from '../jobs';
import { mockBridge } from '../test/bridge';
import { cronProblem } from '../validate';
import { renderApp } from './render';

const job = {
  id: 'combo_auto_follow', name: '组合自动跟随', description: '写入推荐组合', cron: '0 0 */4 * * *', enabled: true,
  last_run_at: null, last_status: null, last_message: null, last_run_duration_ms: null, next_run_at: 1700000000000, updated_at: 1,
};

describe('scheduler', () => {
  it.each([
    ['0 0 */4 * * *', null],
    ['0 */2 * * *', null],
    ['0 0 3 ? * MON-FRI', null],
    ['* * *', '规则须有 5 或 6 个字段'],
    ['0 0 3 * * * *', '规则须有 5 或 6 个字段'],
    ['0 0 3 * * ;rm', '规则含有无效字符'],
  ])('checks the rule %s', (cron, problem) => {
    expect(cronProblem(cron)).toBe(problem);
  });

  it('saves a rule, runs a job and reloads when a run ends', async () => {
    let jobs = [job];
    const b = mockBridge({
      get_settings: {},
      get_pending_update: null,
      scheduler_get_jobs: () => jobs,
      scheduler_save_job: ({ cron, enabled }: Record<string, unknown>) => {
        if (cron === '0 99 * * *') throw { code: 'INVALID_INPUT', message: '无效的规则' };
        jobs = [{ ...job, cron: `0 ${cron}`, enabled: enabled as boolean, updated_at: 2 }];
        return jobs[0];
      },
      scheduler_run_now: { job_id: job.id, status: 'success', message: '写入 2 个组合', started_at: 1, duration_ms: 5 },
    });
    renderApp('/scheduler');
    const rule = (await screen.findByLabelText('combo_auto_follow 规则')) as HTMLInputElement;
    fireEvent.change(rule, { target: { value: '0 99 * * *' } });
    fireEvent.click(screen.getByText('保存'));
    expect(await screen.findByText('无效的规则')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('combo_auto_follow 规则'), { target: { value: '*/5 * * * *' } });
    fireEvent.click(screen.getByLabelText('启用'));
    fireEvent.click(screen.getByText('保存'));
    await waitFor(() => expect(screen.getByText('已停用')).toBeTruthy());
    expect((screen.getByLabelText('combo_auto_follow 规则') as HTMLInputElement).value).toBe('0 */5 * * * *');
    // The job read back (a newer row) keeps the card, and its confirmation with it.
    expect(screen.getByText('已保存')).toBeTruthy();
    fireEvent.click(screen.getByText('立即运行'));
    expect(await screen.findByText('成功：写入 2 个组合')).toBeTruthy();
    const before = b.calls('scheduler_get_jobs').length;
    act(() => b.emit('scheduler-job-done', { job_id: job.id, status: 'error', message: '没有推荐', started_at: 1, duration_ms: 3 }));
    // The job by its name, not its id.
    expect(screen.getByText('最近完成 组合自动跟随：失败，没有推荐')).toBeTruthy();
    await waitFor(() => expect(b.calls('scheduler_get_jobs').length).toBe(before + 1));
  });
});

// A run's result message as the page shows it, from the record stored in scheduler.db (older records
// pointed at a log) or from the run itself, whose alerts come as a list.
describe('job messages in users words', () => {
  const NOT_SYNCED = '本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）';
  const NOT_SYNCED_SHOWN = '本机数据尚未完成一轮完整同步，本次未清理持仓（以免误删）';
  it.each<[string, string | null, string[] | undefined, string, string[]]>([
    ['an older clean-up record that pointed at a log', '完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条（详见日志）', undefined,
      '删除失效持仓 0 条、超时平仓记录 1 条；告警 1 条', []],
    ['a clean-up record with its alert', `完成：删除僵尸开仓 0 条、历史 timeout 记录 4 条；告警 1 条：${NOT_SYNCED}`, undefined,
      '删除失效持仓 0 条、超时平仓记录 4 条；告警 1 条', [NOT_SYNCED_SHOWN]],
    ['a clean-up record with two failed markets', '完成：删除僵尸开仓 8 条、历史 timeout 记录 4 条；告警 2 条：agu: disk I/O error；bond: database is locked', undefined,
      '删除失效持仓 8 条、超时平仓记录 4 条；告警 2 条', ['A股：disk I/O error', '债券：database is locked']],
    ['a clean-up record that could not open the mirror', '完成：删除僵尸开仓 0 条、历史 timeout 记录 2 条；告警 1 条：无法打开本地镜像库：unable to open database file', undefined,
      '删除失效持仓 0 条、超时平仓记录 2 条；告警 1 条', ['无法打开本机数据：unable to open database file']],
    ['a run that carries its alerts', '完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条（详见日志）', [NOT_SYNCED],
      '删除失效持仓 0 条、超时平仓记录 1 条；告警 1 条', [NOT_SYNCED_SHOWN]],
    ['a combo run before the full sync', '完成：跟随 0 组（coin：详单未全量同步，跳过；cb：详单未全量同步，跳过）', undefined,
      '跟随 0 组（加密货币：成交明细尚未完整同步，跳过；可转债：成交明细尚未完整同步，跳过）', []],
    ['a combo run with every way a market ends',
      '完成：跟随 3 组（coin：策略池不足，跳过；agu：跟随 3 组；futures：自动模拟失败 没有组合；bond：无满足条件的推荐组合，保留原跟随；cb：写入跟随失败 database is locked）；失败 2 项',
      undefined,
      '跟随 3 组（加密货币：回测 20 次以上的策略不足 2 个，跳过；A股：跟随 3 组；期货：自动搜索失败：没有组合；债券：没有符合条件的推荐组合，保留原来的跟随；可转债：写入模拟盘跟随失败：database is locked）；失败 2 项',
      []],
    ['a failed run', 'SQLITE_ERROR: no such table: future_runs', undefined, 'SQLITE_ERROR: no such table: future_runs', []],
    ['a combo run whose result could not be stored', '完成：跟随 2 组（agu：跟随 2 组）', ['本次运行结果未能保存：SQLITE_ERROR: attempt to write a readonly database'],
      '跟随 2 组（A股：跟随 2 组）', ['本次运行结果未能保存：SQLITE_ERROR: attempt to write a readonly database']],
    ['no run yet', null, undefined, '', []],
  ])('%s', (_what, message, alerts, text, shown) => {
    expect(jobMessage(message, alerts)).toEqual({ text, alerts: shown });
  });

  // The job table keeps "success" or "error"; a success whose work was all passed over reads as skipped.
  it.each<[string, string | null, string | null, string]>([
    ['a clean-up that left the positions alone', 'success', `完成：删除僵尸开仓 0 条、历史 timeout 记录 4 条；告警 1 条：${NOT_SYNCED}`, '跳过'],
    ['an older clean-up record that left them alone', 'success', '完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条（详见日志）', '成功'],
    ['a clean-up that did its work', 'success', '完成：删除僵尸开仓 2 条、历史 timeout 记录 0 条', '成功'],
    ['a combo run that passed over every market', 'success', '完成：跟随 0 组（coin：详单未全量同步，跳过；cb：策略池不足，跳过）', '跳过'],
    ['a combo run that followed in one market', 'success', '完成：跟随 2 组（coin：策略池不足，跳过；agu：跟随 2 组）', '成功'],
    ['a combo run that kept the follows', 'success', '完成：跟随 0 组（coin：无满足条件的推荐组合，保留原跟随）', '成功'],
    ['a failed clean-up', 'error', `完成：删除僵尸开仓 0 条、历史 timeout 记录 0 条；告警 1 条：agu: disk I/O error`, '失败'],
    ['no run yet', null, null, '—'],
  ])('status of %s', (_what, status, message, shown) => {
    expect(runStatusText(status, message)).toBe(shown);
  });

  it('does not give a job that never ran the creation time of its row as its last run', async () => {
    const seeded = { ...job, last_run_at: 1700000000 };
    const ran = { ...job, id: 'timeout_position_cleanup', last_run_at: 1700000000, last_status: 'success', last_message: '完成：删除僵尸开仓 0 条、历史 timeout 记录 0 条' };
    mockBridge({ get_settings: {}, get_pending_update: null, scheduler_get_jobs: [seeded, ran] });
    renderApp('/scheduler');
    const results = await screen.findAllByTestId('last-result');
    const lastRuns = results.map((r) => r.previousElementSibling?.previousElementSibling?.textContent);
    expect(lastRuns[0]).toBe('尚未运行');
    expect(lastRuns[1]).not.toBe('尚未运行');
    expect(lastRuns[1]).toMatch(/\d{4}-\d{2}-\d{2}/);
  });

  it('says a skipped run was skipped, with its alert, in the stored result and when run now', async () => {
    const message = '完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条：本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）';
    const cleanup = {
      ...job, id: 'timeout_position_cleanup', name: '超时持仓清理', description: '模拟盘持仓超过 48 小时且 D1 查不到逐笔记录时强制平仓',
      last_status: 'success', last_message: message, last_run_at: 1700000000,
    };
    mockBridge({
      get_settings: {},
      get_pending_update: null,
      scheduler_get_jobs: [cleanup],
      scheduler_run_now: { job_id: cleanup.id, status: 'success', message, started_at: 1, duration_ms: 1, alerts: ['本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）'] },
    });
    renderApp('/scheduler');
    const result = await screen.findByTestId('last-result');
    expect(result.firstChild?.textContent).toBe('跳过：删除失效持仓 0 条、超时平仓记录 1 条；告警 1 条');
    expect(within(result).getByRole('list', { name: '告警' }).textContent).toBe('本机数据尚未完成一轮完整同步，本次未清理持仓（以免误删）');
    // No ids or the program's own terms on the page.
    for (const word of ['timeout_position_cleanup', 'D1', '僵尸', 'timeout', '详见日志']) expect(document.body.textContent).not.toContain(word);
    fireEvent.click(screen.getByText('立即运行'));
    expect(await screen.findByText('跳过：删除失效持仓 0 条、超时平仓记录 1 条；告警 1 条')).toBeTruthy();
    expect(screen.getAllByRole('list', { name: '告警' })).toHaveLength(2);
  });
});

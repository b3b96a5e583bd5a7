import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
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
    fireEvent.click(screen.getByText('立即运行'));
    expect(await screen.findByText('成功：写入 2 个组合')).toBeTruthy();
    const before = b.calls('scheduler_get_jobs').length;
    act(() => b.emit('scheduler-job-done', { job_id: job.id, status: 'error', message: '没有推荐', started_at: 1, duration_ms: 3 }));
    expect(screen.getByText('最近完成 combo_auto_follow：失败 没有推荐')).toBeTruthy();
    await waitFor(() => expect(b.calls('scheduler_get_jobs').length).toBe(before + 1));
  });
});

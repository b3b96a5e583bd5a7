import { useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime } from '../format';
import { useCommand, useEvent } from '../hooks';
import { cronProblem } from '../validate';

export interface ScheduledJob {
  id: string;
  name: string;
  description: string;
  cron: string;
  enabled: boolean;
  last_run_at: number | null;
  last_status: string | null;
  last_message: string | null;
  last_run_duration_ms: number | null;
  next_run_at: number | null;
  updated_at: number | null;
}

const STATUS: Record<string, string> = { success: '成功', error: '失败', failed: '失败', skipped: '跳过' };

function JobRow({ job, onChanged }: { job: ScheduledJob; onChanged: () => void }) {
  const [cron, setCron] = useState(job.cron);
  const [enabled, setEnabled] = useState(job.enabled);
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const save = async () => {
    setNote('');
    const problem = cronProblem(cron);
    if (problem) {
      setError(problem);
      return;
    }
    setError(undefined);
    try {
      const saved = await invoke<ScheduledJob>('scheduler_save_job', { id: job.id, cron: cron.trim(), enabled });
      setCron(saved.cron);
      setEnabled(saved.enabled);
      setNote('已保存');
      onChanged();
    } catch (e) {
      setError(e);
    }
  };
  const runNow = async () => {
    setNote('');
    setError(undefined);
    try {
      const r = await invoke<{ status: string; message: string }>('scheduler_run_now', { id: job.id });
      setNote(`${STATUS[r.status] ?? r.status}：${r.message}`);
    } catch (e) {
      setError(e);
    }
    onChanged();
  };
  return (
    <div className="card job" data-job={job.id}>
      <div className="card-head">
        <h2>{job.name || job.id}</h2>
        <span className={`badge ${job.enabled ? 'on' : 'off'}`}>{job.enabled ? '已启用' : '已停用'}</span>
      </div>
      <p className="muted">{job.description}</p>
      <div className="form-row">
        <label>
          规则（UTC）
          <input value={cron} onChange={(e) => setCron(e.target.value)} aria-label={`${job.id} 规则`} />
        </label>
        <label className="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          启用
        </label>
        <AsyncButton onClick={save}>保存</AsyncButton>
        <AsyncButton onClick={runNow}>立即运行</AsyncButton>
      </div>
      <dl className="facts">
        <dt>上次运行</dt>
        <dd>{fmtTime(job.last_run_at)}</dd>
        <dt>结果</dt>
        <dd>
          {job.last_status ? STATUS[job.last_status] ?? job.last_status : '—'}
          {job.last_message ? `：${job.last_message}` : ''}
        </dd>
        <dt>耗时</dt>
        <dd>{job.last_run_duration_ms != null ? `${job.last_run_duration_ms} 毫秒` : '—'}</dd>
        <dt>下次运行</dt>
        <dd>{fmtTime(job.next_run_at)}</dd>
      </dl>
      {note && <div className="notice ok">{note}</div>}
      <ErrorView error={error} />
    </div>
  );
}

export default function SchedulerPage() {
  const jobs = useCommand<ScheduledJob[]>('scheduler_get_jobs');
  const [lastDone, setLastDone] = useState<string>('');
  useEvent<{ job_id: string; status: string; message: string }>('scheduler-job-done', (e) => {
    setLastDone(`${e?.job_id ?? ''}：${STATUS[e?.status] ?? e?.status ?? ''} ${e?.message ?? ''}`);
    void jobs.reload();
  });
  return (
    <section className="page" data-ready={jobs.loading && !jobs.data ? undefined : 'scheduler'}>
      <h1>定时任务</h1>
      {lastDone && <div className="notice ok">最近完成 {lastDone}</div>}
      <ErrorView error={jobs.error} />
      {jobs.data?.map((j) => (
        <JobRow key={`${j.id}:${j.updated_at}:${j.cron}:${j.enabled}`} job={j} onChanged={() => void jobs.reload()} />
      ))}
    </section>
  );
}

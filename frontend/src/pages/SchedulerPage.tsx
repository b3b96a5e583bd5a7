import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime } from '../format';
import { useCommand, useEvent } from '../hooks';
import { jobDescription, jobMessage, runStatusText } from '../jobs';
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

function JobRow({ job, onChanged }: { job: ScheduledJob; onChanged: () => void }) {
  const [cron, setCron] = useState(job.cron);
  const [enabled, setEnabled] = useState(job.enabled);
  // The stored rule and switch replace the form's when they change (after a save, or elsewhere); only
  // then: the effect of the first render may run after the user's first keys on a busy machine.
  const shown = useRef({ cron: job.cron, enabled: job.enabled });
  useEffect(() => {
    if (shown.current.cron === job.cron && shown.current.enabled === job.enabled) return;
    shown.current = { cron: job.cron, enabled: job.enabled };
    setCron(job.cron);
    setEnabled(job.enabled);
  }, [job.cron, job.enabled]);
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const [alerts, setAlerts] = useState<string[]>([]);
  // A new action, or a change of the form, ends the last outcome shown.
  const clear = () => {
    setNote('');
    setAlerts([]);
    setError(undefined);
  };
  const save = async () => {
    clear();
    const problem = cronProblem(cron);
    if (problem) {
      setError(problem);
      return;
    }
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
    clear();
    try {
      const r = await invoke<JobRun>('scheduler_run_now', { id: job.id });
      const shown = jobMessage(r.message, r.alerts);
      setNote(`${runStatusText(r.status, r.message)}：${shown.text}`);
      setAlerts(shown.alerts);
    } catch (e) {
      setError(e);
    }
    onChanged();
  };
  const last = jobMessage(job.last_message);
  return (
    <div className="card job" data-job={job.id}>
      <div className="card-head">
        <h2>{job.name || job.id}</h2>
        <span className={`badge ${job.enabled ? 'on' : 'off'}`}>{job.enabled ? '已启用' : '已停用'}</span>
      </div>
      <p className="muted">{jobDescription(job.id, job.description)}</p>
      <div className="form-row">
        <label>
          规则（UTC）
          <input
            value={cron}
            onChange={(e) => {
              setCron(e.target.value);
              clear();
            }}
            aria-label={`${job.id} 规则`}
          />
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={enabled}
            onChange={(e) => {
              setEnabled(e.target.checked);
              clear();
            }}
          />
          启用
        </label>
        <AsyncButton onClick={save}>保存</AsyncButton>
        <AsyncButton onClick={runNow}>立即运行</AsyncButton>
      </div>
      <dl className="facts">
        <dt>上次运行</dt>
        {/* A new job's row carries its creation time as the last run, without a result: it has not run. */}
        <dd>{job.last_status ? fmtTime(job.last_run_at) : '尚未运行'}</dd>
        <dt>结果</dt>
        <dd data-testid="last-result">
          <span>{`${runStatusText(job.last_status, job.last_message)}${last.text ? `：${last.text}` : ''}`}</span>
          <Alerts alerts={last.alerts} />
        </dd>
        <dt>耗时</dt>
        <dd>{job.last_run_duration_ms != null ? `${job.last_run_duration_ms} 毫秒` : '—'}</dd>
        <dt>下次运行</dt>
        <dd>{fmtTime(job.next_run_at)}</dd>
      </dl>
      {note && (
        <div className="notice ok" role="status">
          {note}
          <Alerts alerts={alerts} />
        </div>
      )}
      <ErrorView error={error} />
    </div>
  );
}

interface JobRun {
  status: string;
  message: string;
  alerts?: string[];
}

function Alerts({ alerts }: { alerts: string[] }) {
  if (!alerts.length) return null;
  return (
    <ul className="alerts" aria-label="告警">
      {alerts.map((a, i) => (
        <li key={i}>{a}</li>
      ))}
    </ul>
  );
}

export default function SchedulerPage() {
  const jobs = useCommand<ScheduledJob[]>('scheduler_get_jobs');
  const [lastDone, setLastDone] = useState<{ text: string; alerts: string[] } | null>(null);
  useEvent<JobRun & { job_id: string }>('scheduler-job-done', (e) => {
    const id = e?.job_id ?? '';
    const name = jobs.data?.find((j) => j.id === id)?.name || id;
    const shown = jobMessage(e?.message, Array.isArray(e?.alerts) ? e.alerts : undefined);
    setLastDone({ text: `${name}：${runStatusText(e?.status, e?.message)}${shown.text ? `，${shown.text}` : ''}`, alerts: shown.alerts });
    void jobs.reload();
  });
  return (
    <section className="page" data-ready={jobs.loading && !jobs.data ? undefined : 'scheduler'}>
      <h1>定时任务</h1>
      {lastDone && (
        <div className="notice ok">
          最近完成 {lastDone.text}
          <Alerts alerts={lastDone.alerts} />
        </div>
      )}
      <ErrorView error={jobs.error} />
      {jobs.data?.map((j) => (
        <JobRow key={j.id} job={j} onChanged={() => void jobs.reload()} />
      ))}
    </section>
  );
}

// Backup settings on the settings page: local and S3 targets, schedule, backups and restores.
import { useState, type ReactNode } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { quitApp } from '../components/TitleBar';
import { describeError, GENERAL_SENTENCE } from '../errors';
import { fmtTime } from '../format';
import { useCommand, useEvent } from '../hooks';
import { countProblem, cronProblem, urlProblem } from '../validate';

export interface LocalBackupConfig {
  enabled: boolean;
  backup_dir: string;
  max_backups: number;
}

export interface S3BackupConfig {
  enabled: boolean;
  endpoint: string;
  region: string;
  bucket: string;
  access_key: string;
  secret_key: string;
  prefix: string;
  max_backups: number;
}

export interface BackupScheduleConfig {
  enabled: boolean;
  cron_expression: string;
  last_backup_at: string;
}

export interface BackupConfig {
  password: string;
  local: LocalBackupConfig;
  s3: S3BackupConfig;
  schedule: BackupScheduleConfig;
}

export interface BackupEntry {
  filename: string;
  file_size: number;
  created_at: string;
  location: string;
}

// The program's defaults, used for any part a stored record lacks.
const DEFAULTS: BackupConfig = {
  password: '',
  local: { enabled: false, backup_dir: '', max_backups: 10 },
  s3: {
    enabled: false,
    endpoint: '',
    region: 'us-east-1',
    bucket: '',
    access_key: '',
    secret_key: '',
    prefix: 'corvane-backups/',
    max_backups: 10,
  },
  schedule: { enabled: false, cron_expression: '0 0 2 * * *', last_backup_at: '' },
};

function withDefaults(c: Partial<BackupConfig> | null | undefined): BackupConfig {
  return {
    password: typeof c?.password === 'string' ? c.password : '',
    local: { ...DEFAULTS.local, ...(c?.local ?? {}) },
    s3: { ...DEFAULTS.s3, ...(c?.s3 ?? {}) },
    schedule: { ...DEFAULTS.schedule, ...(c?.schedule ?? {}) },
  };
}

const BUCKET = /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/;
const REGION = /^[A-Za-z0-9-]+$/;

// Problems of the S3 fields, by field name.
// An emptied number field holds "", which the count check alone would read as 0.
function countFieldProblem(v: unknown): string | null {
  return v === '' || v === null || v === undefined ? '请填写数字' : countProblem(v);
}

export function s3Problems(s3: S3BackupConfig): Record<string, string> {
  const out: Record<string, string> = {};
  if (!s3.bucket) out.bucket = '请填写存储桶';
  else if (!BUCKET.test(s3.bucket)) out.bucket = '存储桶名须为 3–63 个小写字母、数字、点或连字符';
  if (!s3.region.trim()) out.region = '请填写区域';
  else if (!REGION.test(s3.region)) out.region = '区域只能包含字母、数字和连字符';
  const endpoint = urlProblem(s3.endpoint);
  if (endpoint) out.endpoint = endpoint;
  const count = countFieldProblem(s3.max_backups);
  if (count) out.max_backups = count;
  return out;
}

// Problems of the whole record, keyed "section.field".
export function backupProblems(c: BackupConfig): Record<string, string> {
  const out: Record<string, string> = {};
  const local = countFieldProblem(c.local.max_backups);
  if (local) out['local.max_backups'] = local;
  const cron = c.schedule.cron_expression.trim();
  if (c.schedule.enabled && !cron) out['schedule.cron_expression'] = '请填写备份时间规则';
  else if (cron) {
    const p = cronProblem(cron);
    if (p) out['schedule.cron_expression'] = p;
  }
  if (c.schedule.enabled && !c.password) out.password = '开启定时备份须设置备份密码';
  if (c.local.enabled && !c.local.backup_dir.trim()) out['local.backup_dir'] = '请选择备份目录';
  // A disabled S3 target may stay half filled; its URL and count are still checked.
  const s3 = s3Problems(c.s3);
  for (const [k, v] of Object.entries(s3))
    if (c.s3.enabled || k === 'endpoint' || k === 'max_backups') out[`s3.${k}`] = v;
  return out;
}

function trimS3(s3: S3BackupConfig): S3BackupConfig {
  return { ...s3, region: s3.region.trim(), endpoint: s3.endpoint.trim() };
}

function fmtSize(n: number): string {
  if (!Number.isFinite(n)) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

// An RFC 3339 time in local time; the text itself when it does not read as one.
function fmtIso(t: string): string {
  return t ? fmtTime(new Date(t).getTime() || t) : '—';
}

function joinPath(dir: string, name: string): string {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

interface Notice {
  ok: boolean;
  text: string;
  // A restore has replaced the data: the program must start again to use it.
  restart?: boolean;
  // The program's own text behind a failure.
  detail?: string;
}

interface RowProps {
  label: string;
  path: string;
  problems: Record<string, string>;
  children: ReactNode;
  check?: boolean;
}

function Row({ label, path, problems, children, check }: RowProps) {
  return (
    <label className={check ? 'check field' : 'field'} data-field={`backup.${path}`}>
      <span>{label}</span>
      {children}
      {problems[path] && <small className="problem">{problems[path]}</small>}
    </label>
  );
}

// The restore of one backup: asks for its password, then for confirmation.
// A password typed for one action: masked, never offered for saving.
function SecretInput({ label, value, onChange }: { label?: string; value: string; onChange: (v: string) => void }) {
  return (
    <input
      type="password"
      autoComplete="new-password"
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

interface RestoreProps {
  what: string;
  busy: boolean;
  onRestore: (password: string) => Promise<boolean>;
  onClose: () => void;
  // The password was changed: the error of the last try no longer holds.
  onEdit: () => void;
}

function RestorePrompt({ what, busy, onRestore, onClose, onEdit }: RestoreProps) {
  const [password, setPassword] = useState('');
  // The second step asks before the data is replaced; its 取消 goes back to the first step, whose 取消
  // closes the prompt. Only one of them is shown at a time.
  const [asking, setAsking] = useState(false);
  const [running, setRunning] = useState(false);
  const restore = async () => {
    setRunning(true);
    try {
      if (await onRestore(password)) onClose();
    } finally {
      setRunning(false);
      setAsking(false);
    }
  };
  return (
    <div className="restore-prompt" role="group" aria-label={`恢复 ${what}`}>
      <label className="field">
        <span>备份密码</span>
        <SecretInput
          label="恢复密码"
          value={password}
          onChange={(v) => {
            setPassword(v);
            setAsking(false);
            onEdit();
          }}
        />
      </label>
      {asking ? (
        <span className="confirm">
          <span>用 {what} 覆盖当前数据？此操作无法撤销。</span>
          <button className="danger" disabled={busy || running} aria-busy={running} onClick={() => void restore()}>
            {running ? '处理中…' : '确认恢复'}
          </button>
          <button disabled={running} onClick={() => setAsking(false)}>
            取消
          </button>
        </span>
      ) : (
        <>
          <button className="danger" disabled={busy || !password} onClick={() => setAsking(true)}>
            开始恢复
          </button>
          <button onClick={onClose} disabled={busy}>
            取消
          </button>
        </>
      )}
    </div>
  );
}

// Starts the program again (after a restore), from the window itself.
function RestartButton() {
  const [error, setError] = useState<unknown>(undefined);
  return (
    <>
      {' '}
      <button className="primary" onClick={() => quitApp(true).catch(setError)}>
        立即重新启动
      </button>
      <ErrorView error={error} />
    </>
  );
}

interface TableProps {
  label: string;
  entries: BackupEntry[];
  busy: boolean;
  onRestore: (e: BackupEntry, password: string) => Promise<boolean>;
  onDelete: (e: BackupEntry) => Promise<boolean>;
  onEdit: () => void;
}

function BackupTable({ entries, busy, onRestore, onDelete, onEdit, label }: TableProps) {
  const [restoring, setRestoring] = useState<string | null>(null);
  if (entries.length === 0) return <p className="empty">暂无备份</p>;
  return (
    <table className="grid" aria-label={label}>
      <thead>
        <tr>
          <th>文件</th>
          <th className="num">大小</th>
          <th>创建时间</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {entries.map((e) => (
          <tr key={e.filename} data-backup={e.filename}>
            <td className="clip" title={e.filename}>
              {e.filename}
            </td>
            <td className="num">{fmtSize(e.file_size)}</td>
            <td>{fmtIso(e.created_at)}</td>
            <td className="row-actions">
              {restoring === e.filename ? (
                <RestorePrompt
                  what={e.filename}
                  busy={busy}
                  onRestore={(pw) => onRestore(e, pw)}
                  onClose={() => setRestoring(null)}
                  onEdit={onEdit}
                />
              ) : (
                <>
                  <button disabled={busy} onClick={() => setRestoring(e.filename)}>
                    恢复…
                  </button>
                  <AsyncButton disabled={busy} confirm={`永久删除 ${e.filename}？`} onClick={() => onDelete(e)}>
                    删除
                  </AsyncButton>
                </>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export default function BackupSettings() {
  const loaded = useCommand<BackupConfig>('get_backup_config');
  if (loaded.loading && !loaded.data)
    return (
      <div className="card" id="backup">
        <h2>备份</h2>
        <p className="loading">读取中…</p>
      </div>
    );
  if (!loaded.data)
    return (
      <div className="card" id="backup" data-ready="backup">
        <h2>备份</h2>
        <ErrorView error={loaded.error} />
      </div>
    );
  return <BackupCard initial={withDefaults(loaded.data)} />;
}

function BackupCard({ initial }: { initial: BackupConfig }) {
  // The form's record and the last one the program holds (S3 and local lists follow the stored one).
  const [c, setC] = useState<BackupConfig>(initial);
  const [stored, setStored] = useState<BackupConfig>(initial);
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [error, setErrorOnly] = useState<unknown>(undefined);
  // The last outcome only: a confirmation ends the error before it, and an error the confirmation.
  const setNotice = (n: Notice | null) => {
    if (n) setErrorOnly(undefined);
    setNoticeOnly(n);
  };
  const setError = (e: unknown) => {
    if (e !== undefined) setNoticeOnly(null);
    setErrorOnly(e);
  };
  const [notice, setNoticeOnly] = useState<Notice | null>(null);
  const [scheduled, setScheduled] = useState<Notice | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [password, setPassword] = useState('');
  const [picked, setPicked] = useState<string | null>(null);
  const local = useCommand<BackupEntry[]>('list_local_backups');
  const [s3List, setS3List] = useState<BackupEntry[] | null>(null);
  const [s3Error, setS3Error] = useState<unknown>(undefined);

  // A backup records its time in the settings; the form shows it without touching the user's edits.
  const refreshLastBackup = async () => {
    const current = await invoke<BackupConfig>('get_backup_config').catch(() => null);
    const last = current?.schedule?.last_backup_at;
    if (typeof last !== 'string') return;
    const withLast = (x: BackupConfig) => ({ ...x, schedule: { ...x.schedule, last_backup_at: last } });
    setC(withLast);
    setStored(withLast);
  };

  useEvent<null>('backup-scheduled-done', () => {
    setScheduled({ ok: true, text: '定时备份已完成' });
    void local.reload();
    void refreshLastBackup();
  });
  useEvent<unknown>('backup-scheduled-error', (message) => {
    const { text, detail } = describeError(message);
    setScheduled({ ok: false, text: text === GENERAL_SENTENCE ? '定时备份失败' : `定时备份失败：${text}`, detail });
  });

  // A changed field ends the error of the last attempt and its own mark.
  const edited = (path: string) => {
    setError(undefined);
    setProblems(({ [path]: _gone, ...rest }) => rest);
  };
  const edit = <K extends 'local' | 's3' | 'schedule'>(section: K, key: keyof BackupConfig[K], value: unknown) => {
    setC((cur) => ({ ...cur, [section]: { ...cur[section], [key]: value } }));
    edited(`${section}.${String(key)}`);
  };
  const num = (v: string) => (v === '' ? ('' as unknown as number) : Number(v));

  // Runs one long operation at a time; the others wait with their buttons disabled.
  const run = async (label: string, work: () => Promise<string | void>): Promise<boolean> => {
    setNotice(null);
    setError(undefined);
    setBusy(label);
    try {
      const text = await work();
      if (text) setNotice({ ok: true, text });
      return true;
    } catch (e) {
      setError(e);
      return false;
    } finally {
      setBusy(null);
    }
  };

  const save = async () => {
    setNotice(null);
    const out: BackupConfig = {
      ...c,
      local: { ...c.local, backup_dir: c.local.backup_dir.trim() },
      schedule: { ...c.schedule, cron_expression: c.schedule.cron_expression.trim().split(/\s+/).filter(Boolean).join(' ') },
      s3: trimS3(c.s3),
    };
    const p = backupProblems(out);
    setProblems(p);
    if (Object.keys(p).length) {
      setError('请先改正标出的字段');
      return;
    }
    setError(undefined);
    try {
      // The time of the last backup belongs to the program: a backup made since the page loaded must
      // not be undone by an older copy, or the schedule would fire again at once.
      const last = (await invoke<BackupConfig>('get_backup_config').catch(() => null))?.schedule?.last_backup_at;
      if (typeof last === 'string') out.schedule.last_backup_at = last;
      await invoke('save_backup_config', { config: out });
      setC(out);
      setStored(out);
      setNotice({ ok: true, text: '备份设置已保存' });
      void local.reload();
    } catch (e) {
      setError(e);
    }
  };

  const setScheduledPassword = async () => {
    setNotice(null);
    if (!c.password) {
      setProblems({ password: '密码不能为空' });
      return;
    }
    setProblems({});
    setError(undefined);
    try {
      await invoke('set_scheduled_backup_password', { password: c.password });
      setStored((cur) => ({ ...cur, password: c.password }));
      setNotice({ ok: true, text: '定时备份密码已设置' });
    } catch (e) {
      setError(e);
    }
  };

  // The local backups, their list and the restores use the stored folder: a folder chosen or typed
  // here is stored at once (only the folder; the rest of the form waits for 保存备份设置), so that it is
  // the one they use.
  const storeFolder = async (dir: string) => {
    const current = withDefaults(await invoke<BackupConfig>('get_backup_config'));
    if (current.local.backup_dir !== dir)
      await invoke('save_backup_config', { config: { ...current, local: { ...current.local, backup_dir: dir } } });
    setStored((cur) => ({ ...cur, local: { ...cur.local, backup_dir: dir } }));
    void local.reload();
  };

  const pickFolder = async () => {
    setNotice(null);
    setError(undefined);
    try {
      const dir = await invoke<string | null>('pick_folder');
      if (typeof dir !== 'string' || !dir) return;
      edit('local', 'backup_dir', dir);
      await storeFolder(dir);
      setNotice({ ok: true, text: `备份目录已保存：${dir}` });
    } catch (e) {
      setError(e);
    }
  };

  const testS3 = async () => {
    setNotice(null);
    const p = s3Problems(c.s3);
    const keyed = Object.fromEntries(Object.entries(p).map(([k, v]) => [`s3.${k}`, v]));
    setProblems(keyed);
    if (Object.keys(p).length) {
      setError('请先改正标出的字段');
      return;
    }
    await run('test-s3', async () => {
      const answer = await invoke<string>('test_s3_connection', { config: trimS3(c.s3) });
      return typeof answer === 'string' ? answer : 'S3 连接成功';
    });
  };

  const needPassword = (): boolean => {
    if (password) return true;
    setProblems({ backupPassword: '请输入备份密码' });
    return false;
  };

  const createLocal = async () => {
    if (!needPassword()) return;
    const dir = c.local.backup_dir.trim();
    if (!dir) {
      setProblems({ 'local.backup_dir': '请选择备份目录' });
      setError('备份到本地目录前请先选择备份目录');
      return;
    }
    setProblems({});
    await run('local', async () => {
      // A folder typed into the field and not yet stored is stored first, and the user is told.
      const changed = dir !== stored.local.backup_dir;
      if (changed) await storeFolder(dir);
      const entry = await invoke<BackupEntry>('create_local_backup', { password });
      void local.reload();
      void refreshLastBackup();
      return `${changed ? `已保存备份目录 ${dir}；` : ''}已创建本地备份 ${entry?.filename ?? ''}`;
    });
  };

  const loadS3 = async () => {
    setS3Error(undefined);
    try {
      setS3List(await invoke<BackupEntry[]>('list_s3_backups'));
    } catch (e) {
      setS3Error(e);
    }
  };

  const createS3 = async () => {
    if (!needPassword()) return;
    setProblems({});
    await run('s3', async () => {
      const entry = await invoke<BackupEntry>('create_s3_backup', { password });
      void loadS3();
      void refreshLastBackup();
      return `已上传 S3 备份 ${entry?.filename ?? ''}`;
    });
  };

  const restored: Notice = { ok: true, text: '已恢复。请重新启动程序以载入恢复的数据。', restart: true };
  const restoreLocal = (e: BackupEntry, pw: string) =>
    run('restore', async () => {
      await invoke('restore_local_backup', { backupPath: joinPath(stored.local.backup_dir, e.filename), password: pw });
      setNotice(restored);
    });
  const restoreFile = (pw: string) =>
    run('restore', async () => {
      await invoke('restore_local_backup', { backupPath: picked, password: pw });
      setNotice(restored);
    });
  const restoreS3 = (e: BackupEntry, pw: string) =>
    run('restore', async () => {
      await invoke('restore_s3_backup', { key: e.filename, password: pw });
      setNotice(restored);
    });
  const deleteLocal = (e: BackupEntry) =>
    run('delete', async () => {
      await invoke('delete_local_backup', { filename: e.filename });
      void local.reload();
      return `已删除 ${e.filename}`;
    });
  const deleteS3 = (e: BackupEntry) =>
    run('delete', async () => {
      await invoke('delete_s3_backup', { key: e.filename });
      void loadS3();
      return `已删除 ${e.filename}`;
    });
  const pickFile = async () => {
    setError(undefined);
    try {
      const path = await invoke<string | null>('pick_file');
      if (typeof path === 'string' && path) setPicked(path);
    } catch (e) {
      setError(e);
    }
  };

  const isBusy = busy !== null;
  const BUSY_TEXT: Record<string, string> = {
    local: '正在创建本地备份…',
    s3: '正在创建并上传 S3 备份…',
    restore: '正在恢复数据，请勿关闭程序…',
    delete: '正在删除…',
    'test-s3': '正在测试 S3 连接…',
  };
  const f = problems;
  type Section = 'local' | 's3' | 'schedule';
  const flag = <K extends Section>(section: K, key: keyof BackupConfig[K] & string, label: string) => (
    <Row label={label} path={`${section}.${key}`} problems={f} check>
      <input type="checkbox" checked={c[section][key] === true} onChange={(e) => edit(section, key, e.target.checked)} />
    </Row>
  );
  const entryField = <K extends Section>(
    section: K,
    key: keyof BackupConfig[K] & string,
    label: string,
    type: 'text' | 'password' | 'number' = 'text',
  ) => (
    <Row label={label} path={`${section}.${key}`} problems={f}>
      <input
        type={type}
        min={type === 'number' ? 0 : undefined}
        autoComplete="off"
        value={String(c[section][key] ?? '')}
        onChange={(e) => edit(section, key, type === 'number' ? num(e.target.value) : e.target.value)}
      />
    </Row>
  );
  const s3Changed = JSON.stringify(c.s3) !== JSON.stringify(stored.s3);

  return (
    <div className="card backup" id="backup" data-ready="backup">
      <h2>备份</h2>
      {scheduled && (
        <div className={scheduled.ok ? 'notice ok' : 'notice error'} role="status" data-testid="scheduled-notice">
          {scheduled.text}
          {scheduled.detail && (
            <details className="error-detail">
              <summary>详情</summary>
              <code>{scheduled.detail}</code>
            </details>
          )}
          <button className="link" onClick={() => setScheduled(null)}>
            知道了
          </button>
        </div>
      )}

      <h3>本地目录</h3>
      <div className="fields">
        {flag('local', 'enabled', '定时备份写入本地目录')}
        <Row label="备份目录" path="local.backup_dir" problems={f}>
          <span className="with-button">
            <input value={c.local.backup_dir} onChange={(e) => edit('local', 'backup_dir', e.target.value)} />
            <AsyncButton onClick={pickFolder}>选择…</AsyncButton>
          </span>
        </Row>
        {entryField('local', 'max_backups', '保留份数（0 为全部保留）', 'number')}
      </div>

      <h3>定时备份（UTC）</h3>
      <div className="fields">
        {flag('schedule', 'enabled', '开启定时备份')}
        {entryField('schedule', 'cron_expression', '时间规则（5 或 6 个字段，如 0 0 2 * * *）')}
        <Row label="定时备份密码" path="password" problems={f}>
          <span className="with-button">
            <SecretInput
              value={c.password}
              onChange={(v) => {
                setC((cur) => ({ ...cur, password: v }));
                edited('password');
              }}
            />
            <AsyncButton onClick={setScheduledPassword}>仅设置密码</AsyncButton>
          </span>
        </Row>
        <div className="field">
          <span>上次备份</span>
          <div>{c.schedule.last_backup_at ? fmtIso(c.schedule.last_backup_at) : '尚无记录'}</div>
        </div>
      </div>

      <h3>S3 对象存储</h3>
      <div className="fields">
        {flag('s3', 'enabled', '开启 S3 备份')}
        {entryField('s3', 'bucket', '存储桶')}
        {entryField('s3', 'region', '区域')}
        {entryField('s3', 'endpoint', '服务地址（https://…，留空用默认）')}
        {entryField('s3', 'prefix', '对象前缀')}
        {entryField('s3', 'access_key', 'Access Key', 'password')}
        {entryField('s3', 'secret_key', 'Secret Key', 'password')}
        {entryField('s3', 'max_backups', '保留份数（仅记录）', 'number')}
      </div>
      <div className="actions">
        <AsyncButton className="primary" onClick={save} disabled={isBusy}>
          保存备份设置
        </AsyncButton>
        <AsyncButton onClick={testS3} disabled={isBusy}>
          测试 S3 连接
        </AsyncButton>
      </div>

      <h3>立即备份</h3>
      <div className="form-row">
        <label>
          备份密码
          <SecretInput
            label="备份密码"
            value={password}
            onChange={(v) => {
              setPassword(v);
              edited('backupPassword');
            }}
          />
        </label>
        <AsyncButton onClick={createLocal} disabled={isBusy}>
          备份到本地目录
        </AsyncButton>
        <AsyncButton onClick={createS3} disabled={isBusy}>
          备份到 S3
        </AsyncButton>
        <AsyncButton onClick={pickFile} disabled={isBusy}>
          从文件恢复…
        </AsyncButton>
      </div>
      {f.backupPassword && <small className="problem">{f.backupPassword}</small>}
      {picked && (
        <div className="picked">
          <span className="muted">已选择：</span>
          <span className="path">{picked}</span>
          <RestorePrompt
            what={picked}
            busy={isBusy}
            onRestore={restoreFile}
            onClose={() => setPicked(null)}
            onEdit={() => setError(undefined)}
          />
        </div>
      )}

      {busy && (
        <div className="notice warn" role="status" aria-busy="true">
          {BUSY_TEXT[busy]}
        </div>
      )}
      {notice && (
        <div className={notice.ok ? 'notice ok' : 'notice error'} role="status">
          {notice.text}
          {notice.restart && <RestartButton />}
        </div>
      )}
      <ErrorView error={error} />

      <div className="card-head">
        <h3>本地备份</h3>
        <AsyncButton onClick={local.reload} disabled={isBusy}>
          刷新
        </AsyncButton>
      </div>
      <ErrorView error={local.error} />
      {local.data && (
        <BackupTable
          label="本地备份"
          entries={local.data}
          busy={isBusy}
          onRestore={restoreLocal}
          onDelete={deleteLocal}
          onEdit={() => setError(undefined)}
        />
      )}

      <div className="card-head">
        <h3>S3 备份</h3>
        <AsyncButton onClick={loadS3} disabled={isBusy}>
          {s3List ? '刷新' : '读取列表'}
        </AsyncButton>
      </div>
      {s3Changed && <p className="muted">S3 列表和备份使用已保存的设置；改动请先保存。</p>}
      <ErrorView error={s3Error} />
      {s3List && (
        <BackupTable
          label="S3 备份"
          entries={s3List}
          busy={isBusy}
          onRestore={restoreS3}
          onDelete={deleteS3}
          onEdit={() => setError(undefined)}
        />
      )}
    </div>
  );
}

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, openExternal } from '../bridge';
import { SETTINGS_SAVED, announceSignedIn } from '../events';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime } from '../format';
import { useCommand } from '../hooks';
import { MODULES } from '../modules';
import { amountProblem, countProblem, PAGE_SIZE_MAX, portProblem, urlProblem } from '../validate';
import { FONT_SIZE_MAX, FONT_SIZE_MIN, textColor } from '../appearance';
import BackupSettings from '../settings/BackupSettings';
import { ModelPicker } from '../settings/AiModels';
import TranslationSettings from '../settings/TranslationSettings';
import UpdateCheck from '../settings/UpdateCheck';

type Json = Record<string, unknown>;
export type Settings = Json;

const get = (o: Json, path: string): unknown =>
  path.split('.').reduce<unknown>((cur, k) => (cur && typeof cur === 'object' ? (cur as Json)[k] : undefined), o);

function set(o: Json, path: string, value: unknown): Json {
  const [head, ...rest] = path.split('.');
  if (rest.length === 0) return { ...o, [head]: value };
  const child = (o[head] && typeof o[head] === 'object' ? o[head] : {}) as Json;
  return { ...o, [head]: set(child, rest.join('.'), value) };
}

// Every checked field with its check.
export function settingsProblems(s: Json): Record<string, string> {
  const out: Record<string, string> = {};
  const check = (path: string, problem: string | null) => {
    if (problem) out[path] = problem;
  };
  check('api_port', portProblem(get(s, 'api_port')));
  check('proxy_port', portProblem(get(s, 'proxy_port')));
  check('page_size', countProblem(get(s, 'page_size'), 1, PAGE_SIZE_MAX));
  check('recycle_days', countProblem(get(s, 'recycle_days')));
  check('auto_lock_minutes', countProblem(get(s, 'auto_lock_minutes')));
  check('font_size', countProblem(get(s, 'font_size'), FONT_SIZE_MIN, FONT_SIZE_MAX));
  const color = get(s, 'font_color');
  check('font_color', typeof color === 'string' && color.trim() && !textColor(color) ? '颜色须为 #RRGGBB 或颜色名' : null);
  check('api_base_url', urlProblem(get(s, 'api_base_url')));
  for (const m of MODULES) {
    const key = `${m.id}_settings`;
    check(`${key}.signal_server_url`, urlProblem(get(s, `${key}.signal_server_url`)));
    check(`${key}.order_server_url`, urlProblem(get(s, `${key}.order_server_url`)));
    check(`${key}.refresh_interval_minutes`, countProblem(get(s, `${key}.refresh_interval_minutes`), 1));
  }
  for (const ex of ['binance', 'okx', 'bitget'])
    check(`coin_settings.${ex}.base_money`, amountProblem(get(s, `coin_settings.${ex}.base_money`)));
  return out;
}

interface FieldProps {
  label: string;
  path: string;
  s: Json;
  onChange: (path: string, v: unknown) => void;
  problems: Record<string, string>;
  kind?: 'text' | 'number' | 'secret' | 'check';
  children?: ReactNode;
}

function Field({ label, path, s, onChange, problems, kind = 'text', children }: FieldProps) {
  const v = get(s, path);
  const problem = problems[path];
  let input: ReactNode;
  if (children) input = children;
  else if (kind === 'check')
    input = <input type="checkbox" checked={v === true} onChange={(e) => onChange(path, e.target.checked)} />;
  else
    input = (
      <input
        type={kind === 'secret' ? 'password' : kind === 'number' ? 'number' : 'text'}
        autoComplete="off"
        value={v === undefined || v === null ? '' : String(v)}
        onChange={(e) =>
          onChange(path, kind === 'number' ? (e.target.value === '' ? '' : Number(e.target.value)) : e.target.value)
        }
      />
    );
  return (
    <label className={kind === 'check' ? 'check field' : 'field'} data-field={path}>
      <span>{label}</span>
      {input}
      {problem && <small className="problem">{problem}</small>}
    </label>
  );
}

// A font stack by its first family ("system-ui 等"): WebKit widens the whole page by the text of a
// select's longest option.
function stackName(stack: string): string {
  const names = stack.split(',').map((n) => n.trim().replace(/^['"]|['"]$/g, ''));
  return names.length > 1 ? `${names[0]} 等` : names[0];
}

// A colour as text ("#e0e0e0", "teal", empty for the theme's own), with a picker beside it.
function ColorInput({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const shown = textColor(value);
  return (
    <span className="with-button">
      <input
        className="color-text"
        value={value}
        autoComplete="off"
        placeholder="主题颜色"
        onChange={(e) => onChange(e.target.value)}
      />
      <input
        type="color"
        aria-label="选择字体颜色"
        value={shown && /^#[0-9a-f]{6}$/i.test(shown) ? shown : '#dce6ee'}
        onChange={(e) => onChange(e.target.value)}
      />
      <button type="button" disabled={!value} onClick={() => onChange('')}>
        默认
      </button>
    </span>
  );
}

function GeneralForm({ initial, fonts }: { initial: Json; fonts: string[] | undefined }) {
  const [s, setS] = useState<Json>(initial);
  const [problems, setProblems] = useState<Record<string, string>>({});
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  // A change ends the outcome of the last save and the mark of the field changed.
  const onChange = (path: string, v: unknown) => {
    setS((cur) => set(cur, path, v));
    setNote('');
    setError(undefined);
    setProblems(({ [path]: _gone, ...rest }) => rest);
  };
  const f = { s, onChange, problems };
  const save = async () => {
    setNote('');
    setError(undefined);
    const p = settingsProblems(s);
    setProblems(p);
    if (Object.keys(p).length) {
      setError('请先改正标出的字段');
      return;
    }
    const out: Json = { ...s, api_base_url: s.api_base_url === '' ? null : s.api_base_url };
    try {
      await invoke('save_settings', { settings: out });
      window.dispatchEvent(new CustomEvent(SETTINGS_SAVED, { detail: out }));
      const apiChanged = out.api_enabled !== initial.api_enabled || out.api_port !== initial.api_port;
      if (apiChanged) await invoke('restart_api_server');
      setNote('已保存');
    } catch (e) {
      setError(e);
    }
  };
  return (
    <>
      <div className="card">
        <h2>常规</h2>
        <div className="fields">
          <Field label="主题" path="theme" {...f}>
            <select value={String(s.theme || 'dark')} onChange={(e) => onChange('theme', e.target.value)}>
              <option value="dark">深色</option>
              <option value="light">浅色</option>
            </select>
          </Field>
          <Field label="语言" path="language" {...f}>
            <select value={String(s.language || 'zh')} onChange={(e) => onChange('language', e.target.value)}>
              <option value="zh">中文</option>
              <option value="en">English</option>
            </select>
          </Field>
          <Field label="字体" path="font_family" {...f}>
            <select value={String(s.font_family ?? '')} onChange={(e) => onChange('font_family', e.target.value)}>
              <option value="">系统默认</option>
              {s.font_family && !fonts?.includes(String(s.font_family)) ? (
                <option value={String(s.font_family)} title={String(s.font_family)}>
                  {stackName(String(s.font_family))}
                </option>
              ) : null}
              {fonts?.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </Field>
          <Field label={`字号（${FONT_SIZE_MIN}–${FONT_SIZE_MAX}）`} path="font_size" kind="number" {...f} />
          <Field label="字体颜色（留空为主题颜色）" path="font_color" {...f}>
            <ColorInput value={String(s.font_color ?? '')} onChange={(v) => onChange('font_color', v)} />
          </Field>
          <Field label={`每页条数（1–${PAGE_SIZE_MAX}）`} path="page_size" kind="number" {...f} />
          <Field label="回收站保留天数" path="recycle_days" kind="number" {...f} />
          <Field label="自动锁定（分钟，0 为关闭）" path="auto_lock_minutes" kind="number" {...f} />
        </div>
      </div>
      <div className="card">
        <h2>网络与本地接口</h2>
        <div className="fields">
          <Field label="服务地址（留空用默认）" path="api_base_url" {...f} />
          <Field label="使用代理" path="proxy_enabled" kind="check" {...f} />
          <Field label="代理端口" path="proxy_port" kind="number" {...f} />
          <Field label="开启本地接口" path="api_enabled" kind="check" {...f} />
          <Field label="本地接口端口" path="api_port" kind="number" {...f} />
        </div>
      </div>
      <div className="card">
        <h2>AI 模型</h2>
        <div className="fields">
          <Field label="GLM 密钥" path="glm5_api.api_key" kind="secret" {...f} />
          <Field label="GLM 模型" path="glm5_api.model_name" {...f}>
            <ModelPicker
              provider="glm"
              value={String(get(s, 'glm5_api.model_name') ?? '')}
              onChange={(v) => onChange('glm5_api.model_name', v)}
            />
          </Field>
          <Field label="DeepSeek 密钥" path="deepseek_api.api_key" kind="secret" {...f} />
          <Field label="DeepSeek 模型" path="deepseek_api.model_name" {...f}>
            <ModelPicker
              provider="deepseek"
              value={String(get(s, 'deepseek_api.model_name') ?? '')}
              onChange={(v) => onChange('deepseek_api.model_name', v)}
            />
          </Field>
        </div>
      </div>
      {MODULES.map((m) => {
        const key = `${m.id}_settings`;
        return (
          <div className="card" key={m.id}>
            <h2>{m.name}</h2>
            <div className="fields">
              {m.id !== 'coin' && <Field label="启用" path={`${key}.enabled`} kind="check" {...f} />}
              <Field label="信号服务地址" path={`${key}.signal_server_url`} {...f} />
              <Field label="下单服务地址" path={`${key}.order_server_url`} {...f} />
              <Field label="刷新间隔（分钟）" path={`${key}.refresh_interval_minutes`} kind="number" {...f} />
              {m.id === 'coin' &&
                ['binance', 'okx', 'bitget'].map((ex) => (
                  <fieldset key={ex}>
                    <legend>{ex.toUpperCase()}</legend>
                    <Field label="API Key" path={`${key}.${ex}.api_key`} kind="secret" {...f} />
                    <Field label="API Secret" path={`${key}.${ex}.api_secret`} kind="secret" {...f} />
                    <Field label="Passphrase" path={`${key}.${ex}.passphrase`} kind="secret" {...f} />
                    <Field label="本金" path={`${key}.${ex}.base_money`} kind="number" {...f} />
                  </fieldset>
                ))}
            </div>
          </div>
        );
      })}
      <div className="actions sticky">
        <AsyncButton onClick={save} className="primary">
          保存设置
        </AsyncButton>
        {note && <span className="notice ok inline">{note}</span>}
        <ErrorView error={error} />
      </div>
    </>
  );
}

function PasswordForm() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const typed = (set: (v: string) => void) => (v: string) => {
    set(v);
    setNote('');
    setError(undefined);
  };
  const change = async () => {
    setNote('');
    if (!current || !next) return setError('密码不能为空');
    if (next !== again) return setError('两次输入的新密码不一致');
    setError(undefined);
    try {
      await invoke('change_password', { req: { current_password: current, new_password: next } });
      setCurrent('');
      setNext('');
      setAgain('');
      setNote('锁屏密码已修改');
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div className="card">
      <h2>锁屏密码</h2>
      <div className="fields">
        <label className="field">
          <span>当前密码</span>
          <input type="password" value={current} onChange={(e) => typed(setCurrent)(e.target.value)} />
        </label>
        <label className="field">
          <span>新密码</span>
          <input type="password" value={next} onChange={(e) => typed(setNext)(e.target.value)} />
        </label>
        <label className="field">
          <span>确认新密码</span>
          <input type="password" value={again} onChange={(e) => typed(setAgain)(e.target.value)} />
        </label>
      </div>
      <div className="actions">
        <AsyncButton onClick={change}>修改密码</AsyncButton>
        {note && <span className="notice ok inline">{note}</span>}
      </div>
      <ErrorView error={error} />
    </div>
  );
}

interface SessionView {
  device_id: string;
  device_name: string;
  user: unknown;
  logged_in_at: number | string;
}

function userText(user: unknown): string {
  if (user && typeof user === 'object') {
    const u = user as Json;
    return String(u.email ?? u.name ?? u.username ?? u.id ?? '');
  }
  return typeof user === 'string' ? user : '';
}

const POLL_MS = 2000;

function AccountCard() {
  const session = useCommand<SessionView | null>('auth_get_session');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  const [waiting, setWaiting] = useState<string | null>(null);
  const pollTimer = useRef<number | undefined>(undefined);
  const stopPolling = () => {
    window.clearTimeout(pollTimer.current);
    pollTimer.current = undefined;
    setWaiting(null);
  };
  useEffect(() => () => window.clearTimeout(pollTimer.current), []);

  const login = async () => {
    setNote('');
    if (!email.trim() || !password) return setError('请输入邮箱和密码');
    setError(undefined);
    try {
      await invoke('auth_login', { email: email.trim(), password });
      setPassword('');
      setNote('已登录，开始同步');
      announceSignedIn();
      await session.reload();
    } catch (e) {
      setError(e);
    }
  };
  const oauth = async (provider: 'google' | 'github') => {
    setNote('');
    setError(undefined);
    try {
      const start = await invoke<{ ticket: string; url: string }>('auth_oauth_start', { provider });
      await openExternal(start.url);
      setWaiting(provider);
      const poll = async () => {
        try {
          const view = await invoke<SessionView | null>('auth_oauth_poll', { ticket: start.ticket });
          if (view) {
            stopPolling();
            setNote('已登录，开始同步');
            announceSignedIn();
            await session.reload();
            return;
          }
          pollTimer.current = window.setTimeout(poll, POLL_MS);
        } catch (e) {
          stopPolling();
          setError(e);
        }
      };
      pollTimer.current = window.setTimeout(poll, POLL_MS);
    } catch (e) {
      setError(e);
    }
  };
  const validate = async () => {
    setNote('');
    setError(undefined);
    try {
      await invoke('auth_validate');
      setNote('登录有效');
      await session.reload();
    } catch (e) {
      setError(e);
    }
  };
  const logout = async () => {
    setNote('');
    setError(undefined);
    try {
      await invoke('auth_logout');
      setNote('已退出登录');
      await session.reload();
    } catch (e) {
      setError(e);
    }
  };
  const s = session.data;
  return (
    <div className="card" id="account">
      <h2>账号</h2>
      <ErrorView error={session.error} />
      {s ? (
        <>
          <dl className="facts">
            <dt>用户</dt>
            <dd data-testid="session-user">{userText(s.user)}</dd>
            <dt>设备</dt>
            <dd>{s.device_name}</dd>
            <dt>登录时间</dt>
            <dd>{fmtTime(s.logged_in_at)}</dd>
          </dl>
          <div className="actions">
            <AsyncButton onClick={validate}>检查登录</AsyncButton>
            <AsyncButton onClick={logout}>退出登录</AsyncButton>
          </div>
        </>
      ) : (
        <>
          <div className="fields">
            <label className="field">
              <span>邮箱</span>
              <input
                type="email"
                value={email}
                onChange={(e) => {
                  setEmail(e.target.value);
                  setError(undefined);
                }}
                autoComplete="username"
              />
            </label>
            <label className="field">
              <span>密码</span>
              <input
                type="password"
                value={password}
                onChange={(e) => {
                  setPassword(e.target.value);
                  setError(undefined);
                }}
                autoComplete="current-password"
              />
            </label>
          </div>
          <div className="actions">
            <AsyncButton onClick={login} className="primary">
              登录
            </AsyncButton>
            <AsyncButton onClick={() => oauth('google')} disabled={waiting !== null}>
              Google 登录
            </AsyncButton>
            <AsyncButton onClick={() => oauth('github')} disabled={waiting !== null}>
              GitHub 登录
            </AsyncButton>
            {waiting && (
              <span className="notice inline">
                请在浏览器中完成登录…
                <button className="link" onClick={stopPolling}>
                  取消
                </button>
              </span>
            )}
          </div>
        </>
      )}
      {note && <div className="notice ok">{note}</div>}
      <ErrorView error={error} />
    </div>
  );
}

export default function SettingsPage() {
  const settings = useCommand<Json>('get_settings');
  const fonts = useCommand<string[]>('get_system_fonts');
  return (
    <section className="page" data-ready={settings.loading ? undefined : 'settings'}>
      <h1>设置</h1>
      <AccountCard />
      <ErrorView error={settings.error} />
      {settings.data && <GeneralForm initial={settings.data} fonts={fonts.data} />}
      <PasswordForm />
      <TranslationSettings />
      <UpdateCheck />
      <BackupSettings />
    </section>
  );
}

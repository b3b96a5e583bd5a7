import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router-dom';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtNum, fmtPct, fmtPrice } from '../format';
import { useCommand } from '../hooks';

// One order as the order server lists it; codes, units and time texts are the server's.
export interface OrderData {
  id: number;
  exchange: string;
  investment: string;
  inst_id: string;
  action: number;
  direction_label: string;
  is_simulated_mode: number;
  order_size: number;
  lever: number;
  win_rate: number;
  open_price: number | null;
  current_price: number | null;
  pnl: number | null;
  pnl_percent: number | null;
  stop_percent: number;
  time_type: string;
  start_time: string;
  stop_time: string;
  close_time: string | null;
  status: number;
  status_label: string;
  user: string;
  strategy_description: string;
  created_at: string;
}

export interface OrderSummary {
  total_orders: number;
  open_orders: number;
  closed_orders: number;
  total_pnl: number | null;
  win_count: number;
  loss_count: number;
}

export interface OrderResponse {
  orders: OrderData[];
  summary: OrderSummary | null;
  updated_at: string;
}

type Action = 'open' | 'close' | 'close_all';

// The order server's routes beside its list: {list URL}/open, /close and /close_all (query kept).
export function orderEndpoint(listUrl: string, action: Action): string {
  try {
    const u = new URL(listUrl);
    u.pathname = `${u.pathname.replace(/\/+$/, '')}/${action}`;
    return u.toString();
  } catch {
    return `${listUrl.replace(/\/+$/, '')}/${action}`;
  }
}

const INT32_MAX = 2147483647;
const EXCHANGES = ['binance', 'okx', 'bitget'];

// Optional positive number: '' is none.
function positive(v: string, label: string, problems: string[]): number | null {
  if (v.trim() === '') return null;
  const n = Number(v);
  if (!Number.isFinite(n) || n <= 0) problems.push(`${label}须为大于 0 的数`);
  return n;
}

export interface OpenForm {
  exchange: string;
  simulated: boolean;
  win_percent: string;
  stop_percent: string;
  lever: string;
  time_type: string;
  json_content: string;
}

// The open request built from the form, or the problems that stop it.
export function openOrderRequest(f: OpenForm): { request?: Record<string, unknown>; problems: string[] } {
  const problems: string[] = [];
  if (!f.exchange.trim()) problems.push('请填写交易所');
  const win = positive(f.win_percent, '止盈百分比', problems);
  const stop = positive(f.stop_percent, '止损百分比', problems);
  let lever: number | null = null;
  if (f.lever.trim() !== '') {
    lever = Number(f.lever);
    if (!Number.isInteger(lever) || lever <= 0 || lever > INT32_MAX) problems.push('杠杆须为大于 0 的整数');
  }
  if (!f.time_type.trim()) problems.push('请填写时间类型');
  if (!f.json_content.trim()) problems.push('请填写订单内容');
  else
    try {
      JSON.parse(f.json_content);
    } catch {
      problems.push('订单内容须为有效的 JSON');
    }
  if (problems.length) return { problems };
  return {
    problems,
    request: {
      exchange: f.exchange.trim(),
      is_simulated_mode: f.simulated ? 1 : 0,
      win_percent: win,
      stop_percent: stop,
      lever,
      time_type: f.time_type.trim(),
      json_content: f.json_content,
    },
  };
}

// The close request of one listed order; its members come from the server's own record.
export function closeOrderRequest(o: OrderData): Record<string, unknown> {
  return {
    exchange: o.exchange,
    id: o.id,
    user: o.user,
    is_simulated_mode: o.is_simulated_mode,
    inst_id: o.inst_id,
    action: o.action,
    order_size: o.order_size,
  };
}

// The overall time-outs of the order commands: a call that fails this late ran out of time.
export const ORDER_TIMEOUT_MS = { list: 10_000, open: 30_000, close: 30_000, close_all: 60_000 } as const;
const SERVICE = '下单服务';

// A failed order call as the page shows it: a failure that came at the end of the command's time-out
// is the server not answering, which the command's text does not tell apart from a refused connection.
export function orderFailure(e: unknown, elapsedMs: number, limitMs: number): unknown {
  const late = elapsedMs >= limitMs - 1000;
  if (late && typeof e === 'string' && /^error (sending request|decoding response body)/.test(e))
    return { code: 'ORDER_TIMEOUT', message: e };
  return e;
}

// The reply of an order action as a short sentence; `refused` when the server says it did not act.
export function replySentence(
  action: Action,
  value: unknown,
  order?: Pick<OrderData, 'id' | 'inst_id'>,
): { text: string; refused: boolean } {
  const v = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const message = typeof v.message === 'string' && v.message ? v.message : typeof v.msg === 'string' ? v.msg : '';
  if (v.success === false || v.ok === false) return { text: `${SERVICE}未执行：${message || '未说明原因'}`, refused: true };
  const id = typeof v.id === 'number' || typeof v.id === 'string' ? v.id : order?.id;
  const tail = message ? `（${message}）` : '';
  if (action === 'open') return { text: `已开仓${id !== undefined ? ` #${id}` : ''}${tail}`, refused: false };
  if (action === 'close')
    return { text: `已平仓${id !== undefined ? ` #${id}` : ''}${order ? ` ${order.inst_id}` : ''}${tail}`, refused: false };
  const closed = typeof v.closed === 'number' ? v.closed : typeof v.count === 'number' ? v.count : undefined;
  return { text: closed !== undefined ? `已全部平仓：平掉 ${closed} 单${tail}` : `已提交全部平仓${tail}`, refused: false };
}

const rawText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

function Reply({ action, value, order }: { action: Action; value: unknown; order?: OrderData }) {
  const { text, refused } = replySentence(action, value, order);
  return (
    <div className={refused ? 'notice error' : 'notice ok'} role="status" title={rawText(value)}>
      <span>{text}</span>
      <details className="error-detail">
        <summary>答复原文</summary>
        <code>{rawText(value)}</code>
      </details>
    </div>
  );
}

// One order action against the server: clears the last answer, sends, keeps the reply or the error,
// then reloads the list. A failed close-all leaves the orders in an unknown state: the view says so and
// offers to read the list again.
function useOrderCall(url: string, onDone: () => Promise<void>) {
  const [error, setError] = useState<unknown>(undefined);
  const [reply, setReply] = useState<{ action: Action; value: unknown; order?: OrderData } | undefined>(undefined);
  const [unknownOutcome, setUnknownOutcome] = useState(false);
  const clear = () => {
    setError(undefined);
    setReply(undefined);
    setUnknownOutcome(false);
  };
  const send = async (command: string, action: Action, request: Record<string, unknown>, order?: OrderData) => {
    clear();
    const started = Date.now();
    try {
      const value = await invoke(command, { url: orderEndpoint(url, action), request });
      setReply({ action, value, order });
    } catch (e) {
      setError(orderFailure(e, Date.now() - started, ORDER_TIMEOUT_MS[action]));
      if (action === 'close_all') setUnknownOutcome(true);
      return;
    }
    await onDone();
  };
  const view = () => (
    <>
      <ErrorView error={error} service={SERVICE} />
      {unknownOutcome && (
        <div className="notice warn" role="alert" data-testid="close-all-unknown">
          全部平仓的结果未知：下单服务可能已平掉部分或全部订单。请刷新订单列表核对后再操作。
          <button className="link" onClick={() => void onDone()}>
            刷新订单列表
          </button>
        </div>
      )}
      {reply !== undefined && <Reply {...reply} />}
    </>
  );
  return { clear, clearError: () => setError(undefined), send, view };
}

function ExchangeInput({ value, onChange, id }: { value: string; onChange: (v: string) => void; id: string }) {
  return (
    <>
      <input list={`${id}-exchanges`} aria-label="交易所" value={value} onChange={(e) => onChange(e.target.value)} />
      <datalist id={`${id}-exchanges`}>
        {EXCHANGES.map((x) => (
          <option key={x} value={x} />
        ))}
      </datalist>
    </>
  );
}

function Labelled({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

// What the user typed into the forms, per module: kept while the page lives, so that changing the tab
// and coming back finds the form as it was left.
const openDrafts = new Map<string, OpenForm>();
const closeAllDrafts = new Map<string, { user: string; direction: string }>();

// State that starts from and writes through to a draft of `drafts`.
function useDraft<T>(drafts: Map<string, T>, key: string, initial: () => T): [T, (update: (cur: T) => T) => void] {
  const [value, setValue] = useState<T>(() => drafts.get(key) ?? initial());
  const update = useCallback(
    (f: (cur: T) => T) =>
      setValue((cur) => {
        const next = f(cur);
        drafts.set(key, next);
        return next;
      }),
    [drafts, key],
  );
  return [value, update];
}

function OpenOrderCard({ module, url, onDone }: { module: string; url: string; onDone: () => Promise<void> }) {
  const [f, setF] = useDraft<OpenForm>(openDrafts, module, () => ({
    exchange: module === 'coin' ? 'okx' : '',
    simulated: true,
    win_percent: '',
    stop_percent: '',
    lever: '',
    time_type: '',
    json_content: '',
  }));
  const [problems, setProblems] = useState<string[]>([]);
  const call = useOrderCall(url, onDone);
  // A change of the form ends the problems and the error of the last attempt.
  const edit = (k: keyof OpenForm) => (v: string | boolean) => {
    setF((cur) => ({ ...cur, [k]: v }));
    setProblems([]);
    call.clearError();
  };
  const optionalNumber = (k: 'win_percent' | 'stop_percent' | 'lever', label: string) => (
    <Labelled label={`${label}（可空）`}>
      <input type="number" aria-label={label} value={f[k]} onChange={(e) => edit(k)(e.target.value)} />
    </Labelled>
  );
  const checked = openOrderRequest(f);
  const send = async () => {
    call.clear();
    setProblems(checked.problems);
    if (checked.request) await call.send('send_open_order', 'open', checked.request);
  };
  return (
    <div className="card">
      <h2>开仓</h2>
      <div className="fields">
        <Labelled label="交易所">
          <ExchangeInput id={`open-${module}`} value={f.exchange} onChange={edit('exchange')} />
        </Labelled>
        <label className="check field">
          <input type="checkbox" checked={f.simulated} onChange={(e) => edit('simulated')(e.target.checked)} />
          <span>模拟下单</span>
        </label>
        {optionalNumber('win_percent', '止盈百分比')}
        {optionalNumber('stop_percent', '止损百分比')}
        {optionalNumber('lever', '杠杆')}
        <Labelled label="时间类型">
          <input aria-label="时间类型" value={f.time_type} onChange={(e) => edit('time_type')(e.target.value)} />
        </Labelled>
      </div>
      <label className="field">
        <span>订单内容（JSON，由下单服务解读）</span>
        <textarea
          rows={4}
          aria-label="订单内容"
          spellCheck={false}
          value={f.json_content}
          onChange={(e) => edit('json_content')(e.target.value)}
        />
      </label>
      {problems.map((p) => (
        <div key={p} className="notice error" role="alert">
          {p}
        </div>
      ))}
      <div className="actions">
        <AsyncButton
          className="primary"
          onClick={send}
          confirm={checked.request ? `确认向下单服务提交${f.simulated ? '模拟' : '实盘'}开仓？` : undefined}
        >
          开仓
        </AsyncButton>
      </div>
      {call.view()}
    </div>
  );
}

// Closes every order of one user in one direction. The order server is asked with the user and the
// direction only, so this reaches the user's orders on every exchange.
function CloseAllCard({ module, url, onDone }: { module: string; url: string; onDone: () => Promise<void> }) {
  const [f, setF] = useDraft(closeAllDrafts, module, () => ({ user: '', direction: '' }));
  const call = useOrderCall(url, onDone);
  const user = f.user.trim();
  const direction = f.direction.trim();
  const scope = `${user ? `用户 ${user} ` : '所有用户'}在所有交易所的${direction ? `方向为“${direction}”的` : '全部'}订单`;
  const send = async () => {
    // The command's request names an exchange, which the order server is never told.
    await call.send('close_all_orders', 'close_all', { exchange: '', user: user || null, direction: direction || null });
  };
  return (
    <div className="card">
      <h2>全部平仓</h2>
      <p className="muted">平掉下单服务上该用户在所有交易所中该方向的全部订单；用户或方向留空即不限。</p>
      <div className="fields">
        <Labelled label="用户（可空）">
          <input
            aria-label="用户"
            value={f.user}
            onChange={(e) => {
              setF((c) => ({ ...c, user: e.target.value }));
              call.clearError();
            }}
          />
        </Labelled>
        <Labelled label="方向（可空，空为全部）">
          <input
            aria-label="方向"
            value={f.direction}
            onChange={(e) => {
              setF((c) => ({ ...c, direction: e.target.value }));
              call.clearError();
            }}
          />
        </Labelled>
      </div>
      <div className="actions">
        <AsyncButton className="danger" onClick={send} confirm={`确认平掉${scope}？`}>
          全部平仓
        </AsyncButton>
      </div>
      {call.view()}
    </div>
  );
}

const isOpen = (o: OrderData) => !o.close_time;
const signed = (v: number | null) => (typeof v === 'number' ? (v >= 0 ? 'up' : 'down') : '');

// A quantity with at most six decimals and no trailing zeros.
export function fmtQty(v: number | null | undefined): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  return String(Number(v.toFixed(6)));
}

// A time text of the order server ("2026-12-17T08:00:00.123456", "2026-12-17 08:00:00Z") as
// "2026-12-17 08:00": a text with a zone is shown in local time, one without as written.
export function fmtOrderTime(text: string | null | undefined): string {
  if (typeof text !== 'string' || !text.trim()) return '—';
  const m = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2})(:\d{2}(\.\d+)?)?\s*([Zz]|[+-]\d{2}:?\d{2})?$/.exec(text.trim());
  if (!m) return text;
  if (!m[5]) return `${m[1]} ${m[2]}`;
  const ms = Date.parse(text.trim().replace(' ', 'T'));
  if (!Number.isFinite(ms)) return `${m[1]} ${m[2]}`;
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// The heading of a column that holds two values, one under the other.
function Head({ top, bottom, className }: { top: string; bottom: string; className?: string }) {
  return (
    <th className={className} aria-label={`${top} / ${bottom}`}>
      {top}
      <span className="sub">{bottom}</span>
    </th>
  );
}

function OrderTable({ url, list, onDone }: { url: string; list: OrderResponse; onDone: () => Promise<void> }) {
  const call = useOrderCall(url, onDone);
  const close = (o: OrderData) => call.send('send_close_order', 'close', closeOrderRequest(o), o);
  const s = list.summary;
  return (
    <>
      {s && (
        <div className="stats">
          <div>
            <span>订单</span>
            <b>{s.total_orders}</b>
          </div>
          <div>
            <span>持仓 / 已平仓</span>
            <b>
              {s.open_orders} / {s.closed_orders}
            </b>
          </div>
          <div>
            <span>总盈亏</span>
            <b className={signed(s.total_pnl)}>{fmtNum(s.total_pnl)}</b>
          </div>
          <div>
            <span>胜 / 负</span>
            <b>
              {s.win_count} / {s.loss_count}
            </b>
          </div>
        </div>
      )}
      {call.view()}
      {list.orders.length === 0 ? (
        <div className="empty">暂无订单</div>
      ) : (
        // Two lines a row, related values under each other, so that every figure shows whole in a
        // window of the smallest size; only a very large text size makes the table scroll.
        <div className="scroll-x">
          <table className="grid order-table">
            <thead>
              <tr>
                <Head top="操作" bottom="平仓时间" className="act" />
                <th>编号</th>
                <Head top="品种" bottom="交易所" />
                <Head top="方向" bottom="状态" />
                <Head top="数量" bottom="杠杆" className="num" />
                <Head top="开仓价" bottom="现价" className="num" />
                <Head top="盈亏" bottom="盈亏%" className="num" />
                <th>开始时间</th>
                <Head top="用户" bottom="策略" />
              </tr>
            </thead>
            <tbody>
              {list.orders.map((o, i) => (
                <tr key={`${o.id}-${i}`} data-order-id={o.id}>
                  <td className="act">
                    {isOpen(o) ? (
                      <AsyncButton onClick={() => close(o)} confirm={`平仓 #${o.id}？`}>
                        平仓
                      </AsyncButton>
                    ) : (
                      <span className="muted time" title={o.close_time ?? ''}>
                        {fmtOrderTime(o.close_time)}
                      </span>
                    )}
                  </td>
                  <td>
                    {o.id}
                    {o.is_simulated_mode ? <span className="badge sub-badge">模拟</span> : null}
                  </td>
                  <td className="clip" title={`${o.inst_id}\n${o.exchange}`}>
                    {o.inst_id}
                    <span className="sub">{o.exchange}</span>
                  </td>
                  <td>
                    {o.direction_label}
                    <span className="sub">{o.status_label}</span>
                  </td>
                  <td className="num" title={String(o.order_size)}>
                    {fmtQty(o.order_size)}
                    <span className="sub">{o.lever} 倍</span>
                  </td>
                  <td className="num">
                    {fmtPrice(o.open_price)}
                    <span className="sub">{fmtPrice(o.current_price)}</span>
                  </td>
                  <td className={`num ${signed(o.pnl)}`}>
                    {fmtNum(o.pnl)}
                    <span className={`sub ${signed(o.pnl_percent)}`}>{fmtPct(o.pnl_percent)}</span>
                  </td>
                  <td className="time" title={o.start_time}>
                    {fmtOrderTime(o.start_time)}
                  </td>
                  <td className="clip" title={`${o.user}\n${o.strategy_description}`}>
                    {o.user}
                    <span className="sub">{o.strategy_description || '—'}</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}

// useCommand that also tells how long its last call took (to tell a time-out from a refusal).
function useTimedCommand<T>(command: string, args: Record<string, unknown>) {
  const loaded = useCommand<T>(command, args);
  const was = useRef(false);
  const started = useRef(0);
  const elapsed = useRef(0);
  if (loaded.loading && !was.current) started.current = Date.now();
  if (!loaded.loading && was.current) elapsed.current = Date.now() - started.current;
  was.current = loaded.loading;
  return { ...loaded, elapsed: elapsed.current };
}

// The list with its actions for one order server; reports when its first load has settled.
function OrderBoard({ module, url, onSettled }: { module: string; url: string; onSettled: () => void }) {
  const list = useTimedCommand<OrderResponse>('fetch_orders', { url });
  const settled = list.data !== undefined || list.error !== undefined;
  useEffect(() => {
    if (settled) onSettled();
  }, [settled, onSettled]);
  return (
    <>
      <div className="card">
        <div className="card-head">
          <h2>订单</h2>
          <span className="muted">{list.data ? `更新于 ${fmtOrderTime(list.data.updated_at)}` : ''}</span>
          <div className="actions">
            <AsyncButton onClick={list.reload}>刷新</AsyncButton>
          </div>
        </div>
        <div className="muted clip" title={url}>
          下单服务：{url}
        </div>
        {list.loading && (
          <div className="loading" role="status" data-testid="orders-loading">
            {list.data ? '正在刷新订单…' : '正在读取订单…'}
          </div>
        )}
        {!list.loading && (
          <ErrorView error={orderFailure(list.error, list.elapsed, ORDER_TIMEOUT_MS.list)} service={SERVICE} />
        )}
        {list.data && <OrderTable url={url} list={list.data} onDone={list.reload} />}
      </div>
      <OpenOrderCard module={module} url={url} onDone={list.reload} />
      <CloseAllCard module={module} url={url} onDone={list.reload} />
    </>
  );
}

type Json = Record<string, unknown>;

// The module's order server from the settings; '' when none is set.
export function orderServerUrl(settings: Json | undefined, module: string): string {
  const own = settings?.[`${module}_settings`];
  const url = own && typeof own === 'object' ? (own as Json).order_server_url : undefined;
  return typeof url === 'string' ? url.trim() : '';
}

// The "实盘订单" tab of a market page: live orders on the module's order server.
export default function OrdersPanel({ module }: { module: string }) {
  const settings = useCommand<Json>('get_settings');
  const [listed, setListed] = useState(false);
  const onSettled = useCallback(() => setListed(true), []);
  const url = orderServerUrl(settings.data, module);
  const settingsSettled = settings.data !== undefined || settings.error !== undefined;
  const ready = settingsSettled && (!url || listed);
  return (
    <div className="panel orders" data-panel="orders" data-ready={ready ? `orders-${module}` : undefined}>
      <ErrorView error={settings.error} />
      {settings.data && !url && (
        <div className="notice warn">
          尚未设置本市场的下单服务地址，请在 <Link to="/settings">设置</Link> 中填写“下单服务地址”。
        </div>
      )}
      {url && <OrderBoard key={url} module={module} url={url} onSettled={onSettled} />}
    </div>
  );
}

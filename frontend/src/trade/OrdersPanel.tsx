import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { Link } from 'react-router-dom';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtNum, fmtPct } from '../format';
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

const answerText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

function Reply({ title, value }: { title: string; value: unknown }) {
  return (
    <div className="notice ok">
      {title}：<code>{answerText(value)}</code>
    </div>
  );
}

// One order action against the server: clears the last answer, sends, keeps the reply or the error
// text, then reloads the list.
function useOrderCall(url: string, onDone: () => Promise<void>) {
  const [error, setError] = useState<unknown>(undefined);
  const [reply, setReply] = useState<unknown>(undefined);
  const clear = () => {
    setError(undefined);
    setReply(undefined);
  };
  const send = async (command: string, action: Action, request: Record<string, unknown>) => {
    clear();
    try {
      setReply(await invoke(command, { url: orderEndpoint(url, action), request }));
      await onDone();
    } catch (e) {
      setError(e);
    }
  };
  const view = (title: string) => (
    <>
      <ErrorView error={error} />
      {reply !== undefined && <Reply title={title} value={reply} />}
    </>
  );
  return { clear, send, view };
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

function OpenOrderCard({ module, url, onDone }: { module: string; url: string; onDone: () => Promise<void> }) {
  const [f, setF] = useState<OpenForm>({
    exchange: module === 'coin' ? 'okx' : '',
    simulated: true,
    win_percent: '',
    stop_percent: '',
    lever: '',
    time_type: '',
    json_content: '',
  });
  const [problems, setProblems] = useState<string[]>([]);
  const call = useOrderCall(url, onDone);
  const edit = (k: keyof OpenForm) => (v: string | boolean) => setF((cur) => ({ ...cur, [k]: v }));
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
      {call.view('下单服务答复')}
    </div>
  );
}

function CloseAllCard({ module, url, onDone }: { module: string; url: string; onDone: () => Promise<void> }) {
  const [exchange, setExchange] = useState(module === 'coin' ? 'okx' : '');
  const [user, setUser] = useState('');
  const [direction, setDirection] = useState('');
  const [problem, setProblem] = useState('');
  const call = useOrderCall(url, onDone);
  const send = async () => {
    call.clear();
    setProblem(exchange.trim() ? '' : '请填写交易所');
    if (!exchange.trim()) return;
    const request = { exchange: exchange.trim(), user: user.trim() || null, direction: direction.trim() || null };
    await call.send('close_all_orders', 'close_all', request);
  };
  return (
    <div className="card">
      <h2>全部平仓</h2>
      <div className="fields">
        <Labelled label="交易所">
          <ExchangeInput id={`closeall-${module}`} value={exchange} onChange={setExchange} />
        </Labelled>
        <Labelled label="用户（可空）">
          <input aria-label="用户" value={user} onChange={(e) => setUser(e.target.value)} />
        </Labelled>
        <Labelled label="方向（可空，空为全部）">
          <input aria-label="方向" value={direction} onChange={(e) => setDirection(e.target.value)} />
        </Labelled>
      </div>
      {problem && (
        <div className="notice error" role="alert">
          {problem}
        </div>
      )}
      <div className="actions">
        <AsyncButton
          className="danger"
          onClick={send}
          confirm={exchange.trim() ? '确认平掉所有符合条件的订单？' : undefined}
        >
          全部平仓
        </AsyncButton>
      </div>
      {call.view('下单服务答复')}
    </div>
  );
}

const isOpen = (o: OrderData) => !o.close_time;
const signed = (v: number | null) => (typeof v === 'number' ? (v >= 0 ? 'up' : 'down') : '');

function OrderTable({ url, list, onDone }: { url: string; list: OrderResponse; onDone: () => Promise<void> }) {
  const call = useOrderCall(url, onDone);
  const close = (o: OrderData) => call.send('send_close_order', 'close', closeOrderRequest(o));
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
      {call.view('平仓答复')}
      {list.orders.length === 0 ? (
        <div className="empty">暂无订单</div>
      ) : (
        <div className="scroll-x">
          <table className="grid">
            <thead>
              <tr>
                <th>编号</th>
                <th>交易所</th>
                <th>品种</th>
                <th>方向</th>
                <th>状态</th>
                <th className="num">数量</th>
                <th className="num">杠杆</th>
                <th className="num">开仓价</th>
                <th className="num">现价</th>
                <th className="num">盈亏</th>
                <th className="num">盈亏%</th>
                <th>开始</th>
                <th>用户</th>
                <th>策略</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {list.orders.map((o, i) => (
                <tr key={`${o.id}-${i}`}>
                  <td>{o.id}</td>
                  <td>{o.exchange}</td>
                  <td>{o.inst_id}</td>
                  <td>{o.direction_label}</td>
                  <td>
                    {o.status_label}
                    {o.is_simulated_mode ? <span className="badge">模拟</span> : null}
                  </td>
                  <td className="num">{o.order_size}</td>
                  <td className="num">{o.lever}</td>
                  <td className="num">{fmtNum(o.open_price, 4)}</td>
                  <td className="num">{fmtNum(o.current_price, 4)}</td>
                  <td className={`num ${signed(o.pnl)}`}>{fmtNum(o.pnl)}</td>
                  <td className={`num ${signed(o.pnl_percent)}`}>{fmtPct(o.pnl_percent)}</td>
                  <td>{o.start_time}</td>
                  <td>{o.user}</td>
                  <td className="clip" title={o.strategy_description}>
                    {o.strategy_description || '—'}
                  </td>
                  <td>
                    {isOpen(o) ? (
                      <AsyncButton onClick={() => close(o)} confirm={`确认平仓 ${o.inst_id}（编号 ${o.id}）？`}>
                        平仓
                      </AsyncButton>
                    ) : (
                      <span className="muted">{o.close_time}</span>
                    )}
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

// The list with its actions for one order server; reports when its first load has settled.
function OrderBoard({ module, url, onSettled }: { module: string; url: string; onSettled: () => void }) {
  const list = useCommand<OrderResponse>('fetch_orders', { url });
  const settled = list.data !== undefined || list.error !== undefined;
  useEffect(() => {
    if (settled) onSettled();
  }, [settled, onSettled]);
  return (
    <>
      <div className="card">
        <div className="card-head">
          <h2>订单</h2>
          <span className="muted">{list.data ? `更新于 ${list.data.updated_at}` : ''}</span>
          <div className="actions">
            <AsyncButton onClick={list.reload}>刷新</AsyncButton>
          </div>
        </div>
        <div className="muted clip" title={url}>
          下单服务：{url}
        </div>
        <ErrorView error={list.error} />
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

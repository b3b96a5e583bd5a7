import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { SETTINGS_SAVED } from '../events';
import { useCommand } from '../hooks';
import { MODULES } from '../modules';
import { portProblem } from '../validate';

type Json = Record<string, unknown>;

const DEFAULT_PORT = 18080;

// The two read-only tools the local MCP endpoint offers, as it describes them to AI clients.
const TOOLS = [
  {
    name: 'get_trade_signals',
    summary: '读取某个市场的组合回测汇总与明细，以及 AI 模型信号（latest 为当前可交易的信号），数据来自本机镜像。',
    description:
      'Fetch trading signals for coin, A-share (agu), futures, bond, or convertible bond (cb). Read-only. Returns the portfolio backtest summary/detail and the AI model signals (per-bar long/short baskets, latest = current tradable signal), mirrored locally from the signal service.',
  },
  {
    name: 'get_trade_orders',
    summary: '读取某个市场下单服务上的实盘订单（持仓），含盈亏、状态、杠杆等；需在设置中填写该市场的下单服务地址。',
    description:
      'Fetch live/real trading orders (positions) for coin, A-share (agu), futures, bond, or convertible bond (cb). Read-only. Returns order list with PnL, status, leverage, etc.',
  },
];

export const mcpUrl = (port: number) => `http://127.0.0.1:${port}/mcp`;

export function clientConfig(port: number): string {
  return JSON.stringify({ mcpServers: { corvane: { type: 'sse', url: mcpUrl(port) } } }, null, 2);
}

// Copies through the clipboard interface, else by selecting the text for a copy command.
async function copyText(text: string, area: HTMLTextAreaElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back to the selection below
  }
  if (!area) return false;
  area.focus();
  area.select();
  try {
    return document.execCommand?.('copy') === true;
  } catch {
    return false;
  }
}

function ServerForm({ initial, onSaved }: { initial: Json; onSaved: () => Promise<void> }) {
  const [enabled, setEnabled] = useState(initial.api_enabled === true);
  const [port, setPort] = useState(String(initial.api_port ?? DEFAULT_PORT));
  const [problem, setProblem] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(undefined);
  const [note, setNote] = useState('');
  // A change of the form ends the outcome of the last save.
  const changed = () => {
    setError(undefined);
    setProblem(null);
    setNote('');
  };
  const save = async () => {
    setError(undefined);
    setNote('');
    const p = portProblem(port.trim());
    setProblem(p);
    if (p) return;
    const out: Json = { ...initial, api_enabled: enabled, api_port: Number(port.trim()) };
    try {
      await invoke('save_settings', { settings: out });
      window.dispatchEvent(new CustomEvent(SETTINGS_SAVED, { detail: out }));
    } catch (e) {
      setError(e);
      return;
    }
    try {
      await invoke('restart_api_server');
      setNote(enabled ? '已保存，本地接口已按新设置重启' : '已保存，本地接口已关闭');
    } catch (e) {
      setError(e);
    }
    await onSaved();
  };
  return (
    <div className="card">
      <h2>本地接口</h2>
      <div className="fields">
        <label className="check field">
          <input
            type="checkbox"
            checked={enabled}
            onChange={(e) => {
              setEnabled(e.target.checked);
              changed();
            }}
          />
          <span>开启本地接口</span>
        </label>
        <label className="field">
          <span>端口</span>
          <input
            type="number"
            aria-label="端口"
            value={port}
            onChange={(e) => {
              setPort(e.target.value);
              changed();
            }}
          />
          {problem && <small className="problem">{problem}</small>}
        </label>
      </div>
      <div className="actions">
        <AsyncButton className="primary" onClick={save}>
          保存并重启
        </AsyncButton>
      </div>
      {note && <div className="notice ok">{note}</div>}
      <ErrorView error={error} />
    </div>
  );
}

export default function McpPage() {
  const settings = useCommand<Json>('get_settings');
  const area = useRef<HTMLTextAreaElement>(null);
  const [copied, setCopied] = useState('');
  const ready = settings.data !== undefined || settings.error !== undefined;
  const s = settings.data;
  const port = typeof s?.api_port === 'number' ? s.api_port : DEFAULT_PORT;
  const enabled = s?.api_enabled === true;
  const config = clientConfig(port);
  useEffect(() => setCopied(''), [config]);
  const copy = async () => setCopied((await copyText(config, area.current)) ? '已复制' : '无法复制，请手动选中后复制');
  return (
    <section className="page mcp" data-ready={ready ? 'mcp' : undefined}>
      <h1>MCP</h1>
      <p className="muted">
        开启本地接口后，支持 MCP 的 AI 客户端可以在本机读取各市场的信号和实盘订单。接口只监听 127.0.0.1，且只读。
      </p>
      <ErrorView error={settings.error} />
      {s && (
        <>
          <div className="card">
            <h2>状态</h2>
            <dl className="facts">
              <dt>本地接口</dt>
              <dd>
                <span className={enabled ? 'badge on' : 'badge'}>{enabled ? '已开启' : '已关闭'}</span>
              </dd>
              <dt>端口</dt>
              <dd>{port}</dd>
              <dt>事件流（SSE）</dt>
              <dd>
                <code>{mcpUrl(port)}</code>
              </dd>
              <dt>消息地址</dt>
              <dd>
                <code>{`http://127.0.0.1:${port}/mcp/message?session={会话 ID}`}</code>
              </dd>
            </dl>
            {!enabled && <div className="notice warn">本地接口未开启，客户端暂时无法连接。</div>}
          </div>
          <ServerForm initial={s} onSaved={settings.reload} />
          <div className="card">
            <h2>如何连接</h2>
            <ol className="steps">
              <li>
                客户端用 GET 打开事件流 <code>{mcpUrl(port)}</code>，第一条事件 <code>endpoint</code> 给出本次会话的消息地址
                <code>/mcp/message?session=…</code>。
              </li>
              <li>客户端把 JSON-RPC 消息 POST 到该地址；答复既在 POST 的响应中，也作为事件出现在事件流里（协议版本 2024-11-05）。</li>
              <li>把下面的配置加入客户端的 MCP 服务器列表（传输方式为 SSE）。</li>
            </ol>
            <textarea ref={area} className="code" readOnly rows={8} aria-label="客户端配置" value={config} />
            <div className="actions">
              <AsyncButton onClick={copy}>复制配置</AsyncButton>
              {copied && <span className="muted">{copied}</span>}
            </div>
          </div>
          <div className="card">
            <h2>工具</h2>
            <p className="muted">
              两个工具都需要参数 <code>module</code>，取值为 {MODULES.map((m) => `${m.id}（${m.name}）`).join('、')}。
            </p>
            <table className="grid">
              <thead>
                <tr>
                  <th>名称</th>
                  <th>说明</th>
                </tr>
              </thead>
              <tbody>
                {TOOLS.map((t) => (
                  <tr key={t.name}>
                    <td>
                      <code>{t.name}</code>
                    </td>
                    <td>
                      <div>{t.summary}</div>
                      <div className="muted">{t.description}</div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div className="card">
            <h2>REST 接口</h2>
            <p className="muted">同一端口还提供两个只读的 HTTP 接口，答复形如 {'{"success":true,"data":…}'}：</p>
            <ul className="list">
              <li>
                <code>{`http://127.0.0.1:${port}/api/trade/{module}/signals`}</code>
              </li>
              <li>
                <code>{`http://127.0.0.1:${port}/api/trade/{module}/orders`}</code>
              </li>
            </ul>
          </div>
        </>
      )}
    </section>
  );
}

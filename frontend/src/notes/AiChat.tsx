// The AI assistant beside the note editor: sends the note and a request, shows the answer while it
// streams in ("ai-chat-token") and can put an article it returns into the note.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { useCommand } from '../hooks';
import type { LinkTarget } from './MarkdownPreview';

const MarkdownPreview = lazy(() => import('./MarkdownPreview'));

interface ApiConfig {
  api_key?: string;
  model_name?: string;
}
interface AiSettings {
  glm5_api?: ApiConfig;
  deepseek_api?: ApiConfig;
}

const PROVIDERS = [
  { id: 'deepseek', name: 'DeepSeek', key: 'deepseek_api', model: 'deepseek-chat' },
  { id: 'glm', name: 'GLM', key: 'glm5_api', model: 'glm-4-flash' },
] as const;

interface Message {
  role: 'user' | 'assistant';
  text: string;
  failed?: boolean;
}

// The article inside the first ```markdown block of an answer, if any.
export function articleOf(answer: string): string | null {
  const m = /```(?:markdown|md)[^\S\n]*\n([\s\S]*?)\n?```/i.exec(answer);
  return m ? m[1] : null;
}

interface Props {
  content: string;
  mediaPort: number;
  onLink: (target: LinkTarget) => void;
  onApply: (article: string) => void;
}

export function AiChat({ content, mediaPort, onLink, onApply }: Props) {
  const settings = useCommand<AiSettings>('get_settings');
  const [provider, setProvider] = useState<string | null>(null);
  const [request, setRequest] = useState('');
  const [messages, setMessages] = useState<Message[]>([]);
  const [streaming, setStreaming] = useState<string | null>(null);
  const [asText, setAsText] = useState(false);
  const [error, setError] = useState<unknown>(undefined);
  const stop = useRef<(() => void) | null>(null);
  useEffect(() => () => stop.current?.(), []);

  const configured = (id: string) => {
    const p = PROVIDERS.find((x) => x.id === id)!;
    return !!settings.data?.[p.key]?.api_key;
  };
  // The first provider with a key unless the user chose one.
  const chosen = provider ?? PROVIDERS.find((p) => configured(p.id))?.id ?? 'deepseek';
  const modelOf = (id: string) => {
    const p = PROVIDERS.find((x) => x.id === id)!;
    return settings.data?.[p.key]?.model_name || p.model;
  };

  const send = async () => {
    const message = request.trim();
    if (!message) return setError('请输入要问 AI 的内容');
    setError(undefined);
    setMessages((m) => [...m, { role: 'user', text: message }]);
    setRequest('');
    let pieces = '';
    setStreaming('');
    // Only one chat runs at a time: the pieces of two could not be told apart.
    stop.current = listen<string>('ai-chat-token', (piece) => {
      pieces += typeof piece === 'string' ? piece : '';
      setStreaming(pieces);
    });
    try {
      const answer = await invoke<string>('send_ai_message', { content, message, model: chosen });
      setMessages((m) => [...m, { role: 'assistant', text: typeof answer === 'string' ? answer : pieces }]);
    } catch (e) {
      if (pieces) setMessages((m) => [...m, { role: 'assistant', text: pieces, failed: true }]);
      setError(e);
    } finally {
      stop.current?.();
      stop.current = null;
      setStreaming(null);
    }
  };

  return (
    <aside className="ai-chat" aria-label="AI 助手">
      <div className="card-head">
        <h3>AI 助手</h3>
        <label className="check">
          <input type="checkbox" checked={asText} onChange={(e) => setAsText(e.target.checked)} />
          纯文本
        </label>
      </div>
      <label className="field">
        <span>模型</span>
        <select aria-label="AI 模型" value={chosen} onChange={(e) => setProvider(e.target.value)}>
          {PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}（{modelOf(p.id)}）{configured(p.id) ? '' : ' · 未配置'}
            </option>
          ))}
        </select>
      </label>
      {settings.data && !configured(chosen) && (
        <div className="notice warn">此模型尚未配置 API Key，请先在设置中填写</div>
      )}
      <ErrorView error={settings.error} />
      <div className="ai-messages">
        {messages.map((m, i) => (
          <div key={i} className={`ai-message ${m.role}${m.failed ? ' failed' : ''}`}>
            {m.role === 'user' || asText ? (
              <div className="ai-text">{m.text}</div>
            ) : (
              <Suspense fallback={<div className="ai-text">{m.text}</div>}>
                <MarkdownPreview markdown={m.text} mediaPort={mediaPort} onLink={onLink} label="AI 回复" />
              </Suspense>
            )}
            {m.failed && <div className="muted">（回复中断）</div>}
            {m.role === 'assistant' && !m.failed && articleOf(m.text) !== null && (
              <AsyncButton confirm="用 AI 返回的文章替换当前笔记？" onClick={() => onApply(articleOf(m.text)!)}>
                替换笔记内容
              </AsyncButton>
            )}
          </div>
        ))}
        {streaming !== null && (
          <div className="ai-message assistant streaming" aria-live="polite">
            <div className="ai-text">{streaming || '思考中…'}</div>
          </div>
        )}
      </div>
      <ErrorView error={error} />
      <label className="field">
        <span>向 AI 提问</span>
        <textarea rows={3} value={request} onChange={(e) => setRequest(e.target.value)} />
      </label>
      <div className="actions">
        <AsyncButton className="primary" onClick={send} disabled={streaming !== null}>
          发送
        </AsyncButton>
        {messages.length > 0 && streaming === null && <button onClick={() => setMessages([])}>清空对话</button>}
      </div>
    </aside>
  );
}

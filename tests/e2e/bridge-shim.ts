// The page's `window.__CORVANE__` over the page host (installed as an init script before any page
// script): the same interface as the window's (frontend/src/bridge.ts `CorvaneBridge`). Calls go to
// POST /bridge, events come from GET /events (server-sent events). As in the window, a page sees every
// event emitted before a call's answer before the answer itself: the host names the last such event
// and the answer waits until the stream has delivered it. Reply texts are read and events handed to
// listeners by the window's own code (src/platform/reply_reader.js, page_listeners.js): long replies in
// slices, the page drawing meanwhile.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

interface ReplyReader {
  read(text: string, ok: (value: any) => void, fail: (err: unknown) => void): void;
}
interface PageListeners {
  listen(event: string, handler: (e: unknown) => void): () => void;
  once(event: string, handler: (e: unknown) => void): () => void;
  deliver(event: string, payload: unknown): void;
}

// The init script: installBridge called with what reply_reader.js and page_listeners.js make.
export function bridgeScript(cfg: { token: string }): string {
  const source = (name: string) => readFileSync(join(__dirname, '..', '..', 'src', 'platform', name), 'utf8');
  const made = (name: string) => `(${source(name)})()`;
  return `(${installBridge})(${JSON.stringify(cfg)}, ${made('reply_reader.js')}, ${made('page_listeners.js')});`;
}

function installBridge(cfg: { token: string }, reader: ReplyReader, { listen, once, deliver }: PageListeners) {
  if ((window as any).__CORVANE__) return;
  let nextCall = 1;
  let seen = 0;
  const seenWaiters: { seq: number; done: () => void }[] = [];
  const within = <T>(p: Promise<T>, ms: number) =>
    Promise.race([p, new Promise<void>((r) => setTimeout(r, ms))]);
  // How long a call waits for the event stream: long enough for a machine at a quarter of its speed
  // beside other work, so that only a stream that never comes lets the call go on without it.
  const STREAM_WAIT_MS = 60_000;

  let opened: () => void = () => {};
  const open = new Promise<void>((r) => (opened = r));
  const source = new EventSource(`/events?token=${encodeURIComponent(cfg.token)}`);
  // The stream's first message names the last event before it: nothing up to it will come.
  source.addEventListener('hello', (m) => {
    seen = Math.max(seen, Number((m as MessageEvent).data) || 0);
    opened();
  });
  source.onmessage = (m: MessageEvent) => {
    let event: string;
    let payload: unknown;
    try {
      [event, payload] = JSON.parse(m.data);
    } catch {
      return;
    }
    deliver(event, payload);
    seen = Math.max(seen, Number(m.lastEventId) || 0);
    for (let i = seenWaiters.length - 1; i >= 0; i--)
      if (seenWaiters[i].seq <= seen) seenWaiters.splice(i, 1)[0].done();
  };
  source.onerror = () => {
    // The stream reconnects by itself (Last-Event-ID); meanwhile answers wait for it, bounded.
  };
  const eventsUpTo = (seq: number) =>
    seq <= seen ? Promise.resolve() : new Promise<void>((done) => seenWaiters.push({ seq, done }));

  const readReply = (text: string) => new Promise<any>((ok, fail) => reader.read(text, ok, fail));

  async function invoke(cmd: string, args?: unknown): Promise<unknown> {
    // Benchmarks answer chosen commands in the page with a reply's text (window.__CORVANE_CANNED__, set
    // by an earlier script), read as a fetched one is.
    const canned = (window as any).__CORVANE_CANNED__;
    if (canned && Object.prototype.hasOwnProperty.call(canned, cmd)) {
      const reply = await readReply(String(canned[cmd]));
      if (reply.ok) return reply.value;
      throw reply.error;
    }
    const id = nextCall++;
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const msg = JSON.stringify({ id, cmd: String(cmd), args: bytes || args === undefined ? {} : args, bytes });
    // Events of the call come on the stream: it is open first (bounded, the call goes on regardless).
    await within(open, STREAM_WAIT_MS);
    const res = await fetch('/bridge', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Corvane-Token': cfg.token },
      body: msg,
    });
    if (!res.ok) throw `page host: ${res.status} ${await res.text()}`;
    const seq = Number(res.headers.get('X-Corvane-Events')) || 0;
    const reply = await readReply(await res.text());
    await within(eventsUpTo(seq), STREAM_WAIT_MS);
    if (reply.ok) return reply.value;
    throw reply.error;
  }
  function emit(event: string, payload?: unknown) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({ invoke, listen, once, emit }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

// The native side's page bridge, `window.__CORVANE__`, with types and a fallback when it is missing.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface CorvaneBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Unlisten | Promise<Unlisten>;
  once(event: string, handler: (e: BridgeEvent) => void): Unlisten | Promise<Unlisten>;
  emit(event: string, payload?: unknown): void | Promise<void>;
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneBridge;
  }
}

export const NO_BRIDGE = '无法连接本机程序';

function bridge(): CorvaneBridge | undefined {
  return window.__CORVANE__;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return b.invoke(command, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes to an event; the returned function stops listening, also when called before the
// subscription has settled.
export function listen<T = unknown>(event: string, handler: (payload: T, e: BridgeEvent<T>) => void): Unlisten {
  const b = bridge();
  if (!b) return () => {};
  let stopped = false;
  let stop: Unlisten | undefined;
  const result = b.listen(event, (e) => {
    if (!stopped) handler(e.payload as T, e as BridgeEvent<T>);
  });
  if (typeof result === 'function') stop = result;
  else
    Promise.resolve(result).then((fn) => {
      if (stopped) fn();
      else stop = fn;
    });
  return () => {
    stopped = true;
    stop?.();
  };
}

// Opens an http(s) or mailto link outside the window.
export function openExternal(url: string): Promise<unknown> {
  if (!/^(https?:|mailto:)/i.test(url)) return Promise.reject('不支持的链接');
  return invoke('plugin:shell|open', { path: url });
}

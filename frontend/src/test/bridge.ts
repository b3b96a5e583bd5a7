import { vi } from 'vitest';
import type { BridgeEvent, CorvaneBridge } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown;

// A stand-in for the native side: commands answer from a table (a value, or a function of the
// arguments that may throw the rejection); anything else rejects as the program does.
export function mockBridge(commands: Record<string, Handler | unknown>) {
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  let id = 0;
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    if (!(command in commands)) throw `Command ${command} not found`;
    const answer = commands[command];
    return typeof answer === 'function' ? await (answer as Handler)(args) : answer;
  });
  const listen = (event: string, handler: (e: BridgeEvent) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)!.delete(handler);
  };
  const bridge: CorvaneBridge = {
    invoke,
    listen,
    once: (event, handler) => {
      const stop = listen(event, (e) => {
        stop();
        handler(e);
      });
      return stop;
    },
    emit: () => {},
  };
  window.__CORVANE__ = bridge;
  return {
    invoke,
    emit(event: string, payload: unknown) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, id: ++id, payload });
    },
    calls(command: string) {
      return invoke.mock.calls.filter((c) => c[0] === command).map((c) => c[1]);
    },
  };
}

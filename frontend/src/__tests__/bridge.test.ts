import { describe, expect, it, vi } from 'vitest';
import { invoke, listen, NO_BRIDGE, openExternal } from '../bridge';
import { mockBridge } from '../test/bridge';

describe('bridge', () => {
  it('rejects calls when the page runs outside the program', async () => {
    await expect(invoke('get_settings')).rejects.toBe(NO_BRIDGE);
    expect(listen('x', () => {})).toBeTypeOf('function');
  });

  it.each([
    ['https://example.com/a', true],
    ['mailto:a@b.c', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['corvane://localhost/settings', false],
  ])('opens %s outside the window: %s', async (url, allowed) => {
    const b = mockBridge({ 'plugin:shell|open': null });
    const done = openExternal(url);
    if (allowed) await expect(done).resolves.toBeNull();
    else await expect(done).rejects.toBe('不支持的链接');
    expect(b.calls('plugin:shell|open')).toEqual(allowed ? [{ path: url }] : []);
  });

  it('stops listening, also when the native side hands back its stop function later', async () => {
    const stop = vi.fn();
    let deliver: ((e: { event: string; id: number; payload: unknown }) => void) | undefined;
    window.__CORVANE__ = {
      invoke: vi.fn(),
      listen: (_event, handler) => {
        deliver = handler;
        return Promise.resolve(stop);
      },
      once: vi.fn(),
      emit: vi.fn(),
    };
    const seen: unknown[] = [];
    const unlisten = listen('e', (p) => seen.push(p));
    deliver!({ event: 'e', id: 1, payload: 1 });
    unlisten();
    deliver!({ event: 'e', id: 2, payload: 2 });
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual([1]);
    expect(stop).toHaveBeenCalledTimes(1);
  });
});

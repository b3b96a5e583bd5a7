// Starting the fake signal service and the page host, and talking to the host from the test side.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export interface HostInfo {
  url: string;
  token: string;
}

// The host's coordinates, as global setup left them for the workers.
export function hostInfo(): HostInfo {
  const url = process.env.CORVANE_E2E_URL;
  const token = process.env.CORVANE_E2E_TOKEN;
  if (!url || !token) throw new Error('the page host is not running (global setup did not run)');
  return { url, token };
}

// An environment of private HOME and XDG folders below `root` (made here), loopback peers only, and
// nothing of the user's desktop session or keyring.
export function privateEnv(root: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...process.env, CORVANE_LOOPBACK_ONLY: '1' };
  for (const [name, dir] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
    ['XDG_RUNTIME_DIR', 'run'],
  ]) {
    env[name] = join(root, dir);
    mkdirSync(env[name]!, { recursive: true, mode: 0o700 });
  }
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Starts `program` and resolves with its process and the first `count` lines of its standard output.
export function startProgram(
  program: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  count: number,
): Promise<{ child: ChildProcess; lines: string[] }> {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const lines: string[] = [];
    let stderr = '';
    child.stderr!.on('data', (d) => {
      stderr = (stderr + String(d)).slice(-4000);
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${program} printed nothing within 120 s: ${stderr}`));
    }, 120_000);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (lines.length < count) reject(new Error(`${program} ended (${code}) before it was ready: ${stderr}`));
    });
    createInterface({ input: child.stdout! }).on('line', (line) => {
      if (lines.length >= count) return;
      lines.push(line.trim());
      if (lines.length === count) {
        clearTimeout(timer);
        resolve({ child, lines });
      }
    });
  });
}

// Ends a program with SIGTERM, then SIGKILL when it is still there after `ms`.
export function stopProgram(child: ChildProcess | undefined, ms = 5000): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

function headers(info: HostInfo): Record<string, string> {
  return { 'X-Corvane-Token': info.token, Origin: info.url, 'Content-Type': 'application/json' };
}

// The limit of a wait on the program's own longer work (a sync, a combination search, a paper refresh, a
// restore) and of a flow's set-up that syncs: for a machine at a quarter of its speed beside other work.
export const WORK_TIMEOUT = 180_000;

let nextId = 1_000_000;

// One command through the host's bridge, as a page sends it: the reply and the number of the last event
// emitted before it.
async function bridgeCall<T>(command: string, args: Record<string, unknown>, info: HostInfo) {
  const res = await fetch(`${info.url}/bridge`, {
    method: 'POST',
    headers: headers(info),
    body: JSON.stringify({ id: nextId++, cmd: command, args, bytes: false }),
  });
  if (!res.ok) throw new Error(`page host answered ${res.status} to ${command}`);
  const reply = (await res.json()) as { ok: boolean; value?: T; error?: unknown };
  return { reply, events: Number(res.headers.get('X-Corvane-Events')) || 0 };
}

// Runs one command through the host's bridge, as a page would; resolves with its value, rejects with its
// rejection value.
export async function call<T = unknown>(command: string, args: Record<string, unknown> = {}, info = hostInfo()): Promise<T> {
  const { reply } = await bridgeCall<T>(command, args, info);
  if (!reply.ok) throw reply.error;
  return reply.value as T;
}

// The number of the last event the program has emitted (a harmless command's answer carries it).
export async function lastEvent(info = hostInfo()): Promise<number> {
  return (await bridgeCall('auth_get_session', {}, info)).events;
}

// The first of the events named `names` that the program emitted after event number `after` (those
// already emitted included): its name and payload. `ms` only catches a hang.
export async function eventAfter(after: number, names: string[], ms = WORK_TIMEOUT, info = hostInfo()): Promise<[string, unknown]> {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), ms);
  try {
    const res = await fetch(`${info.url}/events`, {
      headers: { 'X-Corvane-Token': info.token, 'Last-Event-ID': String(after) },
      signal: stop.signal,
    });
    if (!res.ok || !res.body) throw new Error(`page host answered ${res.status} to /events`);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      if (done) throw new Error('the event stream ended');
      text += decoder.decode(value, { stream: true });
      // Messages end with an empty line; the stream's "hello" and its idle comments carry no event.
      for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
        const lines = text.slice(0, end).split('\n');
        text = text.slice(end + 2);
        if (lines.some((l) => l.startsWith('event:'))) continue;
        const data = lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6));
        if (data.length === 0) continue;
        const [name, payload] = JSON.parse(data.join('\n')) as [string, unknown];
        if (names.includes(name)) return [name, payload];
      }
    }
  } catch (e) {
    if (stop.signal.aborted) throw new Error(`none of ${names.join(', ')} within ${ms / 1000} s`);
    throw e;
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
}

// Emits an event from the native side.
export async function emit(event: string, payload: unknown, info = hostInfo()): Promise<void> {
  const res = await fetch(`${info.url}/emit`, { method: 'POST', headers: headers(info), body: JSON.stringify({ event, payload }) });
  if (!res.ok) throw new Error(`page host answered ${res.status} to emit ${event}`);
}

// What the page did to the window and the desktop: {facility, dialogs, opened}.
export async function recorded(info = hostInfo()): Promise<{ facility: string[]; dialogs: string[]; opened: string[] }> {
  const res = await fetch(`${info.url}/recorded`, { headers: headers(info) });
  if (!res.ok) throw new Error(`page host answered ${res.status} to /recorded`);
  return res.json();
}

// Signs in as the fake service's user unless a session exists.
export async function ensureSignedIn(): Promise<void> {
  if (await call('auth_get_session')) return;
  await call('auth_login', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
}

export const DEMO_EMAIL = 'demo@example.com';
export const DEMO_PASSWORD = 'demo-password';

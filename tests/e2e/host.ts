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
      reject(new Error(`${program} printed nothing within 30 s: ${stderr}`));
    }, 30_000);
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

let nextId = 1_000_000;

// Runs one command through the host's bridge, as a page would; resolves with its value, rejects with its
// rejection value.
export async function call<T = unknown>(command: string, args: Record<string, unknown> = {}, info = hostInfo()): Promise<T> {
  const res = await fetch(`${info.url}/bridge`, {
    method: 'POST',
    headers: headers(info),
    body: JSON.stringify({ id: nextId++, cmd: command, args, bytes: false }),
  });
  if (!res.ok) throw new Error(`page host answered ${res.status} to ${command}`);
  const reply = (await res.json()) as { ok: boolean; value?: T; error?: unknown };
  if (!reply.ok) throw reply.error;
  return reply.value as T;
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

// The page host itself: only its own pages with its token reach the bridge; the bridge is the real one
// (its permission gate answers); events reach the page in order, and before the answer of the call that
// emitted them.
import { hostInfo, recorded } from '../host';
import { expect, test } from '../fixtures';

test('refuses calls without the token or from another origin', async () => {
  const { url, token } = hostInfo();
  const body = JSON.stringify({ id: 1, cmd: 'get_media_port', args: {}, bytes: false });
  const post = (path: string, headers: Record<string, string>) =>
    fetch(url + path, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body });
  const cases: [string, Promise<Response>, number][] = [
    ['no token', post('/bridge', { Origin: url }), 403],
    ['wrong token', post('/bridge', { Origin: url, 'X-Corvane-Token': token.replace(/.$/, (c) => (c === '0' ? '1' : '0')) }), 403],
    ['no origin', post('/bridge', { 'X-Corvane-Token': token }), 403],
    ['other origin', post('/bridge', { Origin: 'http://127.0.0.1:1', 'X-Corvane-Token': token }), 403],
    ['emit from another origin', post('/emit', { Origin: 'http://evil.example', 'X-Corvane-Token': token }), 403],
    ['page without token', fetch(url + '/dashboard'), 403],
    ['events from another origin', fetch(`${url}/events?token=${token}`, { headers: { Origin: 'http://evil.example' } }), 403],
    ['the bridge', post('/bridge', { Origin: url, 'X-Corvane-Token': token }), 200],
  ];
  for (const [name, response, status] of cases) expect((await response).status, name).toBe(status);
});

test('the page reaches the real bridge and its events come in order', async ({ page, problems }) => {
  await page.goto('/tutorial');
  await expect(page.locator('[data-ready="tutorial"]')).toBeVisible();
  const r = await page.evaluate(async () => {
    const C = (window as any).__CORVANE__;
    const settle = (p: Promise<unknown>) => p.then((resolved) => ({ resolved }), (rejected) => ({ rejected }));
    const got: number[] = [];
    const seenAtAnswer: number[] = [];
    const stop = C.listen('e2e-tick', (e: { payload: { n: number } }) => got.push(e.payload.n));
    for (let n = 0; n < 30; n++) {
      await C.emit('e2e-tick', { n });
      seenAtAnswer.push(got.length);
    }
    stop();
    return {
      acl: await settle(C.invoke('plugin:window|set_title', { title: 'x' })),
      unknown: await settle(C.invoke('no_such_command')),
      version: await settle(C.invoke('plugin:app|version')),
      got,
      seenAtAnswer,
    };
  });
  expect(r.acl).toEqual({ rejected: 'Command plugin:window|set_title not allowed by ACL' });
  expect(r.unknown).toEqual({ rejected: 'Command no_such_command not found' });
  expect(r.version).toHaveProperty('resolved');
  expect(r.got).toEqual(Array.from({ length: 30 }, (_, i) => i));
  expect(r.seenAtAnswer).toEqual(Array.from({ length: 30 }, (_, i) => i + 1));
  expect(problems.list).toEqual([]);
});

test('dialogs answer as scripted, and are recorded', async ({ page }) => {
  const { url, token } = hostInfo();
  const script = await fetch(`${url}/dialogs`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: url, 'X-Corvane-Token': token },
    body: JSON.stringify({ answers: ['/tmp/e2e-picked.txt', null] }),
  });
  expect(script.status).toBe(200);
  await page.goto('/tutorial');
  await expect(page.locator('[data-ready="tutorial"]')).toBeVisible();
  const [picked, cancelled] = await page.evaluate(async () => {
    const C = (window as any).__CORVANE__;
    return [await C.invoke('plugin:dialog|open', { options: {} }), await C.invoke('plugin:dialog|open', { options: {} })];
  });
  expect(JSON.stringify(picked)).toContain('/tmp/e2e-picked.txt');
  expect(cancelled).toBeNull();
  expect((await recorded()).dialogs.slice(-2)).toEqual(['open_file', 'open_file']);
});

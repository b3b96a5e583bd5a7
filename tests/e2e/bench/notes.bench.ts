// A note of several MB in the notes tab: 3 MB of markdown pasted into a new note (a trading log of
// headings, list items, table rows, quotes and links, 40,000 lines), then
//   - how long the page takes to answer a click (aim: under 500 ms) and a key;
//   - how long until the note is in the page's store, and that it reads back whole after a reload.
// The figures are printed and written to build/e2e-bench-notes.json.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '../fixtures';

const out = join(__dirname, '..', '..', '..', 'build', 'e2e-bench-notes.json');

function tradingLog(bytes: number): string {
  const lines: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const k = i % 7;
    let line: string;
    if (k === 0) line = `## ${i} BTC-USDT 4h 复盘 [信号](https://example.com/${i})`;
    else if (k === 1) line = `- **MACD金叉** 在 4h 上出现，价格 ${(i * 1.5).toFixed(1)} [备注 ${i}`;
    else if (k === 2) line = `| ${i} | ${i * 2} | ${i % 13}% |`;
    else if (k === 3) line = `> 不追高，*等回踩* \`ATR*2\` ${'x'.repeat(20)}`;
    else line = `2026-12-17 15:${String(i % 60).padStart(2, '0')} ${'数据'.repeat(10)} open=${i} close=${i + 1} [${i}] (${i})`;
    lines.push(line);
    size += Buffer.byteLength(line) + 1;
  }
  return lines.join('\n');
}

test('a 3 MB note', async ({ page, context }) => {
  const text = tradingLog(3_000_000);
  const figures: Record<string, number> = {};
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.goto('/trade/coin');
  await page.getByRole('tab', { name: '笔记' }).click();
  await expect(page.locator('[data-ready="notes-coin"]')).toBeVisible();
  await page.getByRole('button', { name: '新建笔记' }).click();
  const title = `bench ${Date.now()}`;
  await page.getByLabel('笔记标题').fill(title);
  const editor = page.getByLabel('笔记内容');

  // Where the controls are, found now: locating them later would time the test tool's own walk over
  // the page. The note's box in the list (a click shows "删除所选") and the assistant's button (a click
  // opens the assistant beside the editor, which narrows it).
  const tick = page.getByLabel(`选择 ${title}`);
  const ai = page.getByRole('button', { name: 'AI 助手' });
  const centre = async (l: typeof ai) => {
    const b = (await l.boundingBox())!;
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const [tickAt, aiAt] = [await centre(tick), await centre(ai)];
  // Resolves with the clock's time once the page has answered (a note typed, the box ticked, the
  // assistant's button pressed) and painted the next frame.
  const answered = (what: 'input' | 'tick' | 'pressed') =>
    page.evaluate((w) => {
      (window as any).__answer = new Promise<number>((resolve) => {
        const done = () => requestAnimationFrame(() => resolve(Date.now()));
        if (w === 'input') document.querySelector('textarea[aria-label="笔记内容"]')!.addEventListener('input', done, { once: true });
        else if (w === 'tick') new MutationObserver(done).observe(document.querySelector('.note-list')!, { childList: true, subtree: true });
        else
          new MutationObserver(done).observe([...document.querySelectorAll('button')].find((b) => b.textContent === 'AI 助手')!, {
            attributes: true,
            attributeFilter: ['aria-pressed'],
          });
      });
    }, what);
  const answer = () => page.evaluate(() => (window as any).__answer as Promise<number>);
  const timed = async (what: 'input' | 'tick' | 'pressed', act: () => Promise<void>) => {
    await answered(what);
    const t0 = Date.now();
    await act();
    return (await answer()) - t0;
  };

  // Pasted as the user does: the text on the clipboard, then Ctrl+V in the editor.
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await editor.focus();
  figures.notes_3mb_paste_ms = await timed('input', () => page.keyboard.press('Control+V'));
  expect(await editor.evaluate((e) => (e as HTMLTextAreaElement).value.length)).toBe(text.length);
  // Clicks right after the paste.
  figures.notes_3mb_click_ms = await timed('tick', () => page.mouse.click(tickAt.x, tickAt.y));
  await expect(tick).toBeChecked();
  figures.notes_3mb_click_assistant_ms = await timed('pressed', () => page.mouse.click(aiAt.x, aiAt.y));
  await expect(ai).toHaveAttribute('aria-pressed', 'true');
  // A key typed at the end of the note.
  await editor.evaluate((e) => {
    const area = e as HTMLTextAreaElement;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  });
  figures.notes_3mb_key_ms = await timed('input', () => page.keyboard.press('x'));

  // In the store once typing has paused.
  const saved = Date.now();
  const stored = () =>
    page.evaluate(async (t) => {
      const db = await new Promise<IDBDatabase>((ok, fail) => {
        const r = indexedDB.open('corvane-notes');
        r.onsuccess = () => ok(r.result);
        r.onerror = () => fail(r.error);
      });
      const all = await new Promise<{ title: string; content: string }[]>((ok) => {
        const q = db.transaction('notes').objectStore('notes').getAll();
        q.onsuccess = () => ok(q.result);
      });
      db.close();
      return all.find((n) => n.title === t)?.content.length ?? -1;
    }, title);
  await expect.poll(stored, { timeout: 60_000 }).toBe(text.length + 1);
  figures.notes_3mb_saved_ms = Date.now() - saved;
  await expect(page.locator('.preview-cut')).toBeVisible();
  await page.screenshot({ path: join(__dirname, '..', '..', '..', 'build', 'e2e-bench-notes-3mb.png') });

  await page.reload();
  await page.getByRole('tab', { name: '笔记' }).click();
  await page.locator('.note-item', { hasText: title }).click();
  await expect(page.getByLabel('笔记标题')).toHaveValue(title);
  const back = await editor.evaluate((e) => (e as HTMLTextAreaElement).value);
  expect(back).toBe(`${text}x`);

  console.log(JSON.stringify(figures, null, 2));
  writeFileSync(out, JSON.stringify(figures, null, 2));
  expect(figures.notes_3mb_click_ms).toBeLessThan(500);
});

import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { renderMarkdown } from '../notes/MarkdownPreview';
import { mediaReferences, withoutReference } from '../notes/media';
import { memoryStore, setNoteStore, type Note } from '../notes/store';
import { mockBridge } from '../test/bridge';
import { HOSTILE, renderApp } from './render';

const PORT = 4321;
const base = { get_settings: {}, get_pending_update: null, get_media_port: PORT };

function note(id: string, title: string, content: string, updated_at = 1700000000000): Note {
  return { id, module: 'coin', title, content, created_at: updated_at, updated_at };
}

async function openNotes(seed: Note[], commands: Record<string, unknown> = {}) {
  const store = memoryStore(seed);
  setNoteStore(store);
  const bridge = mockBridge({ ...base, ...commands });
  renderApp('/trade/coin');
  fireEvent.click(await screen.findByRole('tab', { name: '笔记' }));
  await waitFor(() => expect(document.querySelector('[data-ready="notes-coin"]')).toBeTruthy());
  return { store, bridge };
}

const preview = () => screen.findByLabelText('预览');
const editor = () => screen.getByLabelText('笔记内容') as HTMLTextAreaElement;

afterEach(() => setNoteStore(undefined));

describe('notes', () => {
  it('renders a hostile note as harmless markup and opens links only outside the window', async () => {
    const hostile = [
      `# 标题 ${HOSTILE}`,
      '<script>window.__pwned=2</script><iframe src="https://evil.example"></iframe>',
      '<form action="https://evil.example"><button>go</button></form>',
      '[evil](javascript:window.__pwned=3) [site](https://example.com/a?b=1&c=2) [local](/tmp/报告%201.pdf)',
      '![pic](media/note/n1/image/a%20b.png)',
      '<video controls src="media/note/n1/video/v.mp4"></video>',
    ].join('\n\n');
    const { bridge } = await openNotes([note('n1', HOSTILE, hostile)], { 'plugin:shell|open': null, open_file_in_explorer: null });
    const view = await preview();
    await waitFor(() => expect(view.querySelector('h1')).toBeTruthy());
    expect(view.querySelector('h1')!.textContent).toContain('粗');
    for (const bad of ['script', 'iframe', 'form', 'button', '[onerror]', '[style]']) expect(view.querySelector(bad)).toBeNull();
    expect(view.querySelector('img[alt=pic]')!.getAttribute('src')).toBe(`http://127.0.0.1:${PORT}/media/media/note/n1/image/a%2520b.png`);
    expect(view.querySelector('video')!.getAttribute('src')).toBe(`http://127.0.0.1:${PORT}/media/media/note/n1/video/v.mp4`);
    // the title is text, in the list and in the editor
    expect(screen.getByText(HOSTILE, { selector: '.note-name' })).toBeTruthy();
    expect((screen.getByLabelText('笔记标题') as HTMLInputElement).value).toBe(HOSTILE);

    fireEvent.click(within(view).getByText('evil'));
    fireEvent.click(within(view).getByText('site'));
    await waitFor(() => expect(bridge.calls('plugin:shell|open')).toEqual([{ path: 'https://example.com/a?b=1&c=2' }]));
    fireEvent.click(within(view).getByText('local'));
    await waitFor(() => expect(bridge.calls('open_file_in_explorer')).toEqual([{ filePath: '/tmp/报告 1.pdf' }]));
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    // the stored files the note names, for deletion one by one
    expect(screen.getAllByText(/a b\.png|v\.mp4/, { selector: '.note-media code' }).map((e) => e.textContent)).toEqual(['a b.png', 'v.mp4']);
  });

  it('creates, renames and edits a note with a live preview, kept in the store', async () => {
    const { store } = await openNotes([]);
    expect(screen.getByText('还没有笔记')).toBeTruthy();
    fireEvent.click(screen.getByText('新建笔记'));
    fireEvent.change(await screen.findByLabelText('笔记标题'), { target: { value: '周报' } });
    fireEvent.change(editor(), { target: { value: '## 小结\n\n**盈利**' } });
    const view = await preview();
    await waitFor(() => expect(view.querySelector('h2')?.textContent).toBe('小结'));
    expect(view.querySelector('strong')?.textContent).toBe('盈利');
    expect(screen.getByText('周报', { selector: '.note-name' })).toBeTruthy();
    await waitFor(() => expect([...store.notes.values()].map((n) => [n.module, n.title, n.content])).toEqual([['coin', '周报', '## 小结\n\n**盈利**']]));
    const id = [...store.notes.keys()][0];
    expect(id).toMatch(/^[0-9a-f]{16}$/);
  });

  it('deletes through the recycle bin and keeps notes the bin refuses until deleted for good', async () => {
    const refused = { code: 'UNSUPPORTED', message: "Content type 'note' is no longer supported by recycle" };
    const { store, bridge } = await openNotes([note('a', '甲', 'x', 3), note('b', '乙', 'y', 2), note('c', '丙', 'z', 1)], {
      move_to_recycle: () => Promise.reject(refused),
      batch_move_to_recycle: 2,
      clean_unused_media: 0,
    });
    fireEvent.click(screen.getByLabelText('选择 乙'));
    fireEvent.click(screen.getByLabelText('选择 丙'));
    fireEvent.click(screen.getByText('删除所选'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('已移入回收站')).toBeTruthy();
    expect(bridge.calls('batch_move_to_recycle')).toEqual([{ itemType: 'note', ids: ['b', 'c'] }]);
    expect([...store.notes.keys()]).toEqual(['a']);

    fireEvent.click(screen.getByText('删除'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText(/no longer supported by recycle/)).toBeTruthy();
    expect(bridge.calls('move_to_recycle')).toEqual([{ itemType: 'note', id: 'a' }]);
    expect(store.notes.has('a')).toBe(true);
    fireEvent.click(screen.getByText('永久删除'));
    fireEvent.click(screen.getByText('确认'));
    expect(await screen.findByText('已永久删除')).toBeTruthy();
    expect(store.notes.size).toBe(0);
    await waitFor(() => expect(bridge.calls('clean_unused_media')).toEqual([{ contentType: 'note', contentId: 'a', content: '' }]));
  });

  it('stores a pasted image, exports the note to Word and cleans unused media', async () => {
    const { bridge } = await openNotes([note('n1', '图/表:1', '开头')], {
      save_image: ({ filename }: Record<string, unknown>) => `media/note/n1/image/${filename}`,
      read_image: 'data:image/png;base64,AAAA',
      save_docx: null,
      clean_unused_media: 2,
    });
    const file = new File([new Uint8Array([1, 2, 3])], 'shot.png', { type: 'image/png' });
    editor().setSelectionRange(2, 2);
    fireEvent.paste(editor(), { clipboardData: { files: [file] } });
    await waitFor(() => expect(bridge.calls('save_image')).toHaveLength(1));
    const args = bridge.calls('save_image')[0]!;
    expect(args).toMatchObject({ dataBase64: 'AQID', contentType: 'note', contentId: 'n1' });
    expect(args.filename).toMatch(/^\d+-shot\.png$/);
    const path = `media/note/n1/image/${args.filename}`;
    await waitFor(() => expect(editor().value).toBe(`开头\n![shot.png](${path})\n`));

    fireEvent.click(screen.getByText('导出 Word'));
    await waitFor(() => expect(bridge.calls('save_docx')).toHaveLength(1));
    const docx = bridge.calls('save_docx')[0] as { html: string; defaultName: string; images: Record<string, string> };
    const src = `http://127.0.0.1:${PORT}/media/${path}`;
    expect(docx.defaultName).toBe('图_表_1.docx');
    expect(docx.html).toContain(`<img src="${src}" alt="shot.png">`);
    expect(docx.images).toEqual({ [src]: 'data:image/png;base64,AAAA' });
    expect(bridge.calls('read_image')).toEqual([{ relativePath: path }]);
    expect(await screen.findByText('已导出 Word 文档')).toBeTruthy();

    fireEvent.click(screen.getByText('清理未用媒体'));
    expect(await screen.findByText('已清理 2 个未被引用的文件')).toBeTruthy();
    expect(bridge.calls('clean_unused_media')).toEqual([{ contentType: 'note', contentId: 'n1', content: editor().value }]);
  });

  it('inserts pictures and media chosen in the file dialog, pasted as files of the desktop or dropped', async () => {
    const copied = (kind: string) => ({ srcPath, mediaType }: Record<string, unknown>) =>
      `media/note/n1/${mediaType ?? kind}/${String(srcPath).split('/').pop()}`;
    const { bridge } = await openNotes([note('n1', '图', '')], {
      'plugin:dialog|open': ['/home/u/图 1.PNG', '/home/u/clip.mp4'],
      copy_image_from_path: copied('image'),
      copy_media_from_path: copied('file'),
    });
    fireEvent.click(screen.getByText('插入文件'));
    await waitFor(() => expect(bridge.calls('copy_media_from_path')).toHaveLength(1));
    const [ask] = bridge.calls('plugin:dialog|open') as { options: { title: string; multiple: boolean; filters: { name: string; extensions: string[] }[] } }[];
    expect(ask.options).toMatchObject({ title: '插入文件', multiple: true });
    expect(ask.options.filters.map((f) => f.name)).toEqual(['图片、音频与视频', '图片', '音频', '视频']);
    expect(ask.options.filters[1].extensions).toEqual(expect.arrayContaining(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']));
    expect(ask.options.filters[3].extensions).toContain('mp4');
    expect(bridge.calls('copy_image_from_path')).toEqual([{ srcPath: '/home/u/图 1.PNG', contentType: 'note', contentId: 'n1' }]);
    expect(bridge.calls('copy_media_from_path')).toEqual([{ srcPath: '/home/u/clip.mp4', contentType: 'note', contentId: 'n1', mediaType: 'video' }]);
    await waitFor(() =>
      expect(editor().value).toBe('![图 1.PNG](media/note/n1/image/图%201.PNG)\n<video controls src="media/note/n1/video/clip.mp4"></video>\n'),
    );

    // A file copied in a file manager arrives as a text/uri-list, pasted or dropped; plain text is typed.
    const data = (types: Record<string, string>) => ({ files: [], types: Object.keys(types), getData: (t: string) => types[t] ?? '' });
    editor().setSelectionRange(0, 0);
    expect(fireEvent.paste(editor(), { clipboardData: data({ 'text/uri-list': '# copied\r\nfile:///tmp/a%20b.png\r\nhttps://x/y.png' }) })).toBe(false);
    await waitFor(() => expect(bridge.calls('copy_image_from_path')).toHaveLength(2));
    expect(bridge.calls('copy_image_from_path')[1]).toMatchObject({ srcPath: '/tmp/a b.png' });
    fireEvent.drop(editor(), { dataTransfer: data({ 'text/uri-list': 'file:///srv/s.mp3' }) });
    await waitFor(() => expect(bridge.calls('copy_media_from_path')).toHaveLength(2));
    expect(bridge.calls('copy_media_from_path')[1]).toMatchObject({ srcPath: '/srv/s.mp3', mediaType: 'audio' });
    expect(fireEvent.paste(editor(), { clipboardData: data({ 'text/plain': 'words' }) })).toBe(true);
    // A file list the window shows without its names is not typed in (the shell sends it again).
    expect(fireEvent.drop(editor(), { dataTransfer: data({ 'text/uri-list': '' }) })).toBe(false);
    expect(bridge.calls('copy_media_from_path')).toHaveLength(2);
    // Cancelled: nothing is copied.
    bridge.invoke.mockImplementationOnce(async () => null);
    fireEvent.click(screen.getByText('插入文件'));
    await waitFor(() => expect(bridge.calls('plugin:dialog|open')).toHaveLength(2));
    expect(bridge.calls('copy_image_from_path')).toHaveLength(2);
  });

  it('previews only the beginning of a very long note and saves all of it', async () => {
    const line = '- **信号** 在 4h 上出现，记录一行足够长的文字用来填满笔记\n';
    const long = `# 长笔记\n${line.repeat(Math.ceil(300_000 / line.length))}末尾`;
    const { store } = await openNotes([note('n1', '长', '')]);
    fireEvent.change(editor(), { target: { value: long } });
    expect(await screen.findByRole('status')).toHaveProperty('textContent', expect.stringContaining('预览只显示开头'));
    const view = await preview();
    await waitFor(() => expect(view.querySelector('h1')?.textContent).toBe('长笔记'));
    expect(view.textContent).not.toContain('末尾');
    expect(view.querySelectorAll('li').length).toBeLessThan(3000);
    await waitFor(() => expect(store.notes.get('n1')?.content).toBe(long));
    expect(editor().value).toBe(long);
    // A short note has no notice.
    fireEvent.change(editor(), { target: { value: '短' } });
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
  });

  it('streams AI answers token by token and shows a failed reply with its error', async () => {
    let answer: { resolve: (v: unknown) => void; reject: (e: unknown) => void } | undefined;
    const { bridge } = await openNotes([note('n1', '笔记', '原文')], {
      get_settings: { deepseek_api: { api_key: 'k', model_name: '' }, glm5_api: { api_key: '', model_name: '' } },
      send_ai_message: () => new Promise((resolve, reject) => (answer = { resolve, reject })),
    });
    fireEvent.click(screen.getByText('AI 助手'));
    await waitFor(() => expect((screen.getByLabelText('AI 模型') as HTMLSelectElement).value).toBe('deepseek'));
    expect(screen.getByText('DeepSeek（deepseek-chat）')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('向 AI 提问'), { target: { value: '润色' } });
    fireEvent.click(screen.getByText('发送'));
    await waitFor(() => expect(bridge.calls('send_ai_message')).toEqual([{ content: '原文', message: '润色', model: 'deepseek' }]));
    act(() => {
      bridge.emit('ai-chat-token', '改好了：\n```markdown\n# 新');
      bridge.emit('ai-chat-token', HOSTILE + '\n```');
    });
    expect(document.querySelector('.ai-message.streaming')!.textContent).toBe(`改好了：\n\`\`\`markdown\n# 新${HOSTILE}\n\`\`\``);
    await act(async () => answer!.resolve(`改好了：\n\`\`\`markdown\n# 新${HOSTILE}\n\`\`\``));
    const reply = await screen.findByLabelText('AI 回复');
    expect(reply.querySelector('code')!.textContent).toContain(HOSTILE);
    expect(reply.querySelector('img')).toBeNull();
    fireEvent.click(screen.getByText('替换笔记内容'));
    fireEvent.click(screen.getByText('确认'));
    await waitFor(() => expect(editor().value).toBe(`# 新${HOSTILE}`));

    fireEvent.change(screen.getByLabelText('向 AI 提问'), { target: { value: '再来' } });
    fireEvent.click(screen.getByText('发送'));
    await waitFor(() => expect(bridge.calls('send_ai_message')).toHaveLength(2));
    act(() => bridge.emit('ai-chat-token', '半句'));
    await act(async () => answer!.reject({ code: 'AI_STREAM_ERROR', message: '流式读取错误: reset' }));
    expect(await screen.findByText('流式读取错误: reset')).toBeTruthy();
    expect(screen.getByText('（回复中断）')).toBeTruthy();
    // tokens of no running chat are not shown
    act(() => bridge.emit('ai-chat-token', '迟到'));
    expect(screen.queryByText(/迟到/)).toBeNull();
  });

  it('finds and removes the media references of a note', () => {
    const text = '![a](media/note/1/image/a%20b.png "t")\n<audio controls src="media/note/1/audio/s.mp3"></audio>\n[f](media/note/1/file/x.pdf)\n![w](https://x/y.png)';
    expect(mediaReferences(text)).toEqual(['media/note/1/image/a b.png', 'media/note/1/file/x.pdf', 'media/note/1/audio/s.mp3']);
    expect(withoutReference(text, 'media/note/1/image/a b.png')).not.toContain('a%20b');
    expect(withoutReference(text, 'media/note/1/audio/s.mp3')).not.toContain('audio');
    // without the media server's port stored media are left out rather than fetched from elsewhere
    expect(renderMarkdown('![a](media/note/1/image/a.png)', 0)).toBe('<p><img alt="a"></p>\n');
  });
});

// One note: title, markdown text with a live preview, its media files, the Word export.
import { lazy, Suspense, useDeferredValue, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { isAppError } from '../errors';
import type { LinkTarget } from './MarkdownPreview';
import {
  CONTENT_TYPE,
  fileBase64,
  mediaKind,
  mediaMarkdown,
  mediaPathOf,
  mediaReferences,
  storedName,
  withoutReference,
} from './media';
import type { Note } from './store';

const MarkdownPreview = lazy(() => import('./MarkdownPreview'));

interface Props {
  note: Note;
  mediaPort: number;
  onChange: (patch: Partial<Pick<Note, 'title' | 'content'>>) => void;
  onLink: (target: LinkTarget) => void;
  // Writes what is still waiting to be saved.
  flush: () => Promise<void>;
}

const parentOf = (path: string) => {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut > 0 ? path.slice(0, cut) : path;
};

// A file name for the Word export: the title without characters file systems refuse.
export function docxName(title: string): string {
  const base = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_').trim().slice(0, 100);
  return `${base || '笔记'}.docx`;
}

export function NoteEditor({ note, mediaPort, onChange, onLink, flush }: Props) {
  const text = useRef<HTMLTextAreaElement>(null);
  const [error, setError] = useState<unknown>(undefined);
  const [status, setStatus] = useState('');
  const [source, setSource] = useState<string | null>(null);
  // The text as last changed here, ahead of the next render.
  const latest = useRef(note.content);
  latest.current = note.content;
  const ids = { contentType: CONTENT_TYPE, contentId: note.id };

  const run = async (work: () => Promise<unknown>) => {
    setError(undefined);
    setStatus('');
    try {
      await work();
    } catch (e) {
      setError(e);
    }
  };

  // Puts text at the cursor (or in place of the selection) of the editor.
  const insert = (snippet: string) => {
    const area = text.current;
    const value = latest.current;
    const fits = area && area.value === value;
    const start = fits ? area.selectionStart : value.length;
    const end = fits ? area.selectionEnd : value.length;
    const before = value.slice(0, start);
    const gap = before && !before.endsWith('\n') ? '\n' : '';
    latest.current = `${before}${gap}${snippet}\n${value.slice(end)}`;
    onChange({ content: latest.current });
  };

  const storeFiles = (files: File[]) =>
    run(async () => {
      for (const file of files) {
        const kind = mediaKind(file.name, file.type);
        const filename = storedName(file.name, kind);
        const dataBase64 = await fileBase64(file);
        const path =
          kind === 'image'
            ? await invoke<string>('save_image', { filename, dataBase64, ...ids })
            : await invoke<string>('save_media', { filename, dataBase64, ...ids, mediaType: kind });
        insert(mediaMarkdown(path, kind, file.name || filename));
      }
    });

  const paste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    void storeFiles(files);
  };
  const drop = (e: DragEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    void storeFiles(files);
  };

  const insertFile = () =>
    run(async () => {
      const srcPath = await invoke<string | null>('pick_file');
      if (!srcPath) return;
      const kind = mediaKind(srcPath);
      const path =
        kind === 'image'
          ? await invoke<string>('copy_image_from_path', { srcPath, ...ids })
          : await invoke<string>('copy_media_from_path', { srcPath, ...ids, mediaType: kind });
      insert(mediaMarkdown(path, kind, srcPath.split(/[\\/]/).pop() ?? ''));
      setSource(srcPath);
    });

  const deleteMedia = (relativePath: string) =>
    run(async () => {
      await invoke('delete_media_file', { ...ids, relativePath });
      onChange({ content: withoutReference(latest.current, relativePath) });
      setStatus('已删除文件');
    });

  const clean = () =>
    run(async () => {
      await flush();
      const n = await invoke<number>('clean_unused_media', { ...ids, content: latest.current });
      setStatus(n ? `已清理 ${n} 个未被引用的文件` : '没有未被引用的文件');
    });

  const exportDocx = () =>
    run(async () => {
      const { renderMarkdown } = await import('./MarkdownPreview');
      const html = renderMarkdown(note.content, mediaPort);
      // The export reads pictures only from this map, keyed by the src the HTML names them with.
      const images: Record<string, string> = {};
      const doc = new DOMParser().parseFromString(html, 'text/html');
      for (const img of Array.from(doc.querySelectorAll('img'))) {
        const src = img.getAttribute('src') ?? '';
        if (!src || src in images) continue;
        if (src.startsWith('data:')) {
          images[src] = src;
          continue;
        }
        const path = mediaPathOf(src, mediaPort);
        if (path) images[src] = await invoke<string>('read_image', { relativePath: path });
      }
      try {
        await invoke('save_docx', { html, defaultName: docxName(note.title), images });
        setStatus('已导出 Word 文档');
      } catch (e) {
        if (isAppError(e) && e.code === 'CANCELLED') return;
        throw e;
      }
    });

  // A long note keeps typing smooth: the preview follows when the editor is idle.
  const shown = useDeferredValue(note.content);
  const media = mediaReferences(note.content);
  return (
    <div className="note-editor">
      <input
        className="note-title"
        aria-label="笔记标题"
        placeholder="无标题"
        value={note.title}
        onChange={(e) => onChange({ title: e.target.value })}
      />
      <div className="actions">
        <AsyncButton onClick={insertFile}>插入文件</AsyncButton>
        <AsyncButton onClick={clean}>清理未用媒体</AsyncButton>
        <AsyncButton onClick={exportDocx}>导出 Word</AsyncButton>
        {status && <span className="notice ok inline">{status}</span>}
      </div>
      {source && (
        <div className="form-row note-source">
          <span className="muted">来源文件：</span>
          <code>{source}</code>
          <AsyncButton onClick={() => run(() => invoke('open_folder', { path: parentOf(source) }))}>
            打开所在文件夹
          </AsyncButton>
          <AsyncButton onClick={() => run(() => invoke('open_file_in_explorer', { filePath: source }))}>
            在文件管理器中显示
          </AsyncButton>
        </div>
      )}
      <ErrorView error={error} />
      <div className="note-split">
        <textarea
          ref={text}
          aria-label="笔记内容"
          placeholder="Markdown 文本；可粘贴或拖入图片与文件"
          value={note.content}
          onChange={(e) => onChange({ content: e.target.value })}
          onPaste={paste}
          onDrop={drop}
          onDragOver={(e) => e.preventDefault()}
        />
        <Suspense fallback={<div className="markdown loading">载入预览…</div>}>
          <MarkdownPreview markdown={shown} mediaPort={mediaPort} onLink={onLink} label="预览" />
        </Suspense>
      </div>
      {media.length > 0 && (
        <div className="note-media">
          <h3>笔记中的文件</h3>
          <ul className="list">
            {media.map((path) => (
              <li key={path}>
                <code>{path.split('/').pop()}</code>
                <AsyncButton confirm="删除这个文件并从笔记中移除？" onClick={() => deleteMedia(path)}>
                  删除
                </AsyncButton>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

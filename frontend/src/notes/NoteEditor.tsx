// One note: title, markdown text with a live preview, its media files, the Word export.
import {
  lazy,
  Suspense,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
} from 'react';
import { invoke } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { isAppError } from '../errors';
import type { LinkTarget } from './MarkdownPreview';
import {
  CONTENT_TYPE,
  fileBase64,
  localPathsOf,
  MEDIA_FILTERS,
  mediaKind,
  mediaMarkdown,
  mediaPathOf,
  mediaReferences,
  previewPart,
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

// The live preview renders at most this much of a note, so that a note of several MB never holds up
// the window; editing, saving and the Word export always take the whole note.
export const PREVIEW_LIMIT = 100_000;
// Notes longer than this are previewed once typing has paused for PREVIEW_PAUSE_MS.
const QUICK_PREVIEW = 20_000;
const PREVIEW_PAUSE_MS = 300;

// `value`, once it has stayed the same for `delay` ms (at once when `delay` is 0).
function useSettled(value: string, delay: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    if (!delay) return setSettled(value);
    const t = setTimeout(() => setSettled(value), delay);
    return () => clearTimeout(t);
  }, [value, delay]);
  return delay ? settled : value;
}

// "210 万字", "2.5 万字", "800 字".
const sizeText = (chars: number) =>
  chars >= 10_000 ? `${Number((chars / 10_000).toFixed(chars >= 100_000 ? 0 : 1))} 万字` : `${chars} 字`;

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

  // Files named by their paths on this machine: the native side copies them into the note's media.
  const copyPaths = async (paths: string[]) => {
    for (const srcPath of paths) {
      const kind = mediaKind(srcPath);
      const path =
        kind === 'image'
          ? await invoke<string>('copy_image_from_path', { srcPath, ...ids })
          : await invoke<string>('copy_media_from_path', { srcPath, ...ids, mediaType: kind });
      insert(mediaMarkdown(path, kind, srcPath.split(/[\\/]/).pop() ?? ''));
      setSource(srcPath);
    }
  };

  // Pasted or dropped data: files with their bytes, else the local files a text/uri-list names (a file
  // copied in a file manager); anything else is left to the text area.
  const take = (data: DataTransfer | null, e: { preventDefault(): void }) => {
    if (!data) return;
    const files = Array.from(data.files ?? []);
    if (files.length) {
      e.preventDefault();
      void storeFiles(files);
      return;
    }
    const list = data.getData('text/uri-list');
    const paths = localPathsOf(list);
    if (paths.length) {
      e.preventDefault();
      void run(() => copyPaths(paths));
    } else if (!list && !data.getData('text/plain') && Array.from(data.types ?? []).includes('text/uri-list')) {
      // Local files that the window shows without their names; the desktop shell sends them again in
      // an event of its own.
      e.preventDefault();
    }
  };
  const paste = (e: ClipboardEvent<HTMLTextAreaElement>) => take(e.clipboardData, e);
  const drop = (e: DragEvent<HTMLTextAreaElement>) => take(e.dataTransfer, e);

  const insertFile = () =>
    run(async () => {
      const chosen = await invoke<string | string[] | null>('plugin:dialog|open', {
        options: { title: '插入文件', multiple: true, filters: MEDIA_FILTERS },
      });
      if (!chosen) return;
      await copyPaths(Array.isArray(chosen) ? chosen : [chosen]);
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

  // Typing stays quick in a long note: the preview and the list of files follow once typing pauses, and
  // the preview shows only the beginning of a very long note.
  const settled = useDeferredValue(useSettled(note.content, note.content.length > QUICK_PREVIEW ? PREVIEW_PAUSE_MS : 0));
  const shown = useMemo(() => previewPart(settled, PREVIEW_LIMIT), [settled]);
  const media = useMemo(() => mediaReferences(settled), [settled]);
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
        <div className="note-preview" style={{ minWidth: 0 }}>
          {shown.cut && (
            <div className="notice warn preview-cut" role="status">
              笔记很长（约 {sizeText(note.content.length)}），预览只显示开头约 {sizeText(shown.text.length)}；编辑、保存和导出
              Word 都包含全文。
            </div>
          )}
          <Suspense fallback={<div className="markdown loading">载入预览…</div>}>
            <MarkdownPreview markdown={shown.text} mediaPort={mediaPort} onLink={onLink} label="预览" />
          </Suspense>
        </div>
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

// The "笔记" tab of a market page: the module's notes, kept in the page's IndexedDB, with a markdown
// editor, its media files and an AI assistant.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, openExternal } from '../bridge';
import { AsyncButton } from '../components/AsyncButton';
import { ErrorView } from '../components/ErrorView';
import { fmtTime, toggled } from '../format';
import { AiChat } from '../notes/AiChat';
import type { LinkTarget } from '../notes/MarkdownPreview';
import { CONTENT_TYPE } from '../notes/media';
import { NoteEditor } from '../notes/NoteEditor';
import { newNoteId, noteStore, type Note } from '../notes/store';

// A change is written once typing has paused this long (well inside a second), and at once when the
// page goes away or is hidden.
const SAVE_DELAY_MS = 400;

// The media server's port; 0 while it has not started, asked again a few times.
function useMediaPort(): number {
  const [port, setPort] = useState(0);
  useEffect(() => {
    let live = true;
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const p = await invoke<number>('get_media_port');
        if (!live) return;
        if (typeof p === 'number' && p > 0) return setPort(p);
      } catch {
        return; // no media server: stored media stay hidden
      }
      if (live && ++tries < 10) timer = setTimeout(ask, 1000);
    };
    void ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);
  return port;
}

interface RecycleRefusal {
  ids: string[];
  error: unknown;
}

export default function NotesPanel({ module }: { module: string }) {
  const store = noteStore();
  const [notes, setNotes] = useState<Note[] | undefined>(undefined);
  const [loadError, setLoadError] = useState<unknown>(undefined);
  const [selected, setSelected] = useState<string | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [error, setError] = useState<unknown>(undefined);
  const [status, setStatus] = useState('');
  const [refusal, setRefusal] = useState<RecycleRefusal | null>(null);
  const [showAi, setShowAi] = useState(false);
  const port = useMediaPort();

  // Changes wait a moment before they are written; switching notes or leaving writes them at once.
  const pending = useRef(new Map<string, Note>());
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const flush = useCallback(async () => {
    clearTimeout(timer.current);
    const notes = [...pending.current.values()];
    pending.current.clear();
    try {
      for (const n of notes) await store.put(n);
    } catch (e) {
      setError(`笔记保存失败：${e instanceof Error ? e.message : String(e)}`);
    }
  }, [store]);
  useEffect(() => {
    const leave = () => void flush();
    const hidden = () => document.visibilityState === 'hidden' && leave();
    window.addEventListener('pagehide', leave);
    window.addEventListener('beforeunload', leave);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      window.removeEventListener('pagehide', leave);
      window.removeEventListener('beforeunload', leave);
      document.removeEventListener('visibilitychange', hidden);
      leave();
    };
  }, [flush]);

  useEffect(() => {
    let live = true;
    store.list(module).then(
      (list) => {
        if (!live) return;
        setNotes(list);
        setSelected(list[0]?.id ?? null);
      },
      (e) => live && setLoadError(e instanceof Error ? e.message : e),
    );
    return () => {
      live = false;
    };
  }, [store, module]);

  const change = (id: string, patch: Partial<Pick<Note, 'title' | 'content'>>) => {
    setNotes((list) =>
      list?.map((n) => {
        if (n.id !== id) return n;
        const next = { ...n, ...patch, updated_at: Date.now() };
        pending.current.set(id, next);
        return next;
      }),
    );
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void flush(), SAVE_DELAY_MS);
  };

  const create = async () => {
    setError(undefined);
    await flush();
    const now = Date.now();
    const note: Note = { id: newNoteId(), module, title: '', content: '', created_at: now, updated_at: now };
    try {
      await store.put(note);
    } catch (e) {
      return setError(`笔记保存失败：${e instanceof Error ? e.message : String(e)}`);
    }
    setNotes((list) => [note, ...(list ?? [])]);
    setSelected(note.id);
  };

  const select = async (id: string) => {
    await flush();
    setSelected(id);
  };

  const forget = (ids: string[]) => {
    setNotes((list) => list?.filter((n) => !ids.includes(n.id)));
    setChecked(new Set());
    setSelected((cur) => (cur && ids.includes(cur) ? null : cur));
  };

  // Deleting hands the notes to the recycle bin; only its success removes them here.
  const recycle = async (ids: string[]) => {
    setError(undefined);
    setStatus('');
    setRefusal(null);
    await flush();
    try {
      if (ids.length === 1) await invoke('move_to_recycle', { itemType: CONTENT_TYPE, id: ids[0] });
      else await invoke('batch_move_to_recycle', { itemType: CONTENT_TYPE, ids });
    } catch (e) {
      return setRefusal({ ids, error: e });
    }
    await store.remove(ids).catch((e) => setError(e instanceof Error ? e.message : e));
    forget(ids);
    setStatus('已移入回收站');
  };

  // After the bin refused them: the notes and their stored files go for good.
  const deleteForGood = async (ids: string[]) => {
    try {
      await store.remove(ids);
    } catch (e) {
      return setError(e instanceof Error ? e.message : e);
    }
    forget(ids);
    setRefusal(null);
    setStatus('已永久删除');
    for (const id of ids)
      await invoke('clean_unused_media', { contentType: CONTENT_TYPE, contentId: id, content: '' }).catch(setError);
  };

  const openLink = async (target: LinkTarget) => {
    setError(undefined);
    try {
      if (target.kind === 'local') await invoke('open_file_in_explorer', { filePath: target.href });
      else
        await openExternal(target.href).catch((e) =>
          /^https?:/i.test(target.href) ? invoke('open_external_url', { url: target.href }) : Promise.reject(e),
        );
    } catch (e) {
      setError(e);
    }
  };

  const toggle = (id: string) => setChecked((cur) => toggled(cur, id));

  const ready = notes !== undefined || loadError !== undefined;
  const note = notes?.find((n) => n.id === selected) ?? null;
  return (
    <div className="panel notes-panel" data-panel="notes" data-module={module} data-ready={ready ? `notes-${module}` : undefined}>
      <ErrorView error={loadError} />
      <ErrorView error={error} />
      {status && <div className="notice ok">{status}</div>}
      {refusal && (
        <div className="notice warn" role="alert">
          <div>回收站没有收下{refusal.ids.length > 1 ? `这 ${refusal.ids.length} 篇笔记` : '这篇笔记'}，笔记仍然保留：</div>
          <ErrorView error={refusal.error} />
          <div className="actions">
            <AsyncButton
              className="danger"
              confirm="永久删除后无法恢复，确定？"
              onClick={() => deleteForGood(refusal.ids)}
            >
              永久删除
            </AsyncButton>
            <button onClick={() => setRefusal(null)}>保留</button>
          </div>
        </div>
      )}
      {notes && (
        <div className={`notes-layout${showAi ? ' with-ai' : ''}`}>
          <div className="note-list">
            <div className="actions">
              <AsyncButton className="primary" onClick={create}>
                新建笔记
              </AsyncButton>
              {checked.size > 0 && (
                <AsyncButton confirm={`删除所选 ${checked.size} 篇笔记？`} onClick={() => recycle([...checked])}>
                  删除所选
                </AsyncButton>
              )}
            </div>
            {notes.length === 0 && <div className="empty">还没有笔记</div>}
            <ul className="list">
              {notes.map((n) => (
                <li key={n.id} className={n.id === selected ? 'active' : undefined}>
                  <input
                    type="checkbox"
                    aria-label={`选择 ${n.title || '无标题'}`}
                    checked={checked.has(n.id)}
                    onChange={() => toggle(n.id)}
                  />
                  <button className="note-item" onClick={() => void select(n.id)}>
                    <span className="note-name">{n.title || '无标题'}</span>
                    <span className="muted">{fmtTime(n.updated_at)}</span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
          {note ? (
            <div className="note-main">
              <div className="card-head">
                <span className="muted">创建于 {fmtTime(note.created_at)}</span>
                <div className="actions">
                  <button onClick={() => setShowAi((v) => !v)} aria-pressed={showAi}>
                    AI 助手
                  </button>
                  <AsyncButton confirm="删除这篇笔记？" onClick={() => recycle([note.id])}>
                    删除
                  </AsyncButton>
                </div>
              </div>
              <NoteEditor
                key={note.id}
                note={note}
                mediaPort={port}
                onChange={(patch) => change(note.id, patch)}
                onLink={openLink}
                flush={flush}
              />
            </div>
          ) : (
            <div className="empty note-main">{notes.length ? '请选择一篇笔记' : '点击“新建笔记”开始'}</div>
          )}
          {showAi && note && (
            <AiChat
              key={note.id}
              content={note.content}
              mediaPort={port}
              onLink={openLink}
              onApply={(article) => change(note.id, { content: article })}
            />
          )}
        </div>
      )}
    </div>
  );
}

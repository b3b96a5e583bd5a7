// Where the notes of the market pages live: the page's IndexedDB (kept by the web view inside the app
// data folder, so backups carry it). Tests swap in the in-memory store.

export interface Note {
  id: string;
  module: string;
  title: string;
  content: string;
  created_at: number;
  updated_at: number;
}

export interface NoteStore {
  // The module's notes, most recently changed first.
  list(module: string): Promise<Note[]>;
  put(note: Note): Promise<void>;
  remove(ids: string[]): Promise<void>;
}

const DB_NAME = 'corvane-notes';
const STORE = 'notes';

function done<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error('IndexedDB 请求失败'));
  });
}

function finished(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = tx.onerror = () => reject(tx.error ?? new Error('IndexedDB 写入失败'));
  });
}

const newestFirst = (a: Note, b: Note) => b.updated_at - a.updated_at;

export function indexedDbStore(factory: IDBFactory | undefined = globalThis.indexedDB): NoteStore {
  let opened: Promise<IDBDatabase> | undefined;
  const db = () => {
    if (!factory) return Promise.reject(new Error('此窗口不支持 IndexedDB，笔记无法保存'));
    if (!opened) {
      const request = factory.open(DB_NAME, 1);
      request.onupgradeneeded = () => {
        const store = request.result.createObjectStore(STORE, { keyPath: 'id' });
        store.createIndex('module', 'module');
      };
      opened = done(request);
      opened.catch(() => (opened = undefined));
    }
    return opened;
  };
  return {
    async list(module) {
      const tx = (await db()).transaction(STORE, 'readonly');
      const notes = await done(tx.objectStore(STORE).index('module').getAll(module));
      return (notes as Note[]).sort(newestFirst);
    },
    async put(note) {
      const tx = (await db()).transaction(STORE, 'readwrite');
      tx.objectStore(STORE).put(note);
      await finished(tx);
    },
    async remove(ids) {
      const tx = (await db()).transaction(STORE, 'readwrite');
      for (const id of ids) tx.objectStore(STORE).delete(id);
      await finished(tx);
    },
  };
}

export function memoryStore(initial: Note[] = []): NoteStore & { notes: Map<string, Note> } {
  const notes = new Map(initial.map((n) => [n.id, { ...n }]));
  return {
    notes,
    async list(module) {
      return [...notes.values()].filter((n) => n.module === module).map((n) => ({ ...n })).sort(newestFirst);
    },
    async put(note) {
      notes.set(note.id, { ...note });
    },
    async remove(ids) {
      for (const id of ids) notes.delete(id);
    },
  };
}

let current: NoteStore | undefined;

export function noteStore(): NoteStore {
  return (current ??= indexedDbStore());
}

// Replaces the store (tests); undefined goes back to IndexedDB.
export function setNoteStore(store: NoteStore | undefined): void {
  current = store;
}

// A note id usable as a media folder name: 16 hex digits from the page's random source.
export function newNoteId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

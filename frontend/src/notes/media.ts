// The media files of a note: where the native side keeps them, how the page shows them and how their
// references look in the note's markdown.

export const CONTENT_TYPE = 'note';

export type MediaKind = 'image' | 'audio' | 'video' | 'file';

export const IMAGE_EXT = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'tif', 'tiff', 'avif'];
export const AUDIO_EXT = ['mp3', 'wav', 'ogg', 'oga', 'flac', 'aac', 'm4a', 'wma'];
export const VIDEO_EXT = ['mp4', 'webm', 'avi', 'mov', 'mkv', 'flv', 'wmv', 'm4v', 'ogv'];

// The filters of the file dialog of "插入文件": the kinds a note shows, all of them first.
export const MEDIA_FILTERS = [
  { name: '图片、音频与视频', extensions: [...IMAGE_EXT, ...AUDIO_EXT, ...VIDEO_EXT] },
  { name: '图片', extensions: IMAGE_EXT },
  { name: '音频', extensions: AUDIO_EXT },
  { name: '视频', extensions: VIDEO_EXT },
];

// The local paths of the file:// entries of a text/uri-list ("#" lines are comments); other URIs are left
// out.
export function localPathsOf(uriList: string): string[] {
  const out: string[] = [];
  for (const line of uriList.split(/\r?\n/)) {
    const uri = line.trim();
    if (!uri || uri.startsWith('#')) continue;
    try {
      const url = new URL(uri);
      if (url.protocol !== 'file:' || (url.host && url.host !== 'localhost')) continue;
      out.push(decodeURIComponent(url.pathname));
    } catch {
      // not a URI
    }
  }
  return out;
}

export function extensionOf(name: string): string {
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

// A file's kind by its MIME type, else by its extension.
export function mediaKind(name: string, mime = ''): MediaKind {
  const top = mime.split('/')[0];
  if (top === 'image' || top === 'audio' || top === 'video') return top;
  const ext = extensionOf(name);
  if (IMAGE_EXT.includes(ext)) return 'image';
  if (AUDIO_EXT.includes(ext)) return 'audio';
  if (VIDEO_EXT.includes(ext)) return 'video';
  return 'file';
}

// A stored file name for pasted or dropped data: the time in front keeps two pastes of "image.png"
// from replacing each other; characters that would name another folder are replaced.
export function storedName(name: string, kind: MediaKind, now = Date.now()): string {
  let safe = name.replace(/[\\/:\u0000-\u001f]/g, '_').trim();
  if (!safe || safe === '.' || safe === '..') safe = kind === 'image' ? 'image.png' : 'file';
  return `${now}-${safe}`;
}

// A relative media path ("media/…") as the media server's URL; the server decodes its path twice.
export function mediaUrl(port: number, relativePath: string): string {
  const path = relativePath
    .split('/')
    .map((s) => encodeURIComponent(encodeURIComponent(s)))
    .join('/');
  return `http://127.0.0.1:${port}/media/${path}`;
}

// The relative media path behind a media server URL of this port, if it is one.
export function mediaPathOf(url: string, port: number): string | null {
  const prefix = `http://127.0.0.1:${port}/media/`;
  if (!port || !url.startsWith(prefix)) return null;
  try {
    return url
      .slice(prefix.length)
      .split('/')
      .map((s) => decodeURIComponent(decodeURIComponent(s)))
      .join('/');
  } catch {
    return null;
  }
}

export function isMediaPath(value: string): boolean {
  return value.startsWith('media/') && !value.split('/').includes('..');
}

// The markdown that shows a stored file in the note.
export function mediaMarkdown(relativePath: string, kind: MediaKind, label: string): string {
  const text = label.replace(/[[\]\\]/g, '');
  const target = relativePath.replace(/ /g, '%20').replace(/\(/g, '%28').replace(/\)/g, '%29');
  if (kind === 'image') return `![${text}](${target})`;
  if (kind === 'audio' || kind === 'video') {
    const quoted = relativePath.replace(/"/g, '%22');
    return `<${kind} controls src="${quoted}"></${kind}>`;
  }
  return `[${text}](${target})`;
}

// The stored files the note's text refers to, in order of first mention.
export function mediaReferences(content: string): string[] {
  const found = new Set<string>();
  const patterns = [/!?\[[^\]]*\]\(\s*(media\/[^)\s]+)/g, /\bsrc\s*=\s*["'](media\/[^"']+)["']/g];
  for (const p of patterns)
    for (const m of content.matchAll(p)) {
      let path = m[1];
      try {
        path = decodeURI(path);
      } catch {
        // kept as written
      }
      if (isMediaPath(path)) found.add(path);
    }
  return [...found];
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The note's text without the references to one stored file.
export function withoutReference(content: string, relativePath: string): string {
  const forms = new Set([relativePath, encodeURI(relativePath), relativePath.replace(/ /g, '%20')]);
  let out = content;
  for (const f of forms) {
    const p = escapeRe(f);
    out = out
      .replace(new RegExp(`!?\\[[^\\]]*\\]\\(\\s*${p}(?:\\s+"[^"]*")?\\s*\\)`, 'g'), '')
      .replace(new RegExp(`<(img|audio|video|source)\\b[^>]*\\bsrc\\s*=\\s*["']${p}["'][^>]*>(?:\\s*</\\1>)?`, 'g'), '');
  }
  return out;
}

// A file's bytes as Base64 without the data-URL prefix.
export function fileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('无法读取文件'));
    reader.readAsDataURL(file);
  });
}

// What the live preview renders of a note: all of it up to `limit` characters, else its beginning, cut
// at a line end.
export function previewPart(content: string, limit: number): { text: string; cut: boolean } {
  if (content.length <= limit) return { text: content, cut: false };
  const end = content.lastIndexOf('\n', limit);
  return { text: content.slice(0, end > limit / 2 ? end : limit), cut: true };
}

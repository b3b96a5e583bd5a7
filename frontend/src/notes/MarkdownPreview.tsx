// Markdown shown as HTML: marked renders, DOMPurify keeps only harmless markup. Stored media paths
// ("media/…") point at the loopback media server; links never navigate the window.
import { useMemo, type MouseEvent } from 'react';
import { marked } from 'marked';
import createDOMPurify from 'dompurify';
import { isMediaPath, mediaUrl } from './media';

const purify = createDOMPurify(window);
let hookPort = 0;

purify.addHook('afterSanitizeAttributes', (node) => {
  for (const name of ['src', 'href', 'poster']) {
    const value = node.getAttribute(name);
    if (value === null) continue;
    let path = value.trim();
    try {
      path = decodeURI(path);
    } catch {
      // kept as written
    }
    if (!isMediaPath(path)) continue;
    if (hookPort) node.setAttribute(name, mediaUrl(hookPort, path));
    else node.removeAttribute(name);
  }
  // Nothing opens a new browsing context or submits anywhere.
  node.removeAttribute('target');
  node.removeAttribute('formaction');
});

const CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'map', 'area', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
};

// The note as sanitised HTML; `mediaPort` 0 leaves stored media out (the server is not up yet).
export function renderMarkdown(markdown: string, mediaPort: number): string {
  const html = marked.parse(markdown, { async: false, gfm: true, breaks: true }) as string;
  hookPort = mediaPort;
  try {
    return purify.sanitize(html, CONFIG) as string;
  } finally {
    hookPort = 0;
  }
}

export interface LinkTarget {
  kind: 'external' | 'local';
  href: string;
}

// What a click on a link of the preview asks for: a web or mail link, a local absolute path, or
// nothing (a `javascript:` or other link was already removed by the sanitiser).
export function linkTarget(href: string | null): LinkTarget | null {
  if (!href) return null;
  if (/^(https?:|mailto:)/i.test(href)) return { kind: 'external', href };
  if (href.startsWith('/') && !href.startsWith('//')) {
    try {
      return { kind: 'local', href: decodeURI(href) };
    } catch {
      return { kind: 'local', href };
    }
  }
  return null;
}

interface Props {
  markdown: string;
  mediaPort: number;
  onLink: (target: LinkTarget) => void;
  className?: string;
  label?: string;
}

export default function MarkdownPreview({ markdown, mediaPort, onLink, className, label }: Props) {
  const html = useMemo(() => renderMarkdown(markdown, mediaPort), [markdown, mediaPort]);
  const click = (e: MouseEvent<HTMLDivElement>) => {
    const a = (e.target as Element).closest?.('a');
    if (!a) return;
    e.preventDefault();
    const target = linkTarget(a.getAttribute('href'));
    if (target) onLink(target);
  };
  return (
    <div
      className={`markdown ${className ?? ''}`}
      aria-label={label}
      onClick={click}
      onAuxClick={click}
      // Sanitised by DOMPurify above; the only markup made from outside text.
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

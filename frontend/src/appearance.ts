// The look the settings choose for the whole page: theme, font family, font size and text colour. Applied
// at start from the stored settings and again whenever the settings page saves them.
import { invoke } from './bridge';
import { SETTINGS_SAVED } from './events';

export const FONT_SIZE_MIN = 12;
export const FONT_SIZE_MAX = 24;

// The fonts behind the chosen family, for the characters it lacks (Chinese ones above all).
const FALLBACK = "'WenQuanYi Micro Hei', 'Noto Sans CJK SC', sans-serif";
const GENERIC = new Set([
  'serif',
  'sans-serif',
  'monospace',
  'cursive',
  'fantasy',
  'system-ui',
  'ui-sans-serif',
  'ui-serif',
  'ui-monospace',
  '-apple-system',
  'blinkmacsystemfont',
]);

// The CSS font stack of a font family setting: one installed family ("Noto Sans") or a stack of them
// ("system-ui, 'Segoe UI', sans-serif"), each name quoted, generic names kept, the fallback after them.
// Null when nothing is chosen, or when a name holds characters no font name has.
export function fontStack(family: unknown): string | null {
  if (typeof family !== 'string') return null;
  const names = family
    .split(',')
    .map((n) => n.trim().replace(/^(['"])(.*)\1$/, '$2').trim())
    .filter(Boolean);
  if (!names.length || names.some((n) => /["'\\;{}()<>]/.test(n) || n.length > 100)) return null;
  const quoted = names.map((n) => (GENERIC.has(n.toLowerCase()) ? n : `"${n}"`));
  return `${quoted.join(', ')}, ${FALLBACK}`;
}

// The base text size in pixels, held within the range the settings form enforces.
export function fontSize(size: unknown): number | null {
  const n = Number(size);
  if (typeof size !== 'number' || !Number.isFinite(n) || n <= 0) return null;
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(n)));
}

// A text colour: "#rgb" or "#rrggbb", or any colour the page's CSS knows ("teal", "rgb(…)"). Null for
// an empty or unknown value.
export function textColor(color: unknown): string | null {
  if (typeof color !== 'string') return null;
  const c = color.trim();
  if (!c) return null;
  if (/^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(c)) return c;
  return typeof CSS !== 'undefined' && typeof CSS.supports === 'function' && CSS.supports('color', c) ? c : null;
}

type Json = Record<string, unknown>;

function setVar(root: HTMLElement, name: string, value: string | null) {
  if (value === null) root.style.removeProperty(name);
  else root.style.setProperty(name, value);
}

export function applyAppearance(s: Json | null | undefined, root: HTMLElement = document.documentElement) {
  if (!s || typeof s !== 'object') return;
  root.dataset.theme = s.theme === 'light' ? 'light' : 'dark';
  const size = fontSize(s.font_size);
  setVar(root, '--font-size', size === null ? null : `${size}px`);
  setVar(root, '--font-family', fontStack(s.font_family));
  setVar(root, '--text', textColor(s.font_color));
}

// Applies the stored settings now and every saved record later.
export function followAppearance(): () => void {
  invoke<Json>('get_settings').then(applyAppearance, () => {});
  const onSaved = (e: Event) => applyAppearance((e as CustomEvent).detail);
  window.addEventListener(SETTINGS_SAVED, onSaved);
  return () => window.removeEventListener(SETTINGS_SAVED, onSaved);
}

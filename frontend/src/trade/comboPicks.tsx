import { useSyncExternalStore, type KeyboardEvent, type MouseEvent } from 'react';

// The runs the user picked in a market's run list for the combination of the "策略组合" tab, by cache
// key in the order picked: kept while the page lives, so that they wait there while the user turns to
// the other tab.
const picks = new Map<string, readonly string[]>();
const listeners = new Set<() => void>();
const NONE: readonly string[] = [];

function change(module: string, next: readonly string[]) {
  picks.set(module, next);
  for (const l of [...listeners]) l();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export interface ComboPicks {
  keys: readonly string[];
  picked: (cacheKey: string) => boolean;
  toggle: (cacheKey: string) => void;
  remove: (cacheKey: string) => void;
  clear: () => void;
}

export function useComboPicks(module: string): ComboPicks {
  const keys = useSyncExternalStore(subscribe, () => picks.get(module) ?? NONE);
  const current = () => picks.get(module) ?? NONE;
  return {
    keys,
    picked: (key) => keys.includes(key),
    toggle: (key) =>
      change(module, current().includes(key) ? current().filter((k) => k !== key) : [...current(), key]),
    remove: (key) => change(module, current().filter((k) => k !== key)),
    clear: () => change(module, NONE),
  };
}

// The pick of one run in a list row, beside its follow switch; it leaves the row's own click alone.
export function ComboPick({ picks, cacheKey, name }: { picks: ComboPicks; cacheKey: string | null; name: string }) {
  if (!cacheKey) return null;
  const keep = (e: MouseEvent | KeyboardEvent) => e.stopPropagation();
  return (
    <label className="combo-pick" title={`选入「策略组合」的组合计算：${name}`} onClick={keep} onKeyDown={keep}>
      <input
        type="checkbox"
        aria-label={`选入组合计算：${name}`}
        checked={picks.picked(cacheKey)}
        onChange={() => picks.toggle(cacheKey)}
      />
      组合
    </label>
  );
}

import { useState, type KeyboardEvent, type MouseEvent } from 'react';
import { invoke } from '../bridge';
import { useCommand, type Loaded } from '../hooks';

// What paper trading follows in one market (paper_get_follows).
export interface FollowSet {
  timing_all: boolean;
  timing: string[];
  model: boolean;
  combo: { board: string; strategies: string[][] }[];
}

export interface Follows {
  list: Loaded<FollowSet>;
  // The failure of the last change, shown by the panel beside its list.
  error: unknown;
  isFollowed: (cacheKey: string) => boolean;
  busy: (cacheKey: string) => boolean;
  // Follows or unfollows one run (its timing signals) and reads the follows back.
  setFollow: (cacheKey: string, enabled: boolean) => Promise<void>;
}

// The runs a market's paper account follows, and the way to change them one run at a time.
export function useFollows(module: string): Follows {
  const list = useCommand<FollowSet>('paper_get_follows', { module });
  const [error, setError] = useState<unknown>(undefined);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const mark = (key: string, on: boolean) =>
    setPending((cur) => {
      const next = new Set(cur);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });
  const setFollow = async (cacheKey: string, enabled: boolean) => {
    setError(undefined);
    mark(cacheKey, true);
    try {
      await invoke('paper_set_follow', { module, kind: 'timing', cacheKey, enabled });
      await list.reload();
    } catch (e) {
      setError(e);
    } finally {
      mark(cacheKey, false);
    }
  };
  return {
    list,
    error,
    isFollowed: (key) => !!list.data && (list.data.timing_all || list.data.timing.includes(key)),
    busy: (key) => pending.has(key),
    setFollow,
  };
}

// The follow switch of one run in a list row; it leaves the row's own click alone.
export function FollowToggle({
  follows,
  cacheKey,
  name,
  onChange = follows.setFollow,
}: {
  follows: Follows;
  cacheKey: string | null;
  name: string;
  onChange?: (cacheKey: string, enabled: boolean) => Promise<void>;
}) {
  if (!cacheKey || !follows.list.data) return null;
  if (follows.list.data.timing_all)
    return (
      <span className="badge on" title="模拟盘已跟随全部择时信号">
        全部跟随
      </span>
    );
  const on = follows.isFollowed(cacheKey);
  const keep = (e: MouseEvent | KeyboardEvent) => e.stopPropagation();
  return (
    <button
      type="button"
      className={`follow${on ? ' on' : ''}`}
      aria-pressed={on}
      title={`${on ? '取消跟随' : '在模拟盘跟随'}：${name}`}
      disabled={follows.busy(cacheKey)}
      onKeyDown={keep}
      onClick={(e) => {
        keep(e);
        void onChange(cacheKey, !on);
      }}
    >
      {on ? '★ 已跟随' : '☆ 跟随'}
    </button>
  );
}

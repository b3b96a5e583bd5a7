import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from './bridge';

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => Promise<void>;
}

// Calls a command when the component mounts (and on reload); keeps its last answer or error.
export function useCommand<T>(command: string, args?: Record<string, unknown>, deps: unknown[] = []): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const [loading, setLoading] = useState(true);
  const live = useRef(true);
  const generation = useRef(0);
  const argsKey = JSON.stringify(args ?? {});
  const reload = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const value = await invoke<T>(command, JSON.parse(argsKey));
      if (live.current && mine === generation.current) {
        setData(value);
        setError(undefined);
      }
    } catch (e) {
      if (live.current && mine === generation.current) setError(e);
    } finally {
      if (live.current && mine === generation.current) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [command, argsKey, ...deps]);
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);
  return { data, error, loading, reload };
}

export function useEvent<T>(event: string, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => listen<T>(event, (p) => ref.current(p)), [event]);
}

// Whether a command's first answer (or error) has come: the moment a view sets its ready mark. Stays
// true while later reloads run.
export function settled(loaded: Pick<Loaded<unknown>, 'data' | 'error'>): boolean {
  return loaded.data !== undefined || loaded.error !== undefined;
}

// A window narrower than this (down to the smallest, 900 pixels) gets the compact layout of styles.css;
// tables that leave a column out there ask with useNarrowWindow.
export const NARROW_WINDOW = '(max-width: 1099px)';

export function useNarrowWindow(): boolean {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_WINDOW) : null;
  const [narrow, setNarrow] = useState(() => query?.matches ?? false);
  useEffect(() => {
    if (!query) return undefined;
    const changed = () => setNarrow(query.matches);
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return narrow;
}

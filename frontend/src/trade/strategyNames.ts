import { useMemo } from 'react';
import { parseRunKey, strategyLabel } from '../format';
import { useCommand, type Loaded } from '../hooks';

// One strategy of a market's strategy pool (combo_strategies).
export interface StrategySummary {
  strategy_name: string;
  strategy_name_zh: string | null;
  run_count: number;
  avg_win_rate: number | null;
  total_trades: number;
  symbols: string[];
}

export interface StrategyNames {
  pool: Loaded<StrategySummary[]>;
  // A strategy id as users know it: its Chinese name, the id as detail.
  label: (id: string) => { text: string; title?: string };
  // A run by its cache key: strategy name, symbol and interval; the key itself as detail.
  runLabel: (cacheKey: string) => { text: string; title: string };
}

// The names of a market's strategies, for the lists whose data carry only the strategy ids (the
// combination results, the followed runs of the paper account).
export function useStrategyNames(module: string): StrategyNames {
  const pool = useCommand<StrategySummary[]>('combo_strategies', { module });
  const zh = useMemo(
    () => new Map((pool.data ?? []).map((s) => [s.strategy_name, s.strategy_name_zh] as const)),
    [pool.data],
  );
  const label = (id: string) => strategyLabel(zh.get(id), id);
  const runLabel = (cacheKey: string) => {
    const parts = parseRunKey(cacheKey);
    if (!parts) return { text: cacheKey, title: cacheKey };
    return { text: `${label(parts.strategy).text} · ${parts.symbol} · ${parts.interval}`, title: cacheKey };
  };
  return { pool, label, runLabel };
}

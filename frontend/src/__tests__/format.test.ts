import { describe, expect, it } from 'vitest';
import {
  dirTone,
  fmtDir,
  fmtExitReason,
  fmtPct,
  fmtRatio,
  fmtTime,
  parseRunKey,
  strategyLabel,
  tableLabel,
  tone,
} from '../format';

describe('percentages', () => {
  // Each figure as a command hands it over, and the one text every page shows for it.
  it.each([
    ['a trade pnl_pct (fraction)', fmtRatio(-0.0219), '-2.19%'],
    ['a combination avg_pnl_pct (fraction)', fmtRatio(-0.02314), '-2.31%'],
    ['a combination total_pnl_pct (fraction)', fmtRatio(-7.36), '-736.00%'],
    ['a combination win_rate (fraction)', fmtRatio(0.5), '50.00%'],
    ['a paper total_return_pct (fraction)', fmtRatio(0.05), '5.00%'],
    ['a portfolio bar cost (fraction, three decimals)', fmtRatio(0.0005, 3), '0.050%'],
    ['a run win_rate (per cent)', fmtPct(55.5), '55.50%'],
    ['an order pnl_percent (per cent)', fmtPct(-1.2), '-1.20%'],
    ['a missing fraction', fmtRatio(null), '—'],
    ['a figure that is no number', fmtPct(Number.NaN), '—'],
  ])('%s', (_what, text, expected) => {
    expect(text).toBe(expected);
  });

  it('colours gains and losses, and nothing for a missing figure', () => {
    expect([tone(0.01), tone(0), tone(-0.01), tone(null), tone(Number.NaN)]).toEqual(['up', 'up', 'down', undefined, undefined]);
  });
});

describe('times', () => {
  const local = (ms: number) => {
    const d = new Date(ms);
    const p = (n: number) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  };

  it.each([
    ['Unix seconds', 1700000000, local(1700000000000)],
    ['Unix milliseconds', 1700000000123, local(1700000000123)],
    ['an RFC 3339 text in UTC', '2024-05-01T02:00:05Z', local(Date.UTC(2024, 4, 1, 2, 0, 5))],
    ['an RFC 3339 text with an offset', '2024-05-01T10:00:05+08:00', local(Date.UTC(2024, 4, 1, 2, 0, 5))],
    ['a bar time without a zone, written in UTC', '2024-05-01 08:00:00', local(Date.UTC(2024, 4, 1, 8, 0, 0))],
    ['any other text', '下午三点', '下午三点'],
    ['an empty text', '', '—'],
    ['zero', 0, '—'],
    ['nothing', null, '—'],
  ])('%s', (_what, value, expected) => {
    expect(fmtTime(value)).toBe(expected);
  });
});

describe('directions and reasons', () => {
  it('reads -1 as long and 1 as short, as the paper orders document them', () => {
    expect([fmtDir(-1), fmtDir(1), fmtDir(0), fmtDir(null)]).toEqual(['多', '空', '0', '—']);
    expect([dirTone(-1), dirTone(1), dirTone(null)]).toEqual(['up', 'down', undefined]);
  });

  it('names the exit reasons it knows and keeps the others', () => {
    expect([fmtExitReason('tp'), fmtExitReason('endOfData'), fmtExitReason('manual'), fmtExitReason(null)]).toEqual([
      '止盈',
      '数据结束时仍持仓',
      'manual',
      '—',
    ]);
  });
});

describe('names', () => {
  it('shows a strategy by its Chinese name with the id as detail, else by its id', () => {
    expect(strategyLabel('均线交叉', 'ma_cross')).toEqual({ text: '均线交叉', title: 'ma_cross' });
    expect(strategyLabel('  ', 'ma_cross')).toEqual({ text: 'ma_cross' });
    expect(strategyLabel(null, null)).toEqual({ text: '—' });
  });

  it.each([
    ['alpha_beta_EX_SYM_1h_2_1_0_0', { strategy: 'alpha_beta', symbol: 'SYM', interval: '1h' }],
    ['s_EX_SYM_1h_1e3_-2.5_inf_NaN', { strategy: 's', symbol: 'SYM', interval: '1h' }],
    ['a__b_EX_SYM_1h_1_1_1_1', { strategy: 'a__b', symbol: 'SYM', interval: '1h' }],
    ['s_EX_SYM_1h_2_1_0', null],
    ['s_EX_SYM_1h_2_x_0_0', null],
    ['_EX_SYM_1h_2_1_0_0', null],
    ['s_EX__1h_1_1_1_1', null],
    ["x'); DROP TABLE follow_prefs; --", null],
  ])('reads the run key %s', (key, parts) => {
    expect(parseRunKey(key)).toEqual(parts);
  });

  it.each([
    ['coin_runs', '加密货币 回测'],
    ['stock_signals', 'A股 择时信号'],
    ['model_signals_future', '期货 模型信号'],
    ['portfolio_backtest_crypto', '加密货币 组合回测'],
    ['bond_trades', '债券/可转债 成交'],
    ['audit_log', 'audit_log'],
  ])('names the mirrored table %s', (table, name) => {
    expect(tableLabel(table)).toBe(name);
  });
});

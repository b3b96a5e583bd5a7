// Prices, signal states, symbol baskets and times as the market pages and the dashboard show them. The
// times are checked in a zone away from UTC, where a text written in UTC and shown as written would
// differ from the same instant given as a number.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { basketLabel, fmtPrice, fmtTime, parseBarTime, signalStatusLabel, timeTitle, zoneLabel } from '../format';

describe('prices', () => {
  it.each([
    ['trailing zeros dropped', 2037.89, '2037.89'],
    ['three decimals', 7.143, '7.143'],
    ['a whole price', 35000, '35000'],
    ['a coin priced in fractions of a cent', 0.00001234, '0.00001234'],
    ['float noise rounded away', 0.1 + 0.2, '0.3'],
    ['beyond eight decimals, rounded', 1.123456789, '1.12345679'],
    ['a negative price', -2.5, '-2.5'],
    ['a tiny negative rounds to zero, without a sign', -1e-9, '0'],
    ['zero', 0, '0'],
    ['missing', null, '—'],
    ['no number', Number.NaN, '—'],
  ])('%s', (_what, value, expected) => {
    expect(fmtPrice(value)).toBe(expected);
  });
});

describe('signal states', () => {
  it.each([
    ['open', { text: '持仓中', title: 'open' }],
    ['pending', { text: '待触发', title: 'pending' }],
    ['closed', { text: '已平仓', title: 'closed' }],
    ['expired', { text: '已过期', title: 'expired' }],
    ['OPEN', { text: '持仓中', title: 'OPEN' }],
    [' closed ', { text: '已平仓', title: 'closed' }],
    ['cancelled', { text: 'cancelled' }],
    ['constructor', { text: 'constructor' }],
    ['', { text: '—' }],
    [null, { text: '—' }],
  ])('%j', (status, expected) => {
    expect(signalStatusLabel(status)).toEqual(expected);
  });
});

describe('symbol baskets', () => {
  const twelve = Array.from({ length: 12 }, (_, i) => `S${i + 1}`);
  it.each([
    ['empty', [], undefined, { text: '—' }],
    ['one symbol', ['AAA'], undefined, { text: '1 只：AAA', title: 'AAA' }],
    ['as many as are shown', ['AAA', 'BBB'], undefined, { text: '2 只：AAA, BBB', title: 'AAA, BBB' }],
    ['one more than are shown', ['AAA', 'BBB', 'CCC'], undefined, { text: '3 只：AAA, BBB 等', title: 'AAA, BBB, CCC' }],
    ['a long basket', twelve, undefined, { text: '12 只：S1, S2 等', title: twelve.join(', ') }],
    ['a long basket by its first symbol', twelve, 1, { text: '12 只：S1 等', title: twelve.join(', ') }],
    ['a long basket by its first three', twelve, 3, { text: '12 只：S1, S2, S3 等', title: twelve.join(', ') }],
  ])('%s', (_what, symbols, shown, expected) => {
    expect(basketLabel(symbols, shown)).toEqual(expected);
  });
});

describe('times in a zone east of UTC', () => {
  beforeAll(() => {
    vi.stubEnv('TZ', 'Asia/Shanghai');
  });
  afterAll(() => {
    vi.unstubAllEnvs();
  });

  it.each([
    ['a bar time with a blank', '2023-11-12 00:00:00', '2023-11-12 08:00:00'],
    ['a bar time with T', '2023-11-11T00:00:00', '2023-11-11 08:00:00'],
    ['a bar time with t', '2023-11-11t00:00:00', '2023-11-11 08:00:00'],
    ['a bar time with milliseconds', '2023-11-11 00:00:00.500', '2023-11-11 08:00:00'],
    ['a bar time with microseconds', '2023-11-11T00:00:00.250000', '2023-11-11 08:00:00'],
    ['a run time crossing midnight', '2023-11-12 20:30:00', '2023-11-13 04:30:00'],
    ['Unix seconds', 1700000000, '2023-11-15 06:13:20'],
    ['Unix milliseconds', 1700000000000, '2023-11-15 06:13:20'],
    ['an RFC 3339 text in UTC', '2024-05-01T02:00:05Z', '2024-05-01 10:00:05'],
    ['an RFC 3339 text with an offset', '2024-05-01T10:00:05+08:00', '2024-05-01 10:00:05'],
    ['a day that does not exist', '2024-02-30 00:00:00', '2024-02-30 00:00:00'],
    ['any other text', '下午三点', '下午三点'],
    ['an empty text', '', '—'],
    ['nothing', null, '—'],
  ])('%s', (_what, value, expected) => {
    expect(fmtTime(value)).toBe(expected);
  });

  it.each([
    ['a number', 1700000000, '本地时间（Asia/Shanghai，UTC+08:00）'],
    ['a text without a zone', '2023-11-11T00:00:00', '本地时间（Asia/Shanghai，UTC+08:00）\n原始值：2023-11-11T00:00:00（UTC）'],
    ['a text with its zone', '2024-05-01T10:00:05+08:00', '本地时间（Asia/Shanghai，UTC+08:00）\n原始值：2024-05-01T10:00:05+08:00'],
    ['a text that is no time', '下午三点', undefined],
    ['nothing', null, undefined],
  ])('the tooltip of %s names the zone', (_what, value, expected) => {
    expect(timeTitle(value)).toBe(expected);
  });

  it('reads every form of a bar time as the same instant, and no day that does not exist', () => {
    const forms = ['2023-11-11 00:00:00', '2023-11-11T00:00:00', '2023-11-11t00:00:00', '2023-11-11 00:00:00.500', '2023-11-11T00:00:00.250000'];
    expect(forms.map(parseBarTime)).toEqual(forms.map(() => Date.UTC(2023, 10, 11)));
    expect(parseBarTime('2024-02-30 00:00:00')).toBeUndefined();
    expect(parseBarTime('2024-13-01T00:00:00')).toBeUndefined();
  });
});

describe('zone names', () => {
  afterAll(() => {
    vi.unstubAllEnvs();
  });

  it.each([
    ['UTC', Date.UTC(2024, 0, 15), 'UTC'],
    ['America/New_York', Date.UTC(2024, 0, 15), 'America/New_York，UTC-05:00'],
    ['America/New_York', Date.UTC(2024, 6, 15), 'America/New_York，UTC-04:00'],
    ['Australia/Adelaide', Date.UTC(2024, 0, 15), 'Australia/Adelaide，UTC+10:30'],
  ])('%s at %d', (tz, ms, expected) => {
    vi.stubEnv('TZ', tz);
    expect(zoneLabel(ms)).toBe(expected);
  });
});

// The window's reply reader (src/platform/reply_reader.js), which the window's page script and the
// end-to-end tests' bridge share: a long reply read in slices comes out exactly as JSON.parse makes it,
// a malformed one fails; and the page script keeps replies and events in the order they came.
import { describe, expect, it, vi } from 'vitest';
import listenersSource from '../../../src/platform/page_listeners.js?raw';
import pageSource from '../../../src/platform/page_script.js?raw';
import readerSource from '../../../src/platform/reply_reader.js?raw';

interface ReaderOptions {
  long?: number;
  large?: number;
  batch?: number;
  sliceMs?: number;
  later?: (fn: () => void) => void;
  now?: () => number;
}
interface Reader {
  read(text: string, ok: (value: unknown) => void, fail: (err: unknown) => void): void;
  later(fn: () => void): void;
}
const replyReader = new Function(`return (${readerSource});`)() as (options?: ReaderOptions) => Reader;

// Everything JSON.parse decides: kinds, -0, own keys in order with their flags, prototypes.
function shape(v: unknown): unknown {
  if (typeof v === 'number') return ['number', Object.is(v, -0) ? '-0' : String(v)];
  if (v === null || typeof v !== 'object') return [typeof v, v];
  if (Array.isArray(v)) return ['array', Object.getPrototypeOf(v) === Array.prototype, v.map(shape)];
  return [
    'object',
    Object.getPrototypeOf(v) === Object.prototype,
    Reflect.ownKeys(v).map((k) => {
      const d = Object.getOwnPropertyDescriptor(v, k)!;
      return [k, 'value' in d, d.writable, d.enumerable, d.configurable, shape(d.value)];
    }),
  ];
}

type Outcome = { value: unknown; slices: number } | { error: unknown };

// Reads `text` with every text taken as long; the clock moves one step a look, so slices end as soon
// as they are allowed to, and the next slice runs from a microtask (or from `later`).
function readLong(text: string, options: ReaderOptions, later = queueMicrotask): Promise<Outcome> {
  return new Promise((resolve, reject) => {
    let slices = 1;
    let clock = 0;
    let settled = 0;
    const reader = replyReader({
      long: 0,
      sliceMs: 1,
      now: () => clock++,
      later: (fn) => {
        slices++;
        later(fn);
      },
      ...options,
    });
    reader.read(
      text,
      (value) => (settled++ ? reject(new Error('answered twice')) : resolve({ value, slices })),
      (error) => (settled++ ? reject(new Error('answered twice')) : resolve({ error })),
    );
  });
}

const rows = (n: number) =>
  JSON.stringify({
    id: 7,
    ok: true,
    value: {
      summaries: [{ run_at: '2024-01-01 00:00:00', n: 3 }],
      detail: Array.from({ length: n }, (_, i) => ({
        bar_time: `2024-01-01 ${i}`,
        long_symbols: ['BTC"USDT', 'ETH,USDT]'],
        equity: 1 + i / 7,
        note: i % 3 ? null : { '}': '{', x: [i, -0, 1e-7] },
      })),
    },
  });

const VALID: [string, string][] = [
  ['nested arrays and objects', '{"a":[1,[2,[3,{"b":[4,{"c":5}]}]],{}],"d":{"e":{"f":[]}}}'],
  ['escaped quotes and backslashes', '["a\\"b", "c\\\\", "\\\\\\"", {"k\\"ey": "v\\\\"}, "\\\\"]'],
  ['brackets, braces, commas and colons in strings', '{"x":"],}{[,:","y":["[","{",",","]]]"],"]":"}"}'],
  ['unicode escapes and characters', '["\\u00e9\\u4e2d\\ud83d\\ude00", "中文 ✓", {"\\u0061": "\\u0000\\n\\t"}]'],
  ['own "__proto__" keys', '{"__proto__":{"polluted":1},"a":[{"__proto__":[1]},{"__proto__":null}]}'],
  ['duplicate keys, the last winning in the first place', '{"a":1,"b":[1,2],"a":{"z":[3]},"b":"x","a":[4,5]}'],
  ['integer-like keys', '{"b":1,"2":2,"a":3,"1":4,"10":[5],"-1":6,"01":7}'],
  ['numbers', '[1e400,-1e400,-0,0,0.1,1E-7,-0.0,123456789012345678901234567890,5e-324,1.7976931348623157e308,2.5e+3]'],
  ['empty containers', '{"a":[],"b":{},"c":[[],{}],"d":[{}],"e":""}'],
  ['literals', '[true,false,null,"true",{"t":true,"f":false,"n":null}]'],
  ['whitespace everywhere', ' \n\t{ "a" :\r\n [ 1 , 2 ,\t{ "b" : [ ] } ] , "c" : { } }  \n'],
  ['deep nesting', '['.repeat(300) + '1' + ']'.repeat(300)],
  ['deep objects', '{"a":'.repeat(200) + '{}' + '}'.repeat(200)],
  ['a top-level array', '[1,"two",[3],{"four":4}]'],
  ['a top-level string', '"a long\\"string,]}"'],
  ['a top-level number', '-12.5e3'],
  ['a top-level literal', 'null'],
  ['rows as the portfolio reply has them', rows(300)],
  [
    'separators inside strings and nested containers',
    '[{"s":"},{"},{"a":[{"x":1},{"y":2}]},{"b":{"c":{}},"d":[[1],[2]]},{"e":"],["},{"f":"\\\\"},{"g":"\\"},{"}]',
  ],
  ['arrays of arrays', '[[1,2],[3,[4,5]],[6],["],["],[],[[],[{}]],[{"a":"],["}]]'],
  ['pretty-printed rows', JSON.stringify(JSON.parse(rows(20)), null, 2)],
];

// From every member parsed alone to the default sizes.
const SIZES: [string, ReaderOptions][] = [
  ['one member at a time', { large: 1, batch: 1 }],
  ['small batches', { large: 16, batch: 7 }],
  ['larger batches', { large: 256, batch: 1000 }],
  ['stretches guessed from small batches', { large: 4096, batch: 3 }],
  ['the default sizes', {}],
];

describe('reply reader', () => {
  it.each(SIZES)('reads like JSON.parse with %s', async (_, options) => {
    for (const [name, text] of VALID) {
      const outcome = await readLong(text, options);
      expect('value' in outcome ? shape(outcome.value) : outcome, name).toEqual(shape(JSON.parse(text)));
    }
  });

  it('keeps "__proto__" an own key and leaves prototypes alone', async () => {
    const text = '{"__proto__":{"polluted":true},"a":{"__proto__":[]}}';
    const { value } = (await readLong(text, { large: 1, batch: 1 })) as { value: Record<string, unknown> };
    expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
    expect(Object.prototype.hasOwnProperty.call(value, '__proto__')).toBe(true);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Array.isArray(Object.getPrototypeOf(value.a))).toBe(false);
  });

  it('reads a long reply over several slices', async () => {
    const text = rows(5000);
    const outcome = await readLong(text, {}, (fn) => setTimeout(fn, 0));
    expect('value' in outcome && outcome.slices).toBeGreaterThan(10);
    expect(shape((outcome as { value: unknown }).value)).toEqual(shape(JSON.parse(text)));
  });

  it('answers a short reply at once and a long one later', async () => {
    const reader = replyReader({ long: 100, batch: 8, later: (fn) => setTimeout(fn, 0), sliceMs: 0 });
    const got: unknown[] = [];
    reader.read('{"a":[1,2]}', (v) => got.push(v), (e) => got.push(e));
    expect(got).toEqual([{ a: [1, 2] }]);
    const long = rows(50);
    reader.read(long, (v) => got.push(v), (e) => got.push(e));
    expect(got).toHaveLength(1);
    // Its slices run when the event loop gets to them: on a busy machine that may take a while.
    await vi.waitFor(() => expect(got).toHaveLength(2), { timeout: 10_000 });
    expect(got[1]).toEqual(JSON.parse(long));
  });

  const MALFORMED: string[] = [
    '',
    '   ',
    '{',
    '[',
    '[1,]',
    '[,1]',
    '[1,,2]',
    '{"a":1,}',
    '{,"a":1}',
    '{"a" 1}',
    '{"a":}',
    '{a:1}',
    "['x']",
    '[1 2]',
    '{"a":1 "b":2}',
    '{"a":[1,2}',
    '[{"a":1]]',
    '{"a":[1,2]]',
    '"unterminated',
    '["a\\"]',
    '{"a":"\\"}',
    '[1]x',
    '[1][2]',
    '{"a":1}}',
    'tru',
    '[01]',
    '[1.]',
    '[+1]',
    '["\\x41"]',
    '["tab\there"]',
    '[{"a":1},{"b":2]',
    '[{"a":1},{"b":2},]',
    '[{"a":1}{"b":2}]',
    '[{"a":1},,{"b":2}]',
    '[{"a":1},{"b":2},{"c":"},{"}',
    '[[1],[2],[3]',
    '{"a":[{"b":[1,2,{"c":3}]}],"d":[',
    '{"a":[{"b":[1,2,{"c":3}]}],"d":[1,2,]}',
    '{"a":[{"b":[1,2,{"c":3}]}]}, "d":1}',
    rows(50).slice(0, -1),
    rows(50) + ',',
    rows(50).replace('"equity"', '"equity" 1,"x"'),
  ];

  it.each(SIZES)('fails on malformed text as JSON.parse does, with %s', async (_, options) => {
    for (const text of MALFORMED) {
      expect(() => JSON.parse(text), text).toThrow();
      const outcome = await readLong(text, options);
      expect('error' in outcome && outcome.error, text).toBeInstanceOf(SyntaxError);
    }
  });
});

// The page script with the reader, in a window and a document of its own; the test plays the relay.
function pageScript() {
  const win = {} as {
    __CORVANE__: {
      invoke(cmd: string, args?: unknown): Promise<unknown>;
      listen(e: string, h: (e: { payload: unknown }) => void): () => void;
    };
    __CORVANE_INTERNALS__: { dispatch(batch: [string, unknown][]): void };
  };
  const doc = new EventTarget();
  const calls: { id: number; cmd: string }[] = [];
  doc.addEventListener('corvane:invoke', (e) => calls.push(JSON.parse((e as CustomEvent).detail)));
  new Function('window', 'document', `(${pageSource})(${readerSource}, ${listenersSource});`)(win, doc);
  const reply = (text: string) => doc.dispatchEvent(new CustomEvent('corvane:reply', { detail: text }));
  return { bridge: win.__CORVANE__, dispatch: win.__CORVANE_INTERNALS__.dispatch, calls, reply };
}

const longValue = () => ({ rows: Array.from({ length: 50_000 }, (_, i) => ({ i, s: `row ${i}` })) });
const settle = (p: Promise<unknown>) =>
  p.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );

describe('page script', () => {
  it('keeps replies and events in the order they came while a long reply is read', async () => {
    const page = pageScript();
    const order: string[] = [];
    page.bridge.listen('tick', (e) => order.push(`event ${e.payload}`));
    const long = page.bridge.invoke('long').then((v) => order.push(`long ${(v as { rows: unknown[] }).rows.length}`));
    const short = page.bridge.invoke('short').then((v) => order.push(`short ${v}`));
    const before = page.bridge.invoke('before').then((v) => order.push(`before ${v}`));
    const [l, s, b] = page.calls.map((c) => c.id);
    page.reply(JSON.stringify({ id: b, ok: true, value: 0 }));
    page.dispatch([['tick', 1]]);
    await before;
    expect(order).toEqual(['event 1', 'before 0']);
    const text = JSON.stringify({ id: l, ok: true, value: longValue() });
    expect(text.length).toBeGreaterThan(1 << 20);
    page.reply(text);
    page.dispatch([['tick', 2]]);
    page.reply(JSON.stringify({ id: s, ok: true, value: 'x' }));
    page.dispatch([['tick', 3]]);
    // Nothing after the long reply is taken before it.
    expect(order).toEqual(['event 1', 'before 0']);
    await Promise.all([long, short]);
    await vi.waitFor(() => expect(order).toHaveLength(6));
    expect(order).toEqual(['event 1', 'before 0', 'long 50000', 'event 2', 'short x', 'event 3']);
    // Once idle, events are delivered at once again.
    page.dispatch([['tick', 4]]);
    expect(order.at(-1)).toBe('event 4');
  });

  it('fails a call whose reply is malformed, long or short, and drops one it cannot tell', async () => {
    const page = pageScript();
    const calls = ['a', 'b', 'c', 'd'].map((cmd) => settle(page.bridge.invoke(cmd)));
    const [a, b, c, d] = page.calls.map((x) => x.id);
    const long = JSON.stringify({ id: b, ok: true, value: longValue() });
    page.reply(`{"id":${a},"ok":true,"value":[1,]}`);
    page.reply(long.slice(0, -2));
    page.reply('{"ok":true,"value":1');
    page.reply('not json');
    page.reply(JSON.stringify({ id: c, ok: false, error: 'refused' }));
    page.reply(JSON.stringify({ id: d, ok: true, value: long.length }));
    const [ra, rb, rc, rd] = await Promise.all(calls);
    expect(ra).toEqual({ error: expect.stringMatching(new RegExp(`^The reply to call ${a} could not be read`)) });
    expect(rb).toEqual({ error: expect.stringMatching(new RegExp(`^The reply to call ${b} could not be read`)) });
    expect(rc).toEqual({ error: 'refused' });
    expect(rd).toEqual({ value: long.length });
  });
});

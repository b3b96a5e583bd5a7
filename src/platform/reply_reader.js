// Reads the text of a bridge reply into what JSON.parse makes of it, without holding the page's thread
// for long. A short text is parsed at once. A long one is read in slices of a few milliseconds, the page
// drawing and taking input between them: the outer objects and arrays are walked here, and their members
// are found by a scanner that knows strings and escapes and parsed by JSON.parse a batch at a time, so
// every number, string and key is read by JSON.parse itself. Members are defined as own data properties
// (a "__proto__" key stays an own property, the last of duplicate keys wins, as with JSON.parse).
//
// One source for the window's page script (embedded by the native build) and the end-to-end tests'
// bridge: this file is one function, which returns {read, later}.
//   read(text, ok, fail): ok(value) at once or from a later task; fail(error) if the text is not JSON.
//   later(fn): runs fn in a task of its own, soon (after the page has had its turn).
// `options` tunes the sizes, for tests: {long, large, batch, sliceMs, later, now}.
function replyReader(options) {
  const opts = options || {};
  // Texts from this many characters on are read in slices.
  const LONG = opts.long !== undefined ? opts.long : 1 << 20;
  // A container element longer than this is walked rather than parsed in one.
  const LARGE = opts.large !== undefined ? opts.large : 1 << 18;
  // Characters of consecutive members handed to one JSON.parse.
  const BATCH = opts.batch !== undefined ? opts.batch : 1 << 16;
  // Work in one slice, and how often (in characters scanned) the clock is looked at.
  const SLICE_MS = opts.sliceMs !== undefined ? opts.sliceMs : 8;
  const CHECK = Math.max(1, Math.min(BATCH, 1 << 14));
  const now = opts.now || (() => performance.now());

  const QUOTE = 34;
  const BACKSLASH = 92;
  const COMMA = 44;
  const COLON = 58;
  const OPEN_ARRAY = 91;
  const CLOSE_ARRAY = 93;
  const OPEN_OBJECT = 123;
  const CLOSE_OBJECT = 125;
  // What the scanner answers for a container longer than the limit and for a text that ends early.
  const TOO_LONG = -1;
  const CUT_SHORT = -2;

  // A message channel's tasks run without the delay nested timers get.
  let later = opts.later;
  if (!later) {
    const waiting = [];
    let channel = null;
    later = (fn) => {
      if (!channel) {
        channel = new MessageChannel();
        channel.port1.onmessage = () => waiting.shift()();
      }
      waiting.push(fn);
      channel.port2.postMessage(null);
    };
  }

  const isSpace = (c) => c === 32 || c === 10 || c === 13 || c === 9;

  function skipSpace(s, i) {
    while (i < s.length && isSpace(s.charCodeAt(i))) i++;
    return i;
  }

  // The end of the string whose opening quote is at i, or CUT_SHORT.
  function skipString(s, i) {
    for (let j = i + 1; ; ) {
      const q = s.indexOf('"', j);
      if (q < 0) return CUT_SHORT;
      let slashes = 0;
      while (s.charCodeAt(q - 1 - slashes) === BACKSLASH) slashes++;
      if (slashes % 2 === 0) return q + 1;
      j = q + 1;
    }
  }

  // The end of the value starting at i: a string or a scalar whatever its length, a container only
  // within `limit` characters (else TOO_LONG). Only the extent is found: JSON.parse checks the content.
  function skipValue(s, i, limit) {
    const c = s.charCodeAt(i);
    if (c === QUOTE) return skipString(s, i);
    const n = s.length;
    if (c !== OPEN_ARRAY && c !== OPEN_OBJECT) {
      let j = i;
      for (; j < n; j++) {
        const d = s.charCodeAt(j);
        if (d === COMMA || d === CLOSE_ARRAY || d === CLOSE_OBJECT || isSpace(d)) break;
      }
      return j;
    }
    const stop = Math.min(n, i + limit);
    let depth = 0;
    let j = i;
    while (j < stop) {
      const d = s.charCodeAt(j);
      if (d === QUOTE) {
        j = skipString(s, j);
        if (j < 0) return CUT_SHORT;
        continue;
      }
      if (d === OPEN_ARRAY || d === OPEN_OBJECT) depth++;
      else if (d === CLOSE_ARRAY || d === CLOSE_OBJECT) {
        if (--depth === 0) return j + 1;
      }
      j++;
    }
    return j >= n ? CUT_SHORT : TOO_LONG;
  }

  function define(target, key, value) {
    Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
  }

  function malformed(at) {
    return new SyntaxError(`Reply is not valid JSON (at position ${at})`);
  }

  function read(text, ok, fail) {
    if (text.length < LONG) {
      let value;
      try {
        value = JSON.parse(text);
      } catch (err) {
        fail(err);
        return;
      }
      ok(value);
      return;
    }
    // Containers being walked, outermost first: whether the next thing is the first member or what
    // follows a member, and the stretch of members not parsed yet.
    const stack = [];
    let root;
    let done = false;
    let i = skipSpace(text, 0);
    let work = 0;

    // A container opened at `at` (after its bracket). In an array of objects (or of arrays) a stretch of
    // elements is first guessed to end before the next "},{" (or "],[") a batch on, and handed to
    // JSON.parse without a scan: the guess holds exactly when JSON.parse takes the stretch, since it
    // reads it from the state the array is in (outside strings, between elements) and the separator
    // cannot end a complete stretch inside a string or a nested container. A guess that fails costs
    // one batch and the members are scanned; a container whose guesses keep failing stops guessing.
    const open = (value, at) => {
      const array = Array.isArray(value);
      const c = array ? text.charCodeAt(skipSpace(text, at)) : 0;
      return {
        value,
        array,
        close: array ? CLOSE_ARRAY : CLOSE_OBJECT,
        first: true,
        after: false,
        batchStart: -1,
        batchEnd: -1,
        guess: c === OPEN_OBJECT ? '},{' : c === OPEN_ARRAY ? '],[' : '',
        misses: 0,
      };
    };

    // Parses the stretch of elements from `start` (the batch gathered so far, or i) to the next guessed
    // separator into the array; false when the guess does not hold.
    function guessed(frame, start) {
      const p = text.indexOf(frame.guess, start + BATCH);
      let items = null;
      if (p >= 0 && p - start <= LARGE) {
        try {
          items = JSON.parse('[' + text.slice(start, p + 1) + ']');
        } catch (_) {
          items = null;
        }
      }
      if (!items) {
        if (p < 0 || ++frame.misses > 8) frame.guess = '';
        return false;
      }
      frame.batchStart = -1;
      const target = frame.value;
      for (let k = 0; k < items.length; k++) target.push(items[k]);
      work += p + 1 - start;
      i = p + 1;
      frame.after = true;
      return true;
    }

    // Parses the members gathered since the last batch into the container.
    function flush(frame) {
      if (frame.batchStart < 0) return;
      const part = text.slice(frame.batchStart, frame.batchEnd);
      frame.batchStart = -1;
      if (frame.array) {
        const items = JSON.parse('[' + part + ']');
        const target = frame.value;
        for (let k = 0; k < items.length; k++) target.push(items[k]);
      } else {
        const members = JSON.parse('{' + part + '}');
        const keys = Object.keys(members);
        for (let k = 0; k < keys.length; k++) define(frame.value, keys[k], members[keys[k]]);
      }
    }

    function step() {
      const frame = stack[stack.length - 1];
      if (!frame) {
        if (root === undefined) {
          const c = text.charCodeAt(i);
          if (c === OPEN_ARRAY || c === OPEN_OBJECT) {
            root = c === OPEN_ARRAY ? [] : {};
            stack.push(open(root, i + 1));
            i++;
          } else {
            // A long string or number on its own: nothing to walk.
            root = JSON.parse(text);
            done = true;
          }
          return;
        }
        if (skipSpace(text, i) !== text.length) throw malformed(i);
        done = true;
        return;
      }
      i = skipSpace(text, i);
      const c = text.charCodeAt(i);
      if (frame.after) {
        frame.after = false;
        if (c === COMMA) {
          i++;
          return;
        }
        if (c !== frame.close) throw malformed(i);
        flush(frame);
        stack.pop();
        i++;
        const parent = stack[stack.length - 1];
        if (parent) parent.after = true;
        return;
      }
      if (frame.first) {
        frame.first = false;
        if (c === frame.close) {
          stack.pop();
          i++;
          const parent = stack[stack.length - 1];
          if (parent) parent.after = true;
          return;
        }
      }
      if (frame.guess && guessed(frame, frame.batchStart < 0 ? i : frame.batchStart)) return;
      const start = i;
      let keyEnd = i;
      let j = i;
      if (!frame.array) {
        if (c !== QUOTE) throw malformed(i);
        keyEnd = skipString(text, i);
        if (keyEnd < 0) throw malformed(i);
        j = skipSpace(text, keyEnd);
        if (text.charCodeAt(j) !== COLON) throw malformed(j);
        j = skipSpace(text, j + 1);
      }
      const end = j < text.length ? skipValue(text, j, LARGE) : CUT_SHORT;
      if (end === CUT_SHORT || end === j) throw malformed(j);
      frame.after = true;
      if (end !== TOO_LONG) {
        work += end - start;
        if (frame.batchStart < 0) frame.batchStart = start;
        frame.batchEnd = end;
        i = end;
        if (frame.batchEnd - frame.batchStart >= BATCH) flush(frame);
        return;
      }
      // A long container: its members are read one by one, into it in its place.
      work += LARGE;
      flush(frame);
      const child = text.charCodeAt(j) === OPEN_ARRAY ? [] : {};
      if (frame.array) frame.value.push(child);
      else define(frame.value, JSON.parse(text.slice(start, keyEnd)), child);
      stack.push(open(child, j + 1));
      i = j + 1;
    }

    function slice() {
      const until = now() + SLICE_MS;
      try {
        while (!done) {
          step();
          if (work >= CHECK) {
            work = 0;
            if (now() >= until) {
              later(slice);
              return;
            }
          }
        }
      } catch (err) {
        fail(err);
        return;
      }
      ok(root);
    }
    slice();
  }

  return { read, later };
}

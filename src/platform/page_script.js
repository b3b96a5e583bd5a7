// The window's page script: `window.__CORVANE__` (invoke, listen, once, emit) over the relay's
// 'corvane:invoke', 'corvane:reply' and 'corvane:events' events (the native side hands events to the
// relay, which keeps them in order with the replies), and `window.__CORVANE_INTERNALS__.dispatch`,
// which delivers a batch of events directly. The native build embeds it called with the reply reader and
// the listeners (reply_reader.js, page_listeners.js): `(pageScript)(replyReader, pageListeners);`.
function pageScript(replyReader, pageListeners) {
  if (window.__CORVANE__) return;
  const reader = replyReader();
  const { listen, once, deliver } = pageListeners();
  const pending = new Map();
  let nextCall = 1;

  // Replies and event batches are taken in the order they come. A long reply is read over several
  // tasks; what comes meanwhile waits and is then taken one item a task, so the continuation of a call
  // runs before anything that came after its reply, as when every reply is read at once.
  const backlog = [];
  let reading = false;
  function take(item) {
    if (reading || backlog.length) backlog.push(item);
    else item();
  }
  function next() {
    if (reading || !backlog.length) return;
    backlog.shift()();
    if (!reading && backlog.length) reader.later(next);
  }

  function settle(r) {
    if (!r || typeof r !== 'object') return;
    const p = pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value);
    else p.reject(r.error);
  }
  // A reply that is not JSON fails its call when the call can be told from the reply's head (the
  // native side writes `{"id":N,` before the value); else it is dropped.
  function unreadable(text, err) {
    const head = /^\s*\{\s*"id"\s*:\s*(\d+)\s*,/.exec(text.slice(0, 64));
    if (!head) return null;
    const id = Number(head[1]);
    return { id, ok: false, error: `The reply to call ${id} could not be read: ${(err && err.message) || err}` };
  }
  function reply(text) {
    let waited = false;
    reading = true;
    const finish = (r) => {
      reading = false;
      try {
        settle(r);
      } finally {
        if (waited) reader.later(next);
      }
    };
    reader.read(text, finish, (err) => finish(unreadable(text, err)));
    waited = reading;
  }
  document.addEventListener('corvane:reply', (e) => {
    const text = e.detail;
    if (typeof text === 'string') take(() => reply(text));
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      let msg;
      try {
        msg = JSON.stringify({ id, cmd: String(cmd), args: bytes || args === undefined ? {} : args, bytes });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('corvane:invoke', { detail: msg }));
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function dispatch(batch) {
    take(() => {
      for (const [event, payload] of batch) deliver(event, payload);
    });
  }
  // Event batches from the relay, which keeps them in their place among the replies.
  document.addEventListener('corvane:events', (e) => {
    if (typeof e.detail !== 'string') return;
    let batch;
    try {
      batch = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    if (Array.isArray(batch)) dispatch(batch);
  });
  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__CORVANE__', fixed(Object.freeze({ invoke, listen, once, emit })));
  Object.defineProperty(window, '__CORVANE_INTERNALS__', fixed(Object.freeze({ dispatch })));
}

// The page's event listeners, shared by the window's page script and the end-to-end tests' bridge:
// listen and once as `window.__CORVANE__` offers them, and deliver, which hands an event to its
// listeners in the order they were added (one that throws is logged and the others still run).
function pageListeners() {
  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const name = String(event);
    let m = listeners.get(name);
    if (!m) listeners.set(name, (m = new Map()));
    const id = nextListener++;
    m.set(id, handler);
    return () => {
      const mm = listeners.get(name);
      if (mm) mm.delete(id);
    };
  }
  function once(event, handler) {
    const unlisten = listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  }
  function deliver(event, payload) {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, handler] of Array.from(m)) {
      try {
        handler({ event, id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  }
  return { listen, once, deliver };
}

// The host bridge. The shell injects it at document start into the top frame,
// so it exists before any script of the page, and only on pages of the
// application's own origin: a page tells that it runs inside the desktop host
// by the presence of window.__INKVALE_HOST__.
//
//   __INKVALE_HOST__.invoke(command, args = {})
//       -> Promise resolving with the command's JSON value, or rejected with its error text.
//          args is one JSON object of named arguments (or an ArrayBuffer / typed array,
//          sent as a raw-byte body).
//   __INKVALE_HOST__.listen(event, handler)
//       -> Promise resolving with an unlisten function; handler({ event, id, payload }).
//   __INKVALE_HOST__.unlisten(event, id)
//
// Transport: a POST to ipc://localhost/<command> (the policy's connect-src admits
// "ipc:"); the answer is JSON, with status 200 for a value and 4xx for an error
// text. The host delivers events by calling __deliver(event, payload).
(() => {
  'use strict';
  if (location.origin !== 'app://localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__INKVALE_HOST__')) return;

  // Kept from before the page runs, so a page that replaces them cannot break the bridge.
  // Not bound: a call through a bound fetch costs the page a measurable part of
  // each round trip, and called plainly it acts on this window all the same.
  const fetchNative = window.fetch;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextId = 1;

  async function send(command, body, raw) {
    const url = 'ipc://localhost/' + encodeURIComponent(command) + (raw ? '?body=raw' : '');
    let response;
    try {
      response = await fetchNative(url, { method: 'POST', body });
    } catch (error) {
      throw 'the host bridge could not reach the host: ' + String(error && error.message ? error.message : error);
    }
    const text = await response.text();
    let value;
    try {
      value = parse(text);
    } catch {
      value = text;
    }
    if (!response.ok) throw value;
    return value;
  }

  function invoke(command, args = {}) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return send(String(command), args, true);
    return send(String(command), stringify(args));
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    event = String(event);
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke('shell:event_listen', { event, id });
    } catch (error) {
      listeners.get(event).delete(id);
      throw error;
    }
    return () => unlisten(event, id);
  }

  async function unlisten(event, id) {
    event = String(event);
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(id)) return;
    if (handlers.size === 0) listeners.delete(event);
    await invoke('shell:event_unlisten', { event, id });
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__INKVALE_HOST__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();

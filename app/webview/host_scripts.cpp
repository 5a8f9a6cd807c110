/*
 * Holds the two JavaScript sources as raw string literals. The host script builds a frozen,
 * non-writable window.__ORVIK_HOST__. Its calls become cancelable "orvik-host-call" events, and
 * each call waits in a pending map under its id until __reply settles it. The relay script, in its
 * own world, checks each such event, cancels it and posts the array to the message handler. The
 * cancel is how the host learns that something took the call, so an event left uncancelled is
 * rejected at once.
 */
#include "app/webview/host_scripts.hpp"

namespace zelv_launcher_lib::webview {

// Runs only in the top window and only once per document: a second injection finds __ORVIK_HOST__
// already defined and returns. listen resolves with the id the window assigned. The function it
// returns marks the entry dead, removes it and sends "unlisten" once, however often it is called.
// __emit loops over a copy and skips dead entries, so a handler may unsubscribe during delivery.
// The capture-phase mousedown handler keeps left presses on drag-region elements from the page:
// one click moves the window, a double click toggles maximise, and more clicks do nothing.
const char* const host_script = R"JS((() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__ORVIK_HOST__')) return;
  const CALL = 'orvik-host-call';
  const DRAG = 'data-orvik-drag-region';
  const pending = new Map();
  const subscribers = new Map();
  // Ids start at a random point so that a late answer meant for an earlier document is ignored.
  let next = Math.floor(Math.random() * 0x40000000) * 0x1000 + 1;
  const text = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

  function send(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      const call = new CustomEvent(CALL, { detail: JSON.stringify([id, kind, name, args]), cancelable: true });
      if (document.dispatchEvent(call)) {
        pending.delete(id);
        reject('the launcher host is not available');
      }
    });
  }
  const op = (name, arg) => send('window', name, arg === undefined ? '' : String(arg)).then(() => undefined);

  const host = {
    invoke(cmd, args) {
      let json;
      try {
        json = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(text(e));
      }
      return send('invoke', String(cmd), json === undefined ? '{}' : json);
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('the event handler is not a function');
      return send('listen', name, '').then((id) => {
        const entry = { handler, live: true };
        let list = subscribers.get(name);
        if (!list) subscribers.set(name, (list = []));
        list.push(entry);
        let dropped = false;
        return () => {
          entry.live = false;
          if (dropped) return;
          dropped = true;
          const at = list.indexOf(entry);
          if (at >= 0) list.splice(at, 1);
          send('unlisten', name, String(id)).catch(() => {});
        };
      });
    },
    minimise: () => op('minimise'),
    toggleMaximise: () => op('toggle_maximise'),
    close: () => op('close'),
    startMoveDrag: () => op('start_move_drag'),
    startResizeDrag: (direction) => op('start_resize_drag', direction),
    __emit(event, payload) {
      const list = subscribers.get(String(event));
      if (!list) return;
      for (const entry of list.slice()) {
        if (!entry.live) continue;
        try {
          entry.handler(payload === undefined ? null : payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(host, '__reply', {
    value(id, ok, answer) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) return call.reject(String(answer));
      let value;
      try {
        value = JSON.parse(answer);
      } catch (e) {
        return call.reject('the answer is not valid JSON');
      }
      call.resolve(value);
    },
  });
  Object.freeze(host);
  Object.defineProperty(window, '__ORVIK_HOST__', { value: host, enumerable: false, configurable: false, writable: false });

  document.addEventListener(
    'mousedown',
    (e) => {
      const target = e.target;
      if (e.button !== 0 || !(target instanceof Element) || !target.hasAttribute(DRAG)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.detail === 1) host.startMoveDrag().catch(() => {});
      else if (e.detail === 2) host.toggleMaximise().catch(() => {});
    },
    true,
  );
})();
)JS";

// Forwards only from the top window, and only where the message handler named orvik exists;
// without it the host's events go uncancelled and its calls fail. Details that are not strings,
// not JSON or not four-element arrays are left alone. preventDefault on the rest is what makes
// dispatchEvent return false in the host's send().
const char* const relay_script = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.orvik;
  if (!bridge) return;
  document.addEventListener(
    'orvik-host-call',
    (e) => {
      if (typeof e.detail !== 'string') return;
      let call;
      try {
        call = JSON.parse(e.detail);
      } catch (err) {
        return;
      }
      if (!Array.isArray(call) || call.length !== 4) return;
      e.preventDefault();
      bridge.postMessage(call);
    },
    true,
  );
})();
)JS";

}  // namespace zelv_launcher_lib::webview

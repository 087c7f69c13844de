/*
 * Holds the script sources the shell injects into each web view. A page call goes from invoke
 * through the document event darsk:invoke to the relay, which posts it to the shell's handler and
 * answers with darsk:reply. The numeric id taken from nextCall pairs each reply with its waiting
 * promise. Events go the other way, through kEmitCall, to every handler registered with listen.
 */
#include "bridge_script.hpp"

namespace darsk::app::gtk {

// A reply whose id is unknown, or was already answered, is dropped, because the entry is deleted
// on first use. A failed post rejects with the relay's text, and a posted answer with ok false
// rejects with the shell's error. Arguments that JSON cannot encode reject before anything is
// posted. In emit, handlers run from a snapshot, but one removed meanwhile is skipped. A throwing
// handler is rethrown from a timer so the rest still run. A payload that is not JSON returns
// before any handler sees it.
const char* const kBridgeScript = R"JS((() => {
  'use strict';
  // Taken now, before any page script runs, so that the page cannot swap them out later.
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(doc);
  const listenOn = EventTarget.prototype.addEventListener.bind(doc);
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const waiting = new Map();
  let nextCall = 1;

  // The relay of the bridge's own script world posts the call and sends the answer back.
  listenOn('darsk:reply', (event) => {
    let reply;
    try {
      reply = parse(event.detail);
    } catch (error) {
      return;
    }
    const call = waiting.get(reply.id);
    if (!call) return;
    waiting.delete(reply.id);
    if (reply.posted) call.resolve(reply.raw); else call.reject(reply.error);
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = nextCall++;
    waiting.set(id, { resolve, reject });
    dispatch(new Custom('darsk:invoke', { detail: stringify({ id, message }) }));
  });

  const textOf = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  const invoke = (command, args) => {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(textOf(error));
    }
    return post(message).then(
      (raw) => {
        const answer = parse(raw);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (error) => { throw textOf(error); });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { handler };
    set.add(entry);
    const unlisten = () => { set.delete(entry); };
    return Promise.resolve(unlisten);
  };

  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      if (!set.has(entry)) continue;
      let value;
      try {
        value = parse(payload);
      } catch (error) {
        return;
      }
      try {
        entry.handler(value);
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  };

  Object.defineProperty(window, '__DARSK__', {
    value: Object.freeze({ invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__darskEmit', {
    value: Object.freeze(emit), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Ignores a detail that is not JSON or lacks a numeric id and a string message, so such an event
// gets no reply and its promise stays pending. When this world has no darsk handler, the relay
// installs nothing at all.
const char* const kRelayScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.darsk;
  if (!channel || typeof channel.postMessage !== 'function') return;
  const post = channel.postMessage.bind(channel);
  const answer = (id, fields) => {
    document.dispatchEvent(new CustomEvent('darsk:reply',
                                           { detail: JSON.stringify({ id, ...fields }) }));
  };
  document.addEventListener('darsk:invoke', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (!call || typeof call.id !== 'number' || typeof call.message !== 'string') return;
    post(call.message).then(
      (raw) => answer(call.id, { posted: true, raw }),
      (error) => answer(call.id,
                        { posted: false, error: String((error && error.message) || error) }));
  });
})();
)JS";

// Looks up window.__darskEmit on each run, so a document without the bridge simply drops the
// event.
const char* const kEmitCall =
    "const emit = window.__darskEmit; if (typeof emit === 'function') emit(name, payload);";

}  // namespace darsk::app::gtk

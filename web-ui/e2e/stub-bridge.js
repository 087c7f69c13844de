// The stub of the shell's bridge, installed as an init script before the page's own scripts,
// as the desktop shell's document-start user script will be. It records every command, answers
// from a table (`{ ok: value }`, `{ err: text }` or 'defer' for a reply the test gives later) and
// lets the test fire events through `window.__stub`. `config.bridge` false leaves the page in an
// ordinary browser tab.
export function installStubBridge(config) {
  if (!config?.bridge) return;
  const replies = { ...(config.replies ?? {}) };
  const listeners = {};
  const waiting = {};
  const calls = [];
  window.__stub = {
    calls,
    setReply(command, reply) {
      replies[command] = reply;
    },
    fire(event, payload) {
      for (const handler of [...(listeners[event] ?? [])]) handler(payload);
    },
    listenerCount: (event) => listeners[event]?.size ?? 0,
    pendingCount: (command) => waiting[command]?.length ?? 0,
    answer(command, reply) {
      const next = waiting[command].shift();
      if ('err' in reply) next.reject(reply.err);
      else next.resolve(reply.ok ?? null);
    },
  };
  window.__DARSK__ = Object.freeze({
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const reply = replies[command] ?? { ok: null };
      if (reply === 'defer') {
        return new Promise((resolve, reject) => {
          (waiting[command] ??= []).push({ resolve, reject });
        });
      }
      return 'err' in reply ? Promise.reject(reply.err) : Promise.resolve(reply.ok ?? null);
    },
    listen(event, handler) {
      (listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
  });
}

// The init script: the test leaves the next page's configuration in the session storage, so one
// page serves every test without a new renderer each time.
export const STUB_CONFIG_KEY = 'darsk-stub-config';

export function stubInitScript() {
  return `(${installStubBridge})((() => {
    try { return JSON.parse(sessionStorage.getItem(${JSON.stringify(STUB_CONFIG_KEY)})); }
    catch { return null; }
  })());`;
}

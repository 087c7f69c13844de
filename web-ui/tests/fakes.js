// A shell bridge that answers commands from a table and lets a test fire events, plus a
// local storage held in memory.

export function fakeShell(replies = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    commands: () => calls.map(([command]) => command),
    argsOf: (command) => calls.filter(([c]) => c === command).map(([, args]) => args),
    replies,
    invoke(command, args) {
      calls.push([command, args]);
      const reply = replies[command];
      if (typeof reply === 'function') return reply(args);
      if (reply && typeof reply === 'object' && 'reject' in reply) {
        return Promise.reject(reply.reject);
      }
      return Promise.resolve(reply ?? null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    fire(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
  };
}

export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
  };
}

// Lets every settled promise run its continuations.
export async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

// A reply that the test resolves or rejects by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject, reply: () => promise };
}

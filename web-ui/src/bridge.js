// The page's only way to the desktop application: shell detection, the command wrapper, event
// subscriptions and the local-storage helpers. The bridge object itself is installed by the
// desktop shell before any page script runs; BRIDGE.md is its contract.

export const NOT_IN_SHELL_MESSAGE =
  "Cette fonctionnalité nécessite l'application de bureau Velka Drive.";

export const STORAGE_KEYS = Object.freeze({
  baseUrl: 'darskDrive.baseUrl',
  root: 'darskDrive.root',
  email: 'darskDrive.email',
  closeNoticeSeen: 'darskDrive.closeNoticeSeen',
});

function findShell(global) {
  const shell = global?.__DARSK__;
  if (shell && typeof shell.invoke === 'function' && typeof shell.listen === 'function') {
    return shell;
  }
  return null;
}

// Keys whose value is undefined are left out, so optional arguments are absent rather than null.
function definedArgs(args) {
  const out = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// Builds the command layer for one global object. The shell is looked up once, here: a bridge
// that appears later does not turn an ordinary browser tab into a shell page.
export function createBridge(global) {
  const shell = findShell(global);

  function invoke(command, args) {
    if (!shell) return Promise.reject(new Error(NOT_IN_SHELL_MESSAGE));
    try {
      return Promise.resolve(shell.invoke(command, definedArgs(args)));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Resolves with the operation that ends the subscription; outside the shell nothing is
  // subscribed and the operation does nothing.
  function listen(event, handler) {
    if (!shell) return Promise.resolve(() => {});
    try {
      return Promise.resolve(shell.listen(event, handler)).then((unlisten) =>
        typeof unlisten === 'function' ? unlisten : () => {},
      );
    } catch (e) {
      return Promise.reject(e);
    }
  }

  return { inShell: shell !== null, invoke, listen };
}

// Command failures arrive as plain texts; anything thrown on the way is an Error.
export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // reading localStorage itself throws when storage is disabled
  }
}

// A missing key or a storage failure reads as the empty text.
export function readStored(key, storage = defaultStorage()) {
  try {
    return storage?.getItem(key) ?? '';
  } catch {
    return '';
  }
}

// Writing the empty text removes the key; a failing storage is not the user's problem.
export function writeStored(key, value, storage = defaultStorage()) {
  try {
    if (value) storage?.setItem(key, value);
    else storage?.removeItem(key);
  } catch {
    // ignored
  }
}

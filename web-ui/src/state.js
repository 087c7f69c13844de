// The drive window's application state and the flow between its screens.
//
// One store holds everything the screens show: the screen, the last known engine status, the
// recent activity, the login notice, the remembered server and folder, and each screen's own
// error and busy marks. The screens only read it and call the actions below; every command goes
// through the bridge's wrapper. The page is single-threaded, so the only concurrency is that of
// commands in flight: a screen's busy mark keeps one action of that screen running at a time.

import { errorText, readStored, writeStored, STORAGE_KEYS } from './bridge.js';
import { initialSyncBanner, nextSyncBanner, syncNowHint } from './sync_banner.js';

// The service's web application; a setting of the build (see vite.config.js).
export const DEFAULT_SERVER_URL = __DARSK_WEB_APP_URL__;
export const ACTIVITY_LIMIT = 20;
export const SESSION_EXPIRED_NOTICE = 'Votre session a expiré, reconnectez-vous.';
export const FALLBACK_DEVICE_NAME = 'Velka Desktop';

// The login screen's `busy` names the route in flight ('browser' or 'password'), or is false.
const SCREEN_UI = {
  login: () => ({ error: '', busy: false, pending: null }),
  status: () => ({ error: '', busy: false }),
  settings: () => ({ error: '', applying: false, signingOut: false, confirmingSignOut: false }),
};

export function initialState(storage) {
  return {
    screen: 'boot',
    status: null,
    activity: [],
    progress: null,
    notice: null,
    baseUrl: readStored(STORAGE_KEYS.baseUrl, storage),
    root: readStored(STORAGE_KEYS.root, storage),
    email: readStored(STORAGE_KEYS.email, storage),
    // Shown once: without a tray, closing the window ends the program.
    closeNotice: false,
    login: SCREEN_UI.login(),
    statusUi: SCREEN_UI.status(),
    settingsUi: SCREEN_UI.settings(),
    syncBanner: initialSyncBanner(),
  };
}

export function createStore(state) {
  const listeners = new Set();
  return {
    get: () => state,
    update(patch) {
      state = { ...state, ...(typeof patch === 'function' ? patch(state) : patch) };
      for (const listener of listeners) listener(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The status record of the page, from a `drive_status` result. Throws on a malformed result so
// that the callers treat it as the failure it is.
function statusFromResult(result) {
  if (result === null || typeof result !== 'object') {
    throw new TypeError('drive_status returned no status object');
  }
  return {
    state: result.state,
    running: result.running === true,
    root: typeof result.root === 'string' ? result.root : null,
    closeQuits: result.closeQuits === true,
  };
}

// The counters of a cycle, as the activity list words them; null for a cycle that did nothing.
function summaryItem(summary, receivedAt, random) {
  if (summary === null || typeof summary !== 'object') return null;
  const counts = {};
  for (const key of ['uploaded', 'downloaded', 'moved', 'deleted', 'conflicts', 'skipped']) {
    counts[key] = Number.isFinite(summary[key]) ? summary[key] : 0;
  }
  if (Object.values(counts).every((n) => n === 0)) return null;
  return {
    id: `${receivedAt}-${random().toString(36).slice(2)}`,
    receivedAt,
    wsId: null,
    kind: 'summary',
    relPath: null,
    detail: null,
    counts,
  };
}

function progressFrom(payload) {
  const number = (v) => (Number.isFinite(v) && v >= 0 ? v : 0);
  return {
    done: number(payload.done),
    total: number(payload.total),
    uploaded: number(payload.uploaded),
    downloaded: number(payload.downloaded),
    relPath: typeof payload.relPath === 'string' ? payload.relPath : null,
    fileBytesDone: number(payload.fileBytesDone),
    fileBytes: number(payload.fileBytes),
  };
}

export function activityItem(event, receivedAt, random = Math.random) {
  return {
    id: `${receivedAt}-${random().toString(36).slice(2)}`,
    receivedAt,
    wsId: event.wsId,
    kind: event.kind,
    relPath: event.relPath,
    detail: event.detail,
  };
}

// The actions of the page. `bridge` is the command layer (createBridge); `storage` the page's
// local storage; `now`, `random` and `warn` are seams for the tests.
export function createDriveApp({
  bridge,
  storage = undefined,
  now = Date.now,
  random = Math.random,
  warn = (...args) => console.warn(...args),
}) {
  const store = createStore(initialState(storage));
  const { invoke } = bridge;
  const get = store.get;

  const updateUi = (key, patch) => store.update((s) => ({ [key]: { ...s[key], ...patch } }));
  const setLogin = (patch) => updateUi('login', patch);
  const setStatusUi = (patch) => updateUi('statusUi', patch);
  const setSettingsUi = (patch) => updateUi('settingsUi', patch);

  // Entering a screen starts it afresh: no error, nothing busy, no waiting block.
  function show(screen) {
    const patch = { screen };
    if (screen === 'login') patch.login = SCREEN_UI.login();
    if (screen === 'status') patch.statusUi = SCREEN_UI.status();
    if (screen === 'settings') patch.settingsUi = SCREEN_UI.settings();
    store.update(patch);
  }

  async function boot() {
    try {
      const status = statusFromResult(await invoke('drive_status'));
      store.update({ status });
      noteCloseQuits(status);
      if (status.running) {
        show(status.state?.state === 'authRequired' ? 'login' : 'status');
        return;
      }
    } catch {
      // the engine may simply not be there yet; try the stored server next
    }
    const { baseUrl, root } = get();
    if (baseUrl) {
      try {
        await invoke('drive_start', { baseUrl, root: root || undefined });
        const status = statusFromResult(await invoke('drive_status'));
        store.update({ status });
        noteCloseQuits(status);
        show('status');
        return;
      } catch {
        // no stored credential, or the engine would not start: the user signs in again
      }
    }
    show('login');
  }

  // Mounts the flow: outside the shell only the not-in-shell screen; inside, the engine's events
  // are subscribed before the boot sequence asks for the status, so no change is missed. Returns
  // the teardown, which ends the subscription (also one still being set up).
  function start() {
    if (!bridge.inShell) {
      show('not-in-shell');
      return () => {};
    }
    let stopped = false;
    let unlisten = null;
    bridge.listen('drive://event', handleDriveEvent).then(
      (end) => {
        if (stopped) {
          end();
          return;
        }
        unlisten = end;
        boot();
      },
      (error) => {
        // Without events the page still works from the commands' results; do not hang on boot.
        warn('drive: failed to subscribe to drive events', errorText(error));
        if (!stopped) boot();
      },
    );
    return () => {
      stopped = true;
      unlisten?.();
      unlisten = null;
    };
  }

  // The notice that closing the window quits is shown the first time only.
  function noteCloseQuits(status) {
    if (!status.closeQuits || readStored(STORAGE_KEYS.closeNoticeSeen, storage)) return;
    writeStored(STORAGE_KEYS.closeNoticeSeen, '1', storage);
    store.update({ closeNotice: true });
  }

  const addActivity = (item) =>
    store.update((s) => ({ activity: [item, ...s.activity].slice(0, ACTIVITY_LIMIT) }));

  function handleDriveEvent(payload) {
    if (payload === null || typeof payload !== 'object') return;
    const banner = nextSyncBanner(get().syncBanner, payload);
    if (banner !== get().syncBanner) store.update({ syncBanner: banner });
    if (payload.type === 'stateChanged') {
      // An event carries the status alone: the folder and the close rule stay as last read.
      store.update((s) => ({
        status: { ...(s.status ?? {}), state: payload.state, running: true },
        progress: payload.state?.state === 'syncing' ? s.progress : null,
      }));
      if (payload.state?.state === 'authRequired' && get().screen === 'status') {
        store.update({ notice: SESSION_EXPIRED_NOTICE });
        show('login');
      }
    } else if (payload.type === 'activity') {
      addActivity(activityItem(payload, now(), random));
    } else if (payload.type === 'workspaceSynced') {
      store.update({ progress: null });
      const item = summaryItem(payload.summary, now(), random);
      if (item) addActivity(item);
    } else if (payload.type === 'progress') {
      if (get().status?.state?.state !== 'syncing') return;  // a late one after the cycle ended
      store.update({ progress: progressFrom(payload) });
    }
  }

  function completeSignIn({ server, folder, email = '' }) {
    store.update({ baseUrl: server, email });
    writeStored(STORAGE_KEYS.baseUrl, server, storage);
    writeStored(STORAGE_KEYS.email, email, storage);
    if (folder) {
      store.update({ root: folder });
      writeStored(STORAGE_KEYS.root, folder, storage);
    }
    store.update({ notice: null });
    refreshStatus();
    show('status');
  }

  function refreshStatus() {
    return invoke('drive_status')
      .then((result) => {
        const status = statusFromResult(result);
        store.update({ status });
        noteCloseQuits(status);
      })
      .catch((error) => warn('drive: failed to refresh status', errorText(error)));
  }

  function signInInputs(form) {
    return {
      server: (form.server ?? '').trim() || DEFAULT_SERVER_URL,
      folder: (form.folder ?? '').trim(),
    };
  }

  // Each sign-in is one attempt; "Annuler" ends it, and whatever it still brings back (an error,
  // or a success the cancel came too late for) is dropped.
  let attempt = 0;

  async function signInWith(route, run) {
    if (get().login.busy) return;
    const mine = ++attempt;
    const current = () => mine === attempt;
    setLogin({ error: '', busy: route });
    try {
      await run(current);
    } catch (error) {
      if (current()) setLogin({ error: errorText(error) });
    } finally {
      if (current()) setLogin({ busy: false });
    }
  }

  function browserSignIn(form) {
    const inputs = signInInputs(form);
    return signInWith('browser', async (current) => {
      if (inputs.folder) await invoke('drive_choose_root', { path: inputs.folder });
      const deviceName = (form.device ?? '').trim();
      const begun = await invoke('drive_begin_browser_login', {
        baseUrl: inputs.server,
        deviceName: deviceName || undefined,
      });
      if (!current()) return;
      setLogin({
        pending: {
          ...inputs,
          authorizeUrl: typeof begun?.authorizeUrl === 'string' ? begun.authorizeUrl : '',
          opened: begun?.opened !== false,
        },
      });
    });
  }

  function passwordSignIn(form) {
    const inputs = signInInputs(form);
    const email = (form.email ?? '').trim();
    return signInWith('password', async (current) => {
      if (inputs.folder) await invoke('drive_choose_root', { path: inputs.folder });
      await invoke('drive_login', {
        baseUrl: inputs.server,
        email,
        password: form.password ?? '',
        deviceName: (form.device ?? '').trim() || FALLBACK_DEVICE_NAME,
      });
      if (current()) completeSignIn({ ...inputs, email });
    });
  }

  // The busy form's "Annuler": the form is free at once; the shell ends the requests in flight.
  function cancelSignIn() {
    const route = get().login.busy;
    if (!route) return;
    attempt += 1;
    setLogin({ busy: false, error: '' });
    invoke('drive_cancel_login').catch(() => {});
    // An attempt the shell recorded as the browser opened must not complete behind the form.
    if (route === 'browser') invoke('drive_cancel_browser_login').catch(() => {});
  }

  function cancelBrowserSignIn() {
    setLogin({ pending: null });
    invoke('drive_cancel_browser_login').catch(() => {});
  }

  // Only a completion that arrives while the waiting block is shown counts; a late or foreign
  // one (after "Annuler", or with no sign-in begun here) is dropped.
  function handleAuthComplete(payload) {
    const { screen, login } = get();
    if (screen !== 'login' || !login.pending) return;
    const pending = login.pending;
    setLogin({ pending: null });
    if (payload?.ok === true) {
      completeSignIn(pending);
      return;
    }
    const reason = typeof payload?.error === 'string' ? payload.error : '';
    setLogin({
      error: reason ? `Échec de l'autorisation : ${reason}` : "L'autorisation a échoué. Réessayez.",
    });
  }

  // The status screen does not refresh after an action: the next stateChanged shows its effect.
  async function statusAction(command, args = undefined) {
    if (get().statusUi.busy) return;
    setStatusUi({ error: '', busy: true });
    try {
      await (args === undefined ? invoke(command) : invoke(command, args));
    } catch (error) {
      setStatusUi({ error: errorText(error) });
    } finally {
      setStatusUi({ busy: false });
    }
  }

  // The engine ignores the request while paused, and a cycle can do nothing without its folder:
  // the page says so rather than seem to ignore the click.
  const syncNow = () => {
    const hint = syncNowHint(get().status, get().syncBanner);
    store.update((s) => ({ syncBanner: { ...s.syncBanner, hint } }));
    return statusAction('drive_sync_now');
  };
  const resolveHeldDeletions = (choice) =>
    statusAction('drive_resolve_held_deletions', { choice });
  const openFolder = () => statusAction('drive_open_folder');
  const togglePause = () =>
    statusAction(get().status?.state?.state === 'paused' ? 'drive_resume' : 'drive_pause');

  async function chooseFolder(text) {
    const path = (text ?? '').trim();
    if (!path || get().settingsUi.applying) return;
    setSettingsUi({ error: '', applying: true });
    try {
      await invoke('drive_choose_root', { path });
      store.update({ root: path });
      writeStored(STORAGE_KEYS.root, path, storage);
      await refreshStatus(); // the folder as the shell resolved it
    } catch (error) {
      setSettingsUi({ error: errorText(error) });
    } finally {
      setSettingsUi({ applying: false });
    }
  }

  // Signing out asks first. It keeps the server and the folder, which the next sign-in offers
  // again; only the engine, the credential and what this page showed of the account go.
  const askSignOut = () => setSettingsUi({ error: '', confirmingSignOut: true });
  const keepSignedIn = () => setSettingsUi({ confirmingSignOut: false });

  async function signOut() {
    if (get().settingsUi.signingOut) return;
    setSettingsUi({ error: '', signingOut: true, confirmingSignOut: false });
    try {
      await invoke('drive_logout');
      store.update({
        status: null,
        activity: [],
        progress: null,
        notice: null,
        email: '',
        syncBanner: initialSyncBanner(),
      });
      writeStored(STORAGE_KEYS.email, '', storage);
      show('login');
    } catch (error) {
      setSettingsUi({ error: errorText(error) });
    } finally {
      setSettingsUi({ signingOut: false });
    }
  }

  return {
    store,
    bridge,
    start,
    boot,
    handleDriveEvent,
    handleAuthComplete,
    browserSignIn,
    passwordSignIn,
    cancelBrowserSignIn,
    cancelSignIn,
    dismissCloseNotice: () => store.update({ closeNotice: false }),
    syncNow,
    resolveHeldDeletions,
    togglePause,
    openFolder,
    openSettings: () => {
      show('settings');
      refreshStatus();
    },
    backToStatus: () => show('status'),
    chooseFolder,
    askSignOut,
    keepSignedIn,
    signOut,
  };
}

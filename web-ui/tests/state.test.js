import { describe, expect, it, vi } from 'vitest';
import { createBridge } from '../src/bridge.js';
import {
  activityDetail,
  activityLabel,
  defaultDeviceName,
  progressText,
  statusBadge,
  statusDetail,
  summaryText,
} from '../src/labels.js';
import {
  ACTIVITY_LIMIT,
  createDriveApp,
  DEFAULT_SERVER_URL,
  SESSION_EXPIRED_NOTICE,
} from '../src/state.js';
import { deferred, fakeShell, memoryStorage, settle } from './fakes.js';

const IDLE = { state: { state: 'idle' }, running: true };
const STOPPED = { state: { state: 'idle' }, running: false };
const AUTH = { state: { state: 'authRequired' }, running: true };

function setup({ replies = {}, stored = {}, global } = {}) {
  const shell = fakeShell(replies);
  const storage = memoryStorage(stored);
  const warn = vi.fn();
  let tick = 1_700_000_000_000;
  const app = createDriveApp({
    bridge: createBridge(global ?? { __DARSK__: shell }),
    storage,
    now: () => tick++,
    warn,
  });
  return { app, shell, storage, warn, state: () => app.store.get() };
}

// A started page on the given screen with a running idle engine.
async function started(screen, options = {}) {
  const t = setup({ replies: { drive_status: IDLE, ...options.replies }, stored: options.stored });
  t.app.start();
  await settle();
  if (screen === 'login') {
    t.shell.replies.drive_logout = null;
    t.app.openSettings();
    await t.app.signOut();
  } else if (screen === 'settings') {
    t.app.openSettings();
  }
  expect(t.state().screen).toBe(screen);
  t.shell.calls.length = 0;
  return t;
}

describe('start of the page', () => {
  it('outside the shell shows not-in-shell and invokes nothing', async () => {
    const { app, state } = setup({ global: {} });
    app.start();
    await settle();
    expect(state().screen).toBe('not-in-shell');
  });

  it('subscribes to the drive events before asking for the status', async () => {
    const t = setup({ replies: { drive_status: IDLE } });
    const order = [];
    const listen = t.shell.listen;
    t.shell.listen = (...args) => (order.push('listen'), listen(...args));
    t.shell.replies.drive_status = () => (order.push('drive_status'), Promise.resolve(IDLE));
    const stop = t.app.start();
    await settle();
    expect(order).toEqual(['listen', 'drive_status']);
    expect(t.shell.listenerCount('drive://event')).toBe(1);
    stop();
    expect(t.shell.listenerCount('drive://event')).toBe(0);
  });

  it('ends a subscription that stands only after the page was torn down, and does not boot', async () => {
    const t = setup();
    const pending = deferred();
    t.shell.listen = () => pending.promise;
    const stop = t.app.start();
    stop();
    const unlisten = vi.fn();
    pending.resolve(unlisten);
    await settle();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(t.shell.calls).toEqual([]);
    expect(t.state().screen).toBe('boot');
  });
});

describe('boot sequence', () => {
  const cases = [
    {
      name: 'running engine that needs a sign-in',
      replies: { drive_status: AUTH },
      stored: { 'darskDrive.baseUrl': 'https://s' },
      screen: 'login',
      commands: ['drive_status'],
    },
    {
      name: 'running engine',
      replies: { drive_status: IDLE },
      stored: { 'darskDrive.baseUrl': 'https://s' },
      screen: 'status',
      commands: ['drive_status'],
    },
    {
      name: 'stopped engine and a stored server',
      replies: { drive_status: STOPPED },
      stored: { 'darskDrive.baseUrl': 'https://s', 'darskDrive.root': '/home/u/D' },
      screen: 'status',
      commands: ['drive_status', 'drive_start', 'drive_status'],
      start: { baseUrl: 'https://s', root: '/home/u/D' },
    },
    {
      name: 'failing status and a stored server without folder',
      replies: { drive_status: { reject: 'no ipc' }, drive_start: null },
      stored: { 'darskDrive.baseUrl': 'https://s' },
      screen: 'login',
      // the second status fails too: the sequence falls through to login
      commands: ['drive_status', 'drive_start', 'drive_status'],
      start: { baseUrl: 'https://s' },
    },
    {
      name: 'stored server whose engine does not start',
      replies: { drive_status: STOPPED, drive_start: { reject: 'no stored credential' } },
      stored: { 'darskDrive.baseUrl': 'https://s' },
      screen: 'login',
      commands: ['drive_status', 'drive_start'],
      start: { baseUrl: 'https://s' },
    },
    {
      name: 'neither a running engine nor a stored server',
      replies: { drive_status: STOPPED },
      stored: {},
      screen: 'login',
      commands: ['drive_status'],
    },
  ];

  it.each(cases)('$name', async ({ replies, stored, screen, commands, start }) => {
    const t = setup({ replies, stored });
    t.app.start();
    await settle();
    expect(t.state().screen).toBe(screen);
    expect(t.shell.commands()).toEqual(commands);
    if (start) expect(t.shell.argsOf('drive_start')).toEqual([start]);
    expect(t.state().login.error).toBe('');
    expect(t.state().notice).toBe(null);
  });

  it('stores the status of drive_status', async () => {
    const t = setup({
      replies: { drive_status: { state: { state: 'paused' }, running: true, root: '/home/a/Velka Drive/Demo' } },
    });
    t.app.start();
    await settle();
    expect(t.state().status).toEqual({
      state: { state: 'paused' },
      running: true,
      root: '/home/a/Velka Drive/Demo',
      closeQuits: false,
    });
  });
});

describe('drive events', () => {
  it('a session that expires on the status screen leads to login with the notice', async () => {
    const t = await started('status');
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'authRequired' } });
    expect(t.state().screen).toBe('login');
    expect(t.state().notice).toBe(SESSION_EXPIRED_NOTICE);
    expect(t.state().status).toMatchObject({ state: { state: 'authRequired' }, running: true });
  });

  it('on the settings screen a state change only updates the status', async () => {
    const t = await started('settings');
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'authRequired' } });
    expect(t.state().screen).toBe('settings');
    expect(t.state().notice).toBe(null);
    expect(t.state().status.state.state).toBe('authRequired');
  });

  it('keeps the newest 20 activities, newest first', async () => {
    const t = await started('status');
    for (let i = 1; i <= ACTIVITY_LIMIT + 1; i++) {
      t.shell.fire('drive://event', {
        type: 'activity',
        wsId: 'drive',
        kind: 'synced',
        relPath: `f${i}.txt`,
        detail: `d${i}`,
      });
    }
    const list = t.state().activity;
    expect(list).toHaveLength(ACTIVITY_LIMIT);
    expect(list[0]).toMatchObject({ kind: 'synced', relPath: 'f21.txt', detail: 'd21', wsId: 'drive' });
    expect(list.at(-1).relPath).toBe('f2.txt');
    expect(list[0].id).toMatch(new RegExp(`^${list[0].receivedAt}-[0-9a-z]+$`));
    expect(new Set(list.map((item) => item.id)).size).toBe(ACTIVITY_LIMIT);
  });

  it('takes errors into the sync banner alone, and ignores cycles that did nothing and non-events', async () => {
    const t = await started('status');
    t.shell.fire('drive://event', { type: 'workspaceSynced', wsId: 'w', summary: {} });
    const before = t.state();
    t.shell.fire('drive://event', null);
    t.shell.fire('drive://event', '{"type":"activity"}');
    expect(t.state()).toBe(before);
    t.shell.fire('drive://event', { type: 'error', wsId: null, message: 'x' });
    const zeros = { uploaded: 0, downloaded: 0, moved: 0, deleted: 0, conflicts: 0, skipped: 0 };
    t.shell.fire('drive://event', { type: 'workspaceSynced', wsId: 'w', summary: zeros });
    t.shell.fire('drive://event', { type: 'workspaceSynced', wsId: 'w', summary: null });
    expect({ ...t.state(), syncBanner: before.syncBanner }).toEqual(before);
    expect(t.state().syncBanner.shown).toBeNull();
    expect(t.state().activity).toEqual([]);
  });

  it('words a cycle from its counters, and idle polls add no line', async () => {
    const t = await started('status');
    const zeros = { uploaded: 0, downloaded: 0, moved: 0, deleted: 0, conflicts: 0, skipped: 0 };
    t.shell.fire('drive://event', { type: 'workspaceSynced', wsId: 'drive', summary: { ...zeros, uploaded: 3, downloaded: 1 } });
    for (let i = 0; i < 5; i++) {
      t.shell.fire('drive://event', { type: 'workspaceSynced', wsId: 'drive', summary: zeros });
    }
    expect(t.state().activity).toHaveLength(1);
    expect(activityLabel(t.state().activity[0].kind)).toBe('Synchronisé');
    expect(activityDetail(t.state().activity[0])).toBe('3 fichiers envoyés, 1 reçu');
  });

  it('keeps a running count while a cycle transfers, and drops it when the cycle ends', async () => {
    const t = await started('status');
    const progress = { type: 'progress', wsId: 'drive', done: 2, total: 20000, uploaded: 2, downloaded: 0, relPath: null, fileBytesDone: 0, fileBytes: 0 };
    t.shell.fire('drive://event', progress); // not syncing: a late one, dropped
    expect(t.state().progress).toBe(null);
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'syncing', activeWs: 'drive' } });
    t.shell.fire('drive://event', progress);
    expect(progressText(t.state().progress)).toBe('Transfert en cours : 2 sur 20\u202f000 fichiers');
    t.shell.fire('drive://event', { ...progress, done: 0, total: 1, relPath: 'big.bin', fileBytesDone: 64 * 2 ** 20, fileBytes: 400 * 2 ** 20 });
    expect(progressText(t.state().progress)).toBe('Transfert en cours : 0 sur 1 fichier — big.bin : 64 Mo sur 400 Mo');
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'idle' } });
    expect(t.state().progress).toBe(null);
  });

  it('says once that closing the window quits when there is no tray', async () => {
    const status = { ...IDLE, closeQuits: true };
    const t = await started('status', { replies: { drive_status: status } });
    expect(t.state().closeNotice).toBe(true);
    expect(t.storage.map.get('darskDrive.closeNoticeSeen')).toBe('1');
    t.app.dismissCloseNotice();
    expect(t.state().closeNotice).toBe(false);

    const again = await started('status', { replies: { drive_status: status }, stored: { 'darskDrive.closeNoticeSeen': '1' } });
    expect(again.state().closeNotice).toBe(false);
  });
});

describe('browser sign-in', () => {
  it('sends no device name when the field is blank, the default server when empty', async () => {
    const t = await started('login');
    await t.app.browserSignIn({ server: '  ', device: '   ', folder: '' });
    expect(t.shell.calls).toEqual([['drive_begin_browser_login', { baseUrl: DEFAULT_SERVER_URL }]]);
    expect(t.state().login.pending).toEqual({
      server: DEFAULT_SERVER_URL,
      folder: '',
      authorizeUrl: '',
      opened: true,
    });
  });

  it('without a browser keeps waiting with the authorize link to open by hand', async () => {
    const url = 'http://127.0.0.1:8787/desktop/authorize?state=s';
    const t = await started('login', {
      replies: { drive_begin_browser_login: { authorizeUrl: url, opened: false } },
    });
    await t.app.browserSignIn({ server: 'http://127.0.0.1:8787', device: '', folder: '' });
    expect(t.state().login).toMatchObject({ error: '', busy: false });
    expect(t.state().login.pending).toMatchObject({ authorizeUrl: url, opened: false });
    t.app.handleAuthComplete({ ok: true });
    expect(t.state().screen).toBe('status');
  });

  it('chooses the folder first and trims what it sends', async () => {
    const t = await started('login');
    await t.app.browserSignIn({ server: ' https://s ', device: ' PC ', folder: ' /d ' });
    expect(t.shell.calls).toEqual([
      ['drive_choose_root', { path: '/d' }],
      ['drive_begin_browser_login', { baseUrl: 'https://s', deviceName: 'PC' }],
    ]);
  });

  it('is busy while the browser opens and shows a failure without waiting', async () => {
    const t = await started('login');
    const begin = deferred();
    t.shell.replies.drive_begin_browser_login = begin.reply;
    const run = t.app.browserSignIn({ server: 'https://s', device: '', folder: '' });
    await settle();
    expect(t.state().login.busy).toBe('browser');
    await t.app.browserSignIn({ server: 'https://s', device: '', folder: '' }); // refused while busy
    expect(t.shell.commands()).toEqual(['drive_begin_browser_login']);
    begin.reject('base_url must use https');
    await run;
    expect(t.state().login).toEqual({ error: 'base_url must use https', busy: false, pending: null });
  });

  it('counts drive://auth-complete only while waiting', async () => {
    const t = await started('login', { stored: { 'darskDrive.root': '/old' } });
    t.app.handleAuthComplete({ ok: true }); // nothing begun here: ignored
    expect(t.state().screen).toBe('login');

    await t.app.browserSignIn({ server: 'https://s', device: '', folder: '' });
    t.app.cancelBrowserSignIn();
    expect(t.state().login.pending).toBe(null);
    expect(t.shell.commands()).toContain('drive_cancel_browser_login');
    t.app.handleAuthComplete({ ok: true }); // late completion after "Annuler": ignored
    expect(t.state().screen).toBe('login');
    expect(t.storage.map.has('darskDrive.baseUrl')).toBe(false);

    await t.app.browserSignIn({ server: 'https://s', device: '', folder: '/new' });
    t.app.handleAuthComplete({ ok: true });
    expect(t.state().screen).toBe('status');
    expect(t.state()).toMatchObject({ baseUrl: 'https://s', root: '/new', notice: null });
    expect(t.storage.map.get('darskDrive.baseUrl')).toBe('https://s');
    expect(t.storage.map.get('darskDrive.root')).toBe('/new');
    await settle();
    expect(t.shell.commands().at(-1)).toBe('drive_status');
  });

  it.each([
    [{ ok: false, error: 'transient error: timeout' }, "Échec de l'autorisation : transient error: timeout"],
    [{ ok: false }, "L'autorisation a échoué. Réessayez."],
    [{ ok: false, error: '' }, "L'autorisation a échoué. Réessayez."],
  ])('a failed completion %j shows its error and the form', async (payload, text) => {
    const t = await started('login');
    await t.app.browserSignIn({ server: 'https://s', device: '', folder: '' });
    t.app.handleAuthComplete(payload);
    expect(t.state().login).toEqual({ error: text, busy: false, pending: null });
    expect(t.state().screen).toBe('login');
  });

  it('a cancel whose command fails stays silent', async () => {
    const t = await started('login', { replies: { drive_cancel_browser_login: { reject: 'x' } } });
    await t.app.browserSignIn({ server: 'https://s', device: '', folder: '' });
    t.app.cancelBrowserSignIn();
    await settle();
    expect(t.state().login).toEqual({ error: '', busy: false, pending: null });
  });
});

describe('password sign-in', () => {
  it('uses "Velka Desktop" for a blank device name and sends the password as typed', async () => {
    const t = await started('login');
    await t.app.passwordSignIn({ server: '', device: ' ', folder: '', email: ' a@b.c ', password: ' pw ' });
    expect(t.shell.calls[0]).toEqual([
      'drive_login',
      { baseUrl: DEFAULT_SERVER_URL, email: 'a@b.c', password: ' pw ', deviceName: 'Velka Desktop' },
    ]);
    expect(t.state().screen).toBe('status');
    expect(t.state().baseUrl).toBe(DEFAULT_SERVER_URL);
    expect(t.state().email).toBe('a@b.c');
    expect(t.storage.map.get('darskDrive.email')).toBe('a@b.c');
  });

  it('"Annuler" frees the busy form at once and drops what the attempt brings back', async () => {
    const t = await started('login');
    const login = deferred();
    t.shell.replies.drive_login = login.reply;
    const form = { server: 'https://s', device: '', folder: '', email: 'a@b.c', password: 'x' };
    const run = t.app.passwordSignIn(form);
    await settle();
    expect(t.state().login.busy).toBe('password');
    t.app.cancelSignIn();
    expect(t.state().login).toMatchObject({ busy: false, error: '' });
    expect(t.shell.commands()).toEqual(['drive_login', 'drive_cancel_login']);
    login.reject('Connexion annulée.');
    await run;
    expect(t.state().login).toMatchObject({ busy: false, error: '' });
    expect(t.state().screen).toBe('login');

    // The next attempt is the form's again.
    t.shell.replies.drive_login = { reject: 'Le serveur https://s ne répond pas' };
    await t.app.passwordSignIn(form);
    expect(t.state().login).toMatchObject({ busy: false, error: 'Le serveur https://s ne répond pas' });
  });

  it('clears the expired-session notice on success and keeps the form on failure', async () => {
    const t = await started('status', { replies: { drive_login: { reject: 'Adresse e-mail ou mot de passe incorrect.' } } });
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'authRequired' } });
    const form = { server: 'https://s', device: 'PC', folder: '', email: 'a@b.c', password: 'x' };
    await t.app.passwordSignIn(form);
    expect(t.state().login.error).toBe('Adresse e-mail ou mot de passe incorrect.');
    expect(t.state().notice).toBe(SESSION_EXPIRED_NOTICE);

    t.shell.replies.drive_login = { deviceId: 'd', organizationId: 'o' };
    t.shell.replies.drive_status = { reject: 'gone' };
    await t.app.passwordSignIn(form);
    expect(t.state().screen).toBe('status');
    expect(t.state().notice).toBe(null);
    await settle();
    expect(t.warn).toHaveBeenCalledWith('drive: failed to refresh status', 'gone');
  });
});

describe('status screen', () => {
  it('pauses or resumes by the current state, and shows then clears a failure', async () => {
    const t = await started('status', { replies: { drive_pause: { reject: 'engine not running' } } });
    await t.app.togglePause();
    expect(t.state().statusUi).toEqual({ error: 'engine not running', busy: false });
    t.shell.fire('drive://event', { type: 'stateChanged', state: { state: 'paused' } });
    await t.app.togglePause();
    await t.app.syncNow();
    await t.app.openFolder();
    expect(t.shell.commands()).toEqual(['drive_pause', 'drive_resume', 'drive_sync_now', 'drive_open_folder']);
    expect(t.state().statusUi.error).toBe('');
  });
});

describe('settings screen', () => {
  it('changes the folder only for a non-blank text, and stores it', async () => {
    const t = await started('settings');
    await t.app.chooseFolder('   ');
    expect(t.shell.calls).toEqual([]);
    await t.app.chooseFolder(' /data/Drive ');
    expect(t.shell.calls).toEqual([['drive_choose_root', { path: '/data/Drive' }], ['drive_status', {}]]);
    expect(t.state().root).toBe('/data/Drive');
    expect(t.storage.map.get('darskDrive.root')).toBe('/data/Drive');
  });

  it('signing out asks first, then forgets the status and activity but keeps server and folder', async () => {
    const t = await started('settings', {
      stored: { 'darskDrive.baseUrl': 'https://s', 'darskDrive.root': '/d', 'darskDrive.email': 'a@b.c' },
    });
    t.shell.fire('drive://event', { type: 'activity', wsId: 'w', kind: 'synced', relPath: 'a', detail: '' });
    t.shell.replies.drive_logout = null;
    t.app.askSignOut();
    t.app.keepSignedIn();
    expect(t.state().settingsUi.confirmingSignOut).toBe(false);
    t.app.askSignOut();
    expect(t.shell.commands()).not.toContain('drive_logout');
    await t.app.signOut();
    expect(t.state()).toMatchObject({
      screen: 'login',
      baseUrl: 'https://s',
      root: '/d',
      email: '',
      status: null,
      activity: [],
      notice: null,
    });
    expect(t.storage.map.get('darskDrive.baseUrl')).toBe('https://s');
    expect(t.storage.map.get('darskDrive.root')).toBe('/d');
    expect(t.storage.map.has('darskDrive.email')).toBe(false);
  });

  it('a failed sign-out stays on the screen with its error', async () => {
    const t = await started('settings', {
      replies: { drive_logout: { reject: 'keyring locked' } },
      stored: { 'darskDrive.baseUrl': 'https://s' },
    });
    await t.app.signOut();
    expect(t.state().screen).toBe('settings');
    expect(t.state().settingsUi).toEqual({
      error: 'keyring locked',
      applying: false,
      signingOut: false,
      confirmingSignOut: false,
    });
    expect(t.storage.map.get('darskDrive.baseUrl')).toBe('https://s');
  });
});

describe('labels', () => {
  it.each([
    [null, 'À jour', 'muted'],
    [{ state: { state: 'syncing', activeWs: null }, running: true }, 'Synchronisation…', 'ok'],
    [{ state: { state: 'paused' } }, 'En pause', 'warn'],
    [{ state: { state: 'offline' } }, 'Hors ligne', 'warn'],
    [{ state: { state: 'authRequired' } }, 'Authentification requise', 'error'],
    [{ state: { state: 'error', message: 'disk full' } }, 'Erreur : disk full', 'error'],
  ])('badge of %j', (status, label, tone) => {
    expect(statusBadge(status)).toEqual({ label, tone });
  });

  it.each([
    [{ uploaded: 3, downloaded: 1 }, '3 fichiers envoyés, 1 reçu'],
    [{ downloaded: 1 }, '1 fichier reçu'],
    [{ moved: 2, deleted: 1, conflicts: 1, skipped: 2 }, '2 fichiers déplacés, 1 supprimé, 1 en conflit, 2 ignorés'],
    [{ uploaded: 20000 }, '20\u202f000 fichiers envoyés'],
  ])('summary of %j', (counts, text) => {
    expect(summaryText(counts)).toBe(text);
  });

  it('offline says why and when it tries again', () => {
    const retryAt = new Date(2026, 11, 17, 14, 5, 0).getTime();
    expect(statusDetail({ state: { state: 'offline', reason: 'Connection refused', retryAt } }, 'fr-FR')).toBe(
      'Le serveur ne répond pas ou est indisponible (Connection refused). Nouvel essai au plus tard à 14:05.',
    );
    expect(statusDetail({ state: { state: 'offline' } })).toBe('Le serveur ne répond pas ou est indisponible.');
    expect(statusDetail({ state: { state: 'idle' } })).toBe(null);
    expect(activityDetail({ kind: 'synced', detail: 'skipped: name too long' })).toBe('ignoré : name too long');
    expect(activityDetail({ kind: 'synced', detail: 'skipped: 8 more items' })).toBe('8 autres éléments ignorés');
  });

  it('activity labels and device names', () => {
    expect(activityLabel('unlinked')).toBe('Retiré du dossier local');
    expect(activityLabel('toString')).toBe('');
    expect(defaultDeviceName('Linux x86_64')).toBe('Velka Desktop (Linux x86_64)');
    expect(defaultDeviceName('')).toBe('Velka Desktop');
  });
});

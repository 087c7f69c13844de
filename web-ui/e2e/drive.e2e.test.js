// The built pages in a real browser: Debian's chromium, driven headless through playwright-core,
// against the built files served on 127.0.0.1 with the shell's Content-Security-Policy, and a
// stub bridge in place of the desktop shell.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { serveDist } from './server.js';
import { STUB_CONFIG_KEY, stubInitScript } from './stub-bridge.js';

const here = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(process.env.DARSK_WEB_UI_DIST || join(here, '..', 'dist'));
const SHOTS = resolve(process.env.DARSK_WEB_SCREENSHOTS || join(here, '..', 'test-output', 'screenshots'));
const CHROMIUM = process.env.DARSK_CHROMIUM || '/usr/bin/chromium';

// This network refuses whatever the browser would fetch on its own; Playwright itself gives the
// browser a fresh, throw-away --user-data-dir.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const RUNNING_IDLE = { ok: { state: { state: 'idle' }, running: true } };
const STOPPED = { ok: { state: { state: 'idle' }, running: false } };
const SYNCING = { ok: { state: { state: 'syncing', activeWs: 'drive' }, running: true } };

let browser;
let server;
let page;
const problems = [];
const extraContexts = [];

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await serveDist(DIST);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const context = await browser.newContext({ viewport: { width: 480, height: 640 }, locale: 'fr-FR' });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__cspViolations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await context.addInitScript({ content: stubInitScript() });
  page = await context.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  await page.goto(`${server.origin}/csp-hashes.json`); // any document of the origin
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

afterEach(async () => {
  while (extraContexts.length) await extraContexts.pop().close();
});

// Loads the drive page afresh: empty storage but `storage`, the stub bridge answering `replies`
// (none at all when `bridge` is false), the colour scheme given.
async function openDrive({ scheme = 'light', bridge = true, replies = {}, storage = {} } = {}) {
  problems.length = 0;
  await page.emulateMedia({ colorScheme: scheme });
  await page.evaluate(
    ([key, config, entries]) => {
      localStorage.clear();
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      sessionStorage.setItem(key, JSON.stringify(config));
    },
    [STUB_CONFIG_KEY, { bridge, replies }, storage],
  );
  await page.goto(`${server.origin}/drive/index.html`);
  return { page, problems };
}

const calls = (page) => page.evaluate(() => window.__stub.calls);
const fire = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__stub.fire(e, p), [event, payload]);
const nextFrame = (p) => p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
const text = (locator) => locator.evaluate((el) => el.innerText.replace(/\s+/g, ' ').trim());
async function shot(page, name, scheme) {
  await page.mouse.move(0, 0); // no hover left over from the last click
  await nextFrame(page);
  await page.screenshot({ path: join(SHOTS, `${name}-${scheme}.png`), fullPage: true });
}

async function expectClean(page, problems) {
  expect(await page.evaluate(() => window.__cspViolations ?? [])).toEqual([]);
  expect(problems).toEqual([]);
}

function activity(i, extra = {}) {
  return { type: 'activity', wsId: 'drive', kind: 'synced', relPath: `Docs/file-${i}.txt`, detail: 'téléversé', ...extra };
}

const TOKENS = {
  light: { bg: 'rgb(246, 246, 248)', text: 'rgb(28, 28, 34)', primary: 'rgb(91, 71, 224)' },
  dark: { bg: 'rgb(23, 23, 28)', text: 'rgb(240, 240, 244)', primary: 'rgb(124, 107, 240)' },
};
const loginBoxes = {};

describe.each(['light', 'dark'])('screens in the %s scheme', (scheme) => {
  it('not-in-shell: an ordinary browser gets the explanation', async () => {
    const { page, problems } = await openDrive({ scheme, bridge: false });
    const screen = page.locator('[data-screen="not-in-shell"]');
    await screen.waitFor();
    expect(await text(screen)).toBe(
      "Velka Drive Cette interface doit être lancée depuis l'application de bureau Velka Drive — elle ne fonctionne pas dans un navigateur classique.",
    );
    await shot(page, 'not-in-shell', scheme);
    await expectClean(page, problems);
  });

  it('boot: loading until the status arrives', async () => {
    const { page, problems } = await openDrive({ scheme, replies: { drive_status: 'defer' } });
    const screen = page.locator('[data-screen="boot"]');
    await screen.waitFor();
    expect(await text(screen)).toBe('Chargement…');
    await shot(page, 'boot', scheme);
    await expectClean(page, problems);
  });

  it('login: the form, its colours, and the same sizes in both schemes', async () => {
    const { page, problems } = await openDrive({ scheme, replies: { drive_status: STOPPED } });
    const screen = page.locator('[data-screen="login"]');
    await screen.waitFor();
    const colours = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const primary = getComputedStyle(document.querySelector('.btn-primary'));
      return { bg: body.backgroundColor, text: body.color, primary: primary.backgroundColor };
    });
    expect(colours).toEqual(TOKENS[scheme]);
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe(
      'light dark',
    );
    loginBoxes[scheme] = await screen.evaluate((el) =>
      [...el.querySelectorAll('*')].map((c) => {
        const r = c.getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
      }),
    );
    if (loginBoxes.light && loginBoxes.dark) expect(loginBoxes.dark).toEqual(loginBoxes.light);
    await shot(page, 'login', scheme);

    await page.getByText('Connexion par mot de passe (avancé)').click();
    await page.locator('input[name="email"]').fill('anne@example.org');
    await page.locator('input[name="password"]').fill('secret');
    await page.evaluate(() => window.__stub.setReply('drive_login', { err: 'Adresse e-mail ou mot de passe incorrect.' }));
    await page.locator('input[name="password"]').press('Enter');
    await page.locator('.banner-error').waitFor();
    await shot(page, 'login-password-error', scheme);

    await page.evaluate(() => window.__stub.setReply('drive_begin_browser_login', 'defer'));
    await page.getByRole('button', { name: 'Se connecter via le navigateur' }).click();
    await page.evaluate(() => window.__stub.answer('drive_begin_browser_login', { ok: null }));
    await page.locator('[data-block="waiting"]').waitFor();
    await shot(page, 'login-waiting', scheme);
    await expectClean(page, problems);
  });

  it('status: badge, toolbar and recent activity', async () => {
    const { page, problems } = await openDrive({ scheme, replies: { drive_status: SYNCING } });
    await page.locator('[data-screen="status"]').waitFor();
    await fire(page, 'drive://event', activity(1));
    await fire(page, 'drive://event', activity(2, { kind: 'selected', relPath: null, detail: 'Équipe' }));
    await fire(page, 'drive://event', activity(3, {
      relPath: 'Projets/2024/Un dossier au nom vraiment très long pour voir la coupure/rapport final.pdf',
      detail: 'téléchargé',
    }));
    await shot(page, 'status', scheme);

    await fire(page, 'drive://event', { type: 'stateChanged', state: { state: 'error', message: 'disque plein' } });
    await page.evaluate(() => window.__stub.setReply('drive_sync_now', { err: 'engine not running — call drive_login or drive_start first' }));
    await page.getByRole('button', { name: 'Synchroniser maintenant' }).click();
    await page.locator('.banner-error').waitFor();
    expect(await text(page.locator('.badge'))).toBe('Erreur : disque plein');
    await shot(page, 'status-error', scheme);
    await expectClean(page, problems);
  });

  it('settings: account, folder and start-up cards', async () => {
    const { page, problems } = await openDrive({
      scheme,
      replies: { drive_status: RUNNING_IDLE },
      storage: { 'darskDrive.baseUrl': 'https://app.velka.ai', 'darskDrive.root': '/home/anne/Velka Drive' },
    });
    await page.getByRole('button', { name: 'Paramètres' }).click();
    await page.locator('[data-screen="settings"]').waitFor();
    await shot(page, 'settings', scheme);
    await expectClean(page, problems);
  });
});

describe('drive window in the browser', () => {
  it('boots into status with a running engine and sends no drive_start', async () => {
    const { page } = await openDrive({
      replies: { drive_status: RUNNING_IDLE },
      storage: { 'darskDrive.baseUrl': 'https://s.example' },
    });
    await page.locator('[data-screen="status"]').waitFor();
    expect(await text(page.locator('.badge'))).toBe('À jour');
    expect(await text(page.locator('.empty'))).toBe('Aucune activité pour le moment.');
    expect((await calls(page)).map((c) => c.command)).toEqual(['drive_status']);
  });

  it('signs in through the browser and shows the status', async () => {
    const { page, problems } = await openDrive({
      replies: { drive_status: STOPPED, drive_begin_browser_login: 'defer' },
    });
    await page.locator('[data-screen="login"]').waitFor();
    const platform = await page.evaluate(() => navigator.platform);
    expect(await page.locator('input[name="device"]').inputValue()).toBe(`Velka Desktop (${platform})`);
    const server = page.locator('input[name="server"]');
    const defaultUrl = await server.getAttribute('placeholder');
    expect(defaultUrl).toMatch(/^https?:\/\//);
    expect(await server.inputValue()).toBe(defaultUrl);
    await page.locator('input[name="folder"]').fill('  /home/anne/Drive ');

    const primary = page.locator('.btn-primary');
    await primary.click();
    await expect.poll(() => text(primary)).toBe('Ouverture du navigateur…');
    expect(await primary.isDisabled()).toBe(true);
    await page.evaluate(() => window.__stub.answer('drive_begin_browser_login', { ok: null }));
    const waiting = page.locator('[data-block="waiting"]');
    await waiting.waitFor();
    expect(await text(waiting)).toBe(
      "En attente d'autorisation dans votre navigateur… Approuvez cet appareil dans l'onglet qui vient de s'ouvrir, puis revenez ici. Annuler",
    );

    await page.evaluate(() => window.__stub.setReply('drive_status', { ok: { state: { state: 'syncing', activeWs: null }, running: true } }));
    await fire(page, 'drive://auth-complete', { ok: true });
    await page.locator('[data-screen="status"]').waitFor();
    await expect.poll(() => text(page.locator('.badge'))).toBe('Synchronisation…');
    expect(await calls(page)).toEqual([
      { command: 'drive_status', args: {} },
      { command: 'drive_choose_root', args: { path: '/home/anne/Drive' } },
      { command: 'drive_begin_browser_login', args: { baseUrl: defaultUrl, deviceName: `Velka Desktop (${platform})` } },
      { command: 'drive_status', args: {} },
    ]);
    expect(await page.evaluate(() => ({ ...localStorage }))).toEqual({
      'darskDrive.baseUrl': defaultUrl,
      'darskDrive.root': '/home/anne/Drive',
    });
    expect(await page.evaluate(() => window.__stub.listenerCount('drive://auth-complete'))).toBe(0);
    await expectClean(page, problems);
  });

  it('without a browser shows the authorize link to copy, and frees a busy password form on "Annuler"', async () => {
    const url = 'http://127.0.0.1:8787/desktop/authorize?code_challenge=c&state=s&device_name=PC&platform=windows';
    const { page, problems } = await openDrive({
      replies: {
        drive_status: STOPPED,
        drive_begin_browser_login: { ok: { authorizeUrl: url, opened: false } },
        drive_login: 'defer',
      },
    });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.locator('[data-screen="login"]').waitFor();
    await page.locator('.btn-primary').click();
    const waiting = page.locator('[data-block="waiting"]');
    await waiting.waitFor();
    expect(await text(waiting)).toContain("Aucun navigateur n'a pu être ouvert.");
    const link = page.locator('input[name="authorize-url"]');
    expect(await link.inputValue()).toBe(url);
    expect(await link.getAttribute('readonly')).not.toBe(null);
    await page.getByRole('button', { name: 'Copier le lien' }).click();
    await expect.poll(() => text(waiting)).toContain('Lien copié.');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(url);
    await shot(page, 'no-browser', 'light');

    await page.getByRole('button', { name: 'Annuler' }).click();
    await page.locator('summary').click();
    await page.locator('input[name="email"]').fill('a@b.c');
    await page.locator('input[name="password"]').fill('pw');
    await page.getByRole('button', { name: 'Se connecter par mot de passe' }).click();
    const busy = page.locator('form button[type="submit"]');
    await expect.poll(() => text(busy)).toBe('Connexion…');
    expect(await text(page.locator('.btn-primary'))).toBe('Se connecter via le navigateur');
    await shot(page, 'password-busy', 'light');
    await page.getByRole('button', { name: 'Annuler' }).click();
    await expect.poll(() => text(busy)).toBe('Se connecter par mot de passe');
    expect(await busy.isDisabled()).toBe(false);
    await page.evaluate(() => window.__stub.answer('drive_login', { err: 'Connexion annulée.' }));
    await nextFrame(page);
    expect(await page.locator('.banner-error').count()).toBe(0);
    expect((await calls(page)).map((c) => c.command)).toContain('drive_cancel_login');
    await expectClean(page, problems);
  });

  it('status: French activity lines, a running count and why it is offline', async () => {
    const { page, problems } = await openDrive({ replies: { drive_status: RUNNING_IDLE } });
    await page.locator('[data-screen="status"]').waitFor();
    const zeros = { uploaded: 0, downloaded: 0, moved: 0, deleted: 0, conflicts: 0, skipped: 0 };
    await fire(page, 'drive://event', { type: 'workspaceSynced', wsId: 'drive', summary: { ...zeros, uploaded: 3, downloaded: 1 } });
    for (let i = 0; i < 5; i++) await fire(page, 'drive://event', { type: 'workspaceSynced', wsId: 'drive', summary: zeros });
    expect(await page.locator('.activity-item').count()).toBe(1);
    expect(await text(page.locator('.activity-text'))).toBe('Synchronisé — 3 fichiers envoyés, 1 reçu');

    await fire(page, 'drive://event', { type: 'stateChanged', state: { state: 'syncing', activeWs: 'drive' } });
    await fire(page, 'drive://event', {
      type: 'progress', wsId: 'drive', done: 1, total: 2, uploaded: 1, downloaded: 0,
      relPath: 'vidéo.mkv', fileBytesDone: 128 * 2 ** 20, fileBytes: 400 * 2 ** 20,
    });
    expect(await text(page.locator('[data-block="progress"]'))).toBe(
      'Transfert en cours : 1 sur 2 fichiers — vidéo.mkv : 128 Mo sur 400 Mo',
    );
    await shot(page, 'status-progress', 'light');

    const retryAt = await page.evaluate(() => new Date(2026, 11, 17, 14, 5).getTime());
    await fire(page, 'drive://event', { type: 'stateChanged', state: { state: 'offline', reason: "Couldn't connect to server", retryAt } });
    expect(await page.locator('[data-block="progress"]').count()).toBe(0);
    expect(await text(page.locator('.badge'))).toBe('Hors ligne');
    expect(await text(page.locator('[data-block="status-detail"]'))).toBe(
      "Le serveur ne répond pas ou est indisponible (Couldn't connect to server). Nouvel essai au plus tard à 14:05.",
    );
    await shot(page, 'status-offline', 'light');
    await expectClean(page, problems);
  });

  it('renders service replies and file names as text, never as markup', async () => {
    const { page, problems } = await openDrive({
      replies: {
        drive_status: RUNNING_IDLE,
        drive_sync_now: { err: '<img src=x onerror="window.__pwned=1"><b>refusé</b>' },
      },
    });
    await page.locator('[data-screen="status"]').waitFor();
    await fire(page, 'drive://event', activity(1, {
      relPath: '<img src=x onerror="window.__pwned=2">.txt',
      detail: '<script>window.__pwned=3</script><i>x</i>',
    }));
    await page.getByRole('button', { name: 'Synchroniser maintenant' }).click();
    await page.locator('.banner-error').waitFor();
    expect(await text(page.locator('.banner-error'))).toBe('<img src=x onerror="window.__pwned=1"><b>refusé</b>');
    expect(await text(page.locator('.activity-path'))).toBe('<img src=x onerror="window.__pwned=2">.txt');
    expect(await text(page.locator('.activity-text'))).toBe('Synchronisé — <script>window.__pwned=3</script><i>x</i>');
    expect(await page.locator('main img, main b, main i, main script').count()).toBe(0);
    expect(await page.evaluate(() => window.__pwned)).toBeUndefined();
    await expectClean(page, problems);
  });

  it('status actions disable the toolbar while running and follow the paused state', async () => {
    const { page } = await openDrive({ replies: { drive_status: RUNNING_IDLE, drive_sync_now: 'defer' } });
    await page.locator('[data-screen="status"]').waitFor();
    await page.getByRole('button', { name: 'Synchroniser maintenant' }).click();
    const toolbar = page.locator('.toolbar button');
    await expect.poll(() => toolbar.evaluateAll((bs) => bs.map((b) => b.disabled))).toEqual([true, true, true]);
    expect(await page.getByRole('button', { name: 'Paramètres' }).isDisabled()).toBe(false);
    await page.evaluate(() => window.__stub.answer('drive_sync_now', { ok: null }));
    await expect.poll(() => toolbar.evaluateAll((bs) => bs.map((b) => b.disabled))).toEqual([false, false, false]);

    await page.getByRole('button', { name: 'Pause' }).click();
    await fire(page, 'drive://event', { type: 'stateChanged', state: { state: 'paused' } });
    await expect.poll(() => text(page.locator('.badge'))).toBe('En pause');
    await page.getByRole('button', { name: 'Reprendre' }).click();
    await page.getByRole('button', { name: 'Ouvrir le dossier' }).click();
    await expect.poll(async () => (await calls(page)).map((c) => c.command)).toEqual([
      'drive_status', 'drive_sync_now', 'drive_pause', 'drive_resume', 'drive_open_folder',
    ]);
  });

  it('a session that expires on the status screen returns to login with the notice', async () => {
    const { page } = await openDrive({ replies: { drive_status: RUNNING_IDLE } });
    await page.locator('[data-screen="status"]').waitFor();
    await fire(page, 'drive://event', { type: 'stateChanged', state: { state: 'authRequired' } });
    await page.locator('[data-screen="login"]').waitFor();
    expect(await text(page.locator('.banner-error'))).toBe('Votre session a expiré, reconnectez-vous.');
  });

  it('settings: folder change, inert start-up checkbox, sign-out that asks and keeps server and folder', async () => {
    const { page, problems } = await openDrive({
      replies: { drive_status: RUNNING_IDLE },
      storage: { 'darskDrive.baseUrl': 'https://s.example' },
    });
    await page.getByRole('button', { name: 'Paramètres' }).click();
    await page.locator('[data-screen="settings"]').waitFor();
    expect(await text(page.locator('[data-card="account"] .mono'))).toBe('https://s.example');
    expect(await text(page.locator('[data-card="folder"] .hint').first())).toBe(
      'Aucun dossier pour le moment : il est choisi à la connexion.',
    );

    const checkbox = page.locator('#autostart-stub');
    expect(await checkbox.isChecked()).toBe(false);
    expect(await checkbox.isDisabled()).toBe(true);
    expect(await text(page.locator('[data-card="startup"]'))).not.toContain('stub');

    const change = page.getByRole('button', { name: 'Changer le dossier' });
    const field = page.locator('[data-card="folder"] input');
    expect(await change.isDisabled()).toBe(true);
    await field.fill('   ');
    expect(await change.isDisabled()).toBe(true);
    await field.fill(' /srv/drive ');
    // The shell answers with the folder it resolved.
    await page.evaluate(() =>
      window.__stub.setReply('drive_status', { ok: { state: { state: 'idle' }, running: true, root: '/srv/drive' } }),
    );
    await change.click();
    await expect.poll(() => text(page.locator('[data-card="folder"] .hint').first())).toBe('Dossier actuel : /srv/drive');

    await page.getByRole('button', { name: 'Retour' }).click();
    await page.getByRole('button', { name: 'Paramètres' }).click();
    expect(await page.locator('#autostart-stub').isChecked()).toBe(false);

    await page.getByRole('button', { name: 'Se déconnecter' }).click();
    const confirm = page.locator('[data-block="confirm-sign-out"]');
    await confirm.waitFor();
    expect(await text(confirm)).toBe(
      "Se déconnecter ? La synchronisation s'arrête ; vos fichiers restent dans /srv/drive. Se déconnecter Annuler",
    );
    await shot(page, 'sign-out-confirm', 'light');
    await confirm.getByRole('button', { name: 'Annuler' }).click();
    await page.getByRole('button', { name: 'Se déconnecter' }).click();
    await confirm.getByRole('button', { name: 'Se déconnecter' }).click();
    await page.locator('[data-screen="login"]').waitFor();
    expect(await page.locator('input[name="folder"]').inputValue()).toBe('/srv/drive');
    expect(await page.locator('input[name="server"]').inputValue()).toBe('https://s.example');
    expect((await calls(page)).map((c) => c.command).filter((c) => c !== 'drive_status')).toEqual([
      'drive_choose_root',
      'drive_logout',
    ]);
    expect(await page.evaluate(() => ({ ...localStorage }))).toEqual({
      'darskDrive.baseUrl': 'https://s.example',
      'darskDrive.root': '/srv/drive',
    });
    await expectClean(page, problems);
  });

  it('keeps keyboard focus in the login form while the status changes', async () => {
    const { page } = await openDrive({ replies: { drive_status: STOPPED } });
    await page.locator('[data-screen="login"]').waitFor();
    const states = ['syncing', 'idle', 'offline', 'paused'];
    const typeWhileEvents = async (selector, chars) => {
      const field = page.locator(selector);
      await field.focus();
      for (const [i, ch] of [...chars].entries()) {
        await page.keyboard.type(ch);
        await fire(page, 'drive://event', { type: 'stateChanged', state: { state: states[i % states.length] } });
        await fire(page, 'drive://event', activity(i));
      }
      await nextFrame(page); // every re-render the events caused has happened
      expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe(
        selector.match(/name="(\w+)"/)[1],
      );
    };

    await page.locator('input[name="server"]').fill('');
    await typeWhileEvents('input[name="server"]', 'https://s.example');
    expect(await page.locator('input[name="server"]').inputValue()).toBe('https://s.example');

    await page.getByText('Connexion par mot de passe (avancé)').click();
    await typeWhileEvents('input[name="email"]', 'anne@example.org');
    await typeWhileEvents('input[name="password"]', 'p4ss word');
    expect(await page.locator('input[name="email"]').inputValue()).toBe('anne@example.org');
    expect(await page.locator('input[name="password"]').inputValue()).toBe('p4ss word');
    expect(await page.locator('[data-screen="login"]').count()).toBe(1);
  });
});

describe('built files', () => {
  it('the drive page loads one hashed script and one style sheet, and holds no inline script', () => {
    const html = readFileSync(join(DIST, 'drive', 'index.html'), 'utf8');
    expect(html).toMatch(/<html lang="fr">/);
    expect(html).toMatch(/<meta charset="UTF-8"/i);
    expect(html).toMatch(/<title>Velka Drive<\/title>/);
    expect(html).toMatch(/<body id="app"><\/body>/);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toMatch(/type="module"[^>]* src="\/drive\/assets\/[\w-]+-[\w-]{8}\.js"/);
    expect(scripts[0][2]).toBe('');
    const sheets = [...html.matchAll(/<link rel="stylesheet"[^>]* href="([^"]+)"/g)];
    expect(sheets.map((m) => m[1])).toEqual([expect.stringMatching(/^\/drive\/assets\/[\w-]+-[\w-]{8}\.css$/)]);
    expect(html).not.toMatch(/\sstyle=/);
  });

  it('csp-hashes.json holds the hash of the start page\'s one inline script', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
    expect(inline).toHaveLength(1);
    const hash = createHash('sha256').update(inline[0], 'utf8').digest('base64');
    expect(JSON.parse(readFileSync(join(DIST, 'csp-hashes.json'), 'utf8'))).toEqual({
      'index.html': [`'sha256-${hash}'`],
      'drive/index.html': [],
    });
    expect(html).toMatch(/<title>Velka<\/title>/);
    expect(html).toMatch(/<body><\/body>/);
  });

  it('the start page replaces itself with the web application, allowed by its script hash', async () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8');
    const target = JSON.parse(html.match(/location\.replace\(("[^"]*")\)/)[1]);
    const context = await browser.newContext();
    extraContexts.push(context);
    await context.route(
      (url) => !url.href.startsWith(server.origin),
      (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<title>web app</title>' }),
    );
    const start = await context.newPage();
    await start.goto(`${server.origin}/csp-hashes.json`);
    const before = await start.evaluate(() => history.length);
    await start.goto(`${server.origin}/index.html`, { waitUntil: 'commit' });
    await start.waitForURL((url) => url.href.startsWith(target));
    expect(await start.title()).toBe('web app');
    // one entry for the start page's own load, none for leaving it
    expect(await start.evaluate(() => history.length)).toBe(before + 1);
  });
});

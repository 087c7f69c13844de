import { describe, expect, it } from 'vitest';
import { createBridge } from '../src/bridge.js';
import { createDriveApp } from '../src/state.js';
import { OFFLINE_SYNC_HINT, PAUSED_SYNC_HINT, syncBannerText } from '../src/sync_banner.js';
import { fakeShell, memoryStorage, settle } from './fakes.js';

async function startedStatus() {
  const shell = fakeShell({ drive_status: { state: { state: 'idle' }, running: true } });
  const app = createDriveApp({ bridge: createBridge({ __DARSK__: shell }), storage: memoryStorage() });
  app.start();
  await settle();
  const fire = (payload) => shell.fire('drive://event', payload);
  return { app, shell, fire, banner: () => app.store.get().syncBanner };
}

const SYNCING = { type: 'stateChanged', state: { state: 'syncing', activeWs: 'drive' } };
const IDLE = { type: 'stateChanged', state: { state: 'idle' } };
const SYNCED = { type: 'workspaceSynced', wsId: 'drive', summary: {} };

describe('sync banner', () => {
  it('shows each failure with its cause until a cycle succeeds', async () => {
    const t = await startedStatus();
    for (const cause of ['folderMissing', 'folderEmpty', 'otherAccount', 'deletionsHeld']) {
      t.fire(SYNCING);
      t.fire({ type: 'error', wsId: 'drive', message: `texte ${cause}`, cause });
      t.fire(IDLE);
      expect(t.banner().shown).toEqual({ cause, message: `texte ${cause}` });
    }
    // An error of no known cause still shows, with the engine's words.
    t.fire({ type: 'error', wsId: null, message: 'io error: disk full' });
    expect(t.banner().shown).toEqual({ cause: 'other', message: 'io error: disk full' });
    t.fire(SYNCING);
    expect(t.banner().shown.cause).toBe('other');  // kept while the next cycle runs
    t.fire(SYNCED);
    expect(t.banner().shown).toBeNull();
  });

  it('names the items a successful cycle skipped, and forgets them at the next clean one', async () => {
    const t = await startedStatus();
    t.fire(SYNCING);
    t.fire({ type: 'activity', kind: 'synced', relPath: 'a:b.txt', detail: 'skipped: bad name' });
    t.fire({ type: 'activity', kind: 'synced', relPath: null, detail: 'uploaded=1 downloaded=0' });
    t.fire(SYNCED);
    expect(t.banner().shown).toEqual({
      cause: 'skipped',
      items: [{ relPath: 'a:b.txt', reason: 'bad name' }],
    });
    expect(syncBannerText(t.banner().shown)).toBe(
      "1 élément n'a pas été synchronisé. « a:b.txt » : bad name.",
    );
    t.fire(SYNCING);
    t.fire(SYNCED);
    expect(t.banner().shown).toBeNull();
  });

  it('sends the choice for held deletions', async () => {
    const t = await startedStatus();
    t.fire({ type: 'error', wsId: 'drive', message: '6 des 10', cause: 'deletionsHeld' });
    await t.app.resolveHeldDeletions('keep');
    await t.app.resolveHeldDeletions('delete');
    expect(t.shell.argsOf('drive_resolve_held_deletions')).toEqual([
      { choice: 'keep' },
      { choice: 'delete' },
    ]);
  });

  it('says why "Synchroniser maintenant" does nothing while paused, offline or without folder', async () => {
    const t = await startedStatus();
    const cases = [
      [{ type: 'stateChanged', state: { state: 'paused' } }, PAUSED_SYNC_HINT],
      [{ type: 'stateChanged', state: { state: 'offline' } }, OFFLINE_SYNC_HINT],
      [IDLE, ''],
    ];
    for (const [event, hint] of cases) {
      t.fire(event);
      await t.app.syncNow();
      expect(t.banner().hint).toBe(hint);
    }
    t.fire({ type: 'error', message: 'Le dossier X est introuvable.', cause: 'folderMissing' });
    await t.app.syncNow();
    expect(t.banner().hint).toContain('Le dossier X est introuvable.');
    expect(t.shell.commands().filter((c) => c === 'drive_sync_now')).toHaveLength(4);
  });
});

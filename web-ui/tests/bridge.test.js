import { describe, expect, it } from 'vitest';
import {
  createBridge,
  errorText,
  NOT_IN_SHELL_MESSAGE,
  readStored,
  STORAGE_KEYS,
  writeStored,
} from '../src/bridge.js';
import { fakeShell, memoryStorage } from './fakes.js';

describe('shell detection', () => {
  it.each([
    ['no bridge', {}],
    ['bridge without listen', { __DARSK__: { invoke: () => Promise.resolve() } }],
    ['bridge that is not an object', { __DARSK__: 'yes' }],
  ])('%s: not in the shell, every command fails with the desktop-app message', async (_, global) => {
    const bridge = createBridge(global);
    expect(bridge.inShell).toBe(false);
    await expect(bridge.invoke('drive_status')).rejects.toThrow(NOT_IN_SHELL_MESSAGE);
    const unlisten = await bridge.listen('drive://event', () => {});
    expect(typeof unlisten).toBe('function');
  });

  it('is decided once: a bridge installed later is not used', async () => {
    const global = {};
    const bridge = createBridge(global);
    const shell = fakeShell();
    global.__DARSK__ = shell;
    await expect(bridge.invoke('drive_status')).rejects.toThrow(NOT_IN_SHELL_MESSAGE);
    expect(shell.calls).toEqual([]);
  });
});

describe('command wrapper', () => {
  it('sends a JSON object of arguments without the undefined keys', async () => {
    const shell = fakeShell({ drive_start: 'started' });
    const bridge = createBridge({ __DARSK__: shell });
    await expect(bridge.invoke('drive_start', { baseUrl: 'https://x', root: undefined })).resolves.toBe(
      'started',
    );
    await bridge.invoke('drive_choose_root', { path: null });
    await bridge.invoke('drive_status');
    expect(shell.calls).toEqual([
      ['drive_start', { baseUrl: 'https://x' }],
      ['drive_choose_root', { path: null }],
      ['drive_status', {}],
    ]);
  });

  it('passes rejections through and turns a throwing bridge into a rejection', async () => {
    const shell = fakeShell({ drive_pause: { reject: 'engine not running' } });
    const bridge = createBridge({ __DARSK__: shell });
    await expect(bridge.invoke('drive_pause')).rejects.toBe('engine not running');
    shell.invoke = () => {
      throw new Error('ipc gone');
    };
    await expect(bridge.invoke('drive_pause')).rejects.toThrow('ipc gone');
  });

  it.each([
    [new Error('boom'), 'boom'],
    ['Command drive_x not allowed by ACL', 'Command drive_x not allowed by ACL'],
    [{ message: 'from elsewhere' }, 'from elsewhere'],
    [42, '42'],
    [undefined, 'undefined'],
  ])('error text of %j', (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe('storage helpers', () => {
  const throwing = {
    getItem() {
      throw new Error('denied');
    },
    setItem() {
      throw new Error('quota');
    },
    removeItem() {
      throw new Error('denied');
    },
  };

  it('reads a missing key, a failing storage and no storage as the empty text', () => {
    expect(readStored(STORAGE_KEYS.baseUrl, memoryStorage())).toBe('');
    expect(readStored(STORAGE_KEYS.baseUrl, throwing)).toBe('');
    expect(readStored(STORAGE_KEYS.baseUrl, null)).toBe('');
    expect(readStored(STORAGE_KEYS.root, memoryStorage({ 'darskDrive.root': '/d' }))).toBe('/d');
  });

  it('removes the key on an empty write and ignores failing writes', () => {
    const storage = memoryStorage();
    writeStored(STORAGE_KEYS.baseUrl, 'https://x', storage);
    expect(storage.map.get('darskDrive.baseUrl')).toBe('https://x');
    writeStored(STORAGE_KEYS.baseUrl, '', storage);
    expect(storage.map.has('darskDrive.baseUrl')).toBe(false);
    expect(() => writeStored(STORAGE_KEYS.baseUrl, 'x', throwing)).not.toThrow();
    expect(() => writeStored(STORAGE_KEYS.baseUrl, '', throwing)).not.toThrow();
  });
});

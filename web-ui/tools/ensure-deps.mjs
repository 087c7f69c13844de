#!/usr/bin/env node
// Installs the web UI's npm packages exactly as the lockfile gives them (`npm ci`), but only when
// node_modules was not installed from this very lockfile: install-deps and every build call it.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const lock = join(root, 'package-lock.json');
const stamp = join(root, 'node_modules', '.darsk-lock.sha256');

const digest = createHash('sha256').update(readFileSync(lock)).digest('hex');
if (existsSync(stamp) && readFileSync(stamp, 'utf8').trim() === digest) process.exit(0);

const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const run = spawnSync(npm, ['ci', '--no-audit', '--no-fund', '--loglevel=error'], {
  cwd: root,
  stdio: 'inherit',
});
if (run.status !== 0) {
  console.error(`web-ui: npm ci failed (${run.error?.message ?? `exit ${run.status}`})`);
  process.exit(1);
}
writeFileSync(stamp, `${digest}\n`);

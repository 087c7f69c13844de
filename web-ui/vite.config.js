// Web build: the main window's start page (/index.html) and the drive window's application
// (/drive/index.html with content-hashed files under /drive/assets/).
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { defineConfig } from 'vite';
import { webAppUrl } from './build-settings.js';

const here = import.meta.dirname;
const START_SCRIPT_SLOT = '<!--darsk:start-script-->';
const INLINE_SCRIPT = /<script\b(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi;

// The start page's one inline script: replace() leaves no history entry behind. The address is
// written as a JSON string with "<" escaped, so no setting can end the script element early.
function startScript(url) {
  return `location.replace(${JSON.stringify(url).replace(/</g, '\\u003c')});`;
}

function inlineScripts(html) {
  return [...html.matchAll(INLINE_SCRIPT)].map((m) => m[1]);
}

function cspSource(script) {
  return `'sha256-${createHash('sha256').update(script, 'utf8').digest('base64')}'`;
}

// Fills the start page's script slot, refuses an inline script anywhere in the drive page, and
// writes csp-hashes.json: per page, the script-src sources its inline scripts need.
function pagesPlugin(url) {
  return {
    name: 'darsk-pages',
    transformIndexHtml: {
      order: 'pre',
      handler(html, ctx) {
        if (!html.includes(START_SCRIPT_SLOT)) return html;
        if (!ctx.filename.endsWith('/index.html') || ctx.filename.includes('/drive/')) {
          throw new Error(`start-script slot outside the start page: ${ctx.filename}`);
        }
        return html.replace(START_SCRIPT_SLOT, `<script>${startScript(url)}</script>`);
      },
    },
    writeBundle(options, bundle) {
      const hashes = {};
      for (const [name, asset] of Object.entries(bundle)) {
        if (!name.endsWith('.html')) continue;
        const scripts = inlineScripts(String(asset.source));
        if (name.startsWith('drive/') && scripts.length > 0) {
          throw new Error(`${name} must not hold an inline script`);
        }
        hashes[name] = scripts.map(cspSource);
      }
      writeFileSync(join(options.dir, 'csp-hashes.json'), `${JSON.stringify(hashes, null, 2)}\n`);
    },
  };
}

export default defineConfig(() => {
  const url = webAppUrl();
  return {
    root: here,
    base: '/',
    define: { __DARSK_WEB_APP_URL__: JSON.stringify(url) },
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    plugins: [pagesPlugin(url)],
    build: {
      outDir: resolve(here, 'dist'),
      emptyOutDir: true,
      assetsDir: 'drive/assets',
      // Everything is served from the program's own assets; nothing is inlined as data: URLs.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      rolldownOptions: {
        input: {
          start: resolve(here, 'index.html'),
          drive: resolve(here, 'drive/index.html'),
        },
      },
    },
    test: {
      include: ['tests/**/*.test.js'],
      environment: 'node',
    },
  };
});

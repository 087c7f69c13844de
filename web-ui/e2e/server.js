// Serves a built web UI on 127.0.0.1 the way the shell will: the drive page under a strict
// Content-Security-Policy (no inline script), the start page with only its hashed inline script.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

const DRIVE_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; " +
  "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

export async function serveDist(dist) {
  const hashes = JSON.parse(await readFile(join(dist, 'csp-hashes.json'), 'utf8'));
  const startCsp = `default-src 'none'; script-src ${hashes['index.html'].join(' ')}; base-uri 'none'`;

  const server = createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    if (pathname === '/favicon.ico') {
      res.writeHead(204).end(); // the shell serves no icon either
      return;
    }
    let rel = normalize(decodeURIComponent(pathname)).replace(/^[/\\]+/, '');
    if (rel === '' || rel.endsWith(sep)) rel = join(rel, 'index.html');
    const file = join(dist, rel);
    if (!file.startsWith(dist + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
      if (rel === 'index.html') headers['content-security-policy'] = startCsp;
      else if (rel.startsWith(`drive${sep}`)) headers['content-security-policy'] = DRIVE_CSP;
      res.writeHead(200, headers).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

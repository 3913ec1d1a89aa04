// Serves ui/ on loopback the way the shell's page server does: exact paths,
// the same fallbacks, and the content-security policy on every HTML page,
// extended with the hashes of the two page scripts.
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

// MC_UI_DIR points the tests at another copy of the pages.
export const UI_DIR = process.env.MC_UI_DIR ? path.resolve(process.env.MC_UI_DIR) + path.sep : fileURLToPath(new URL('../../../ui/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export function scriptHash(file) {
  const digest = createHash('sha256').update(readFileSync(path.join(UI_DIR, file))).digest('base64');
  return `'sha256-${digest}'`;
}

// What the shell's page server sends: the policy, the two script hashes in a
// "script-src" made from "default-src", and a fresh nonce per response for
// the shell's own injected scripts and styles.
export function policyHeader(nonce = randomBytes(16).toString('base64')) {
  return (
    `default-src 'self'; style-src 'self' 'nonce-${nonce}'; font-src 'self'; img-src 'self'; ` +
    `script-src 'self' ${scriptHash('app.js')} ${scriptHash('indicator.js')} 'nonce-${nonce}'`
  );
}

function loadAssets() {
  const assets = new Map();
  for (const name of readdirSync(UI_DIR)) {
    const ext = path.extname(name);
    if (TYPES[ext]) assets.set(`/${name}`, readFileSync(path.join(UI_DIR, name)));
  }
  return assets;
}

function lookup(assets, p) {
  const candidates = p === '/' || p === '' ? ['/index.html'] : [p, `${p}.html`, `${p}/index.html`, '/index.html'];
  for (const c of candidates) if (assets.has(c)) return c;
  return '/index.html';
}

// Starts the server on an ephemeral port of 127.0.0.1.
// `extra` maps further paths to {type, body} for test-only pages.
export async function startServer(extra = {}) {
  const assets = loadAssets();
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let type;
    let body;
    if (extra[url.pathname]) {
      ({ type, body } = extra[url.pathname]);
    } else {
      const found = lookup(assets, url.pathname);
      type = TYPES[path.extname(found)] || 'text/plain';
      body = assets.get(found);
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policyHeader();
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The content-security policy really holds for the pages, and the pages live
// within it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, FakeBridge, snapshot, session, until } from '../lib/harness.js';
import { UI_DIR, scriptHash, policyHeader } from '../lib/server.js';

// A second origin on loopback that stands for "the network": it counts every
// request that reaches it.
let remote;
let hits = [];
let suite;

const PROBE = (remoteOrigin) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="${remoteOrigin}/remote.css">
<style>body { background: rgb(255, 0, 0); }</style>
</head><body>
<p id="styled" style="color: rgb(255, 0, 0)">x</p>
<img id="remote" src="${remoteOrigin}/pixel.png">
<script>window.inlineRan = true;</script>
<script src="app.js"></script>
</body></html>`;

before(async () => {
  remote = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end();
  });
  await new Promise((r) => remote.listen(0, '127.0.0.1', r));
  const remoteOrigin = `http://127.0.0.1:${remote.address().port}`;
  suite = await startSuite({ '/probe.html': { type: 'text/html; charset=utf-8', body: PROBE(remoteOrigin) } });
  suite.remoteOrigin = remoteOrigin;
});
after(async () => {
  await suite?.close();
  await new Promise((r) => remote?.close(r));
});

const violations = (messages) => messages.filter((m) => /Content Security Policy/.test(m.text));

describe('policy', () => {
  test('the pages are served with the policy and load without a single violation', async () => {
    for (const file of ['index.html', 'indicator.html']) {
      const res = await fetch(`${suite.server.origin}/${file}`);
      const header = res.headers.get('content-security-policy');
      const nonce = /'nonce-([^']+)'/.exec(header)[1];
      assert.equal(header, policyHeader(nonce));
      assert.ok(header.includes(`script-src 'self' ${scriptHash('app.js')} ${scriptHash('indicator.js')} 'nonce-`), header);
      const p = await openPage(suite, file, {
        bridge: new FakeBridge({ state: snapshot({ session: session(), inbox: [{ id: '1', kind: 'request', title: 't' }] }) }),
      });
      try {
        await p.page.evaluate(() => document.fonts.ready);
        assert.deepEqual(violations(p.console), [], file);
        assert.deepEqual(p.errors, [], file);
      } finally {
        await p.close();
      }
    }
  });

  test('an inline script and a remote image added to the main page are blocked and reported', async () => {
    hits = [];
    const p = await openPage(suite, 'index.html');
    try {
      await p.page.evaluate((origin) => {
        const s = document.createElement('script');
        s.textContent = 'window.injectedRan = true;';
        document.body.append(s);
        const img = document.createElement('img');
        img.src = `${origin}/injected.png`;
        document.body.append(img);
      }, suite.remoteOrigin);
      const found = await until(() => violations(p.console).length >= 2 && violations(p.console), 5000, 'two violations');
      assert.ok(found.some((m) => /inline script/i.test(m.text)), JSON.stringify(found));
      assert.ok(found.some((m) => /Loading the image/i.test(m.text) && m.text.includes('/injected.png')), JSON.stringify(found));
      assert.equal(await p.page.evaluate(() => window.injectedRan), undefined);
      assert.deepEqual(hits, []);
    } finally {
      await p.close();
    }
  });

  test('a page with inline script and style and remote resources gets none of them', async () => {
    hits = [];
    const context = await suite.browser.newContext();
    const page = await context.newPage();
    const messages = [];
    page.on('console', (m) => messages.push({ text: m.text() }));
    try {
      await page.goto(`${suite.server.origin}/probe.html`);
      await page.waitForLoadState('load');
      const state = await page.evaluate(() => ({
        inlineRan: window.inlineRan === true,
        bodyBg: getComputedStyle(document.body).backgroundColor,
        pColour: getComputedStyle(document.getElementById('styled')).color,
        imgLoaded: document.getElementById('remote').complete && document.getElementById('remote').naturalWidth > 0,
      }));
      assert.deepEqual(state, { inlineRan: false, bodyBg: 'rgba(0, 0, 0, 0)', pColour: 'rgb(0, 0, 0)', imgLoaded: false });
      assert.deepEqual(hits, [], 'nothing reached the other origin');
      const texts = violations(messages).map((m) => m.text).join('\n');
      for (const what of [/inline script/i, /Loading the image/i, /stylesheet/i, /inline style/i]) assert.match(texts, what);
    } finally {
      await context.close();
    }
  });

  test('the pages carry no inline script or style, and the scripts set neither markup nor style', () => {
    for (const file of ['index.html', 'indicator.html']) {
      const html = readFileSync(path.join(UI_DIR, file), 'utf8');
      assert.doesNotMatch(html, /<style/i, file);
      assert.doesNotMatch(html, /\sstyle\s*=/i, file);
      assert.doesNotMatch(html, /\son[a-z]+\s*=/i, file);
      const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
      assert.equal(scripts.length, 1, file);
      assert.match(scripts[0][1], /src="(app|indicator)\.js"/, file);
      assert.equal(scripts[0][2].trim(), '', file);
      assert.match(html, /<script src="[a-z]+\.js"><\/script>\s*<\/body>/, `${file}: the script is the last element of the body`);
    }
    for (const file of ['app.js', 'indicator.js']) {
      const js = readFileSync(path.join(UI_DIR, file), 'utf8');
      assert.doesNotMatch(js, /\.style\b|innerHTML|outerHTML|insertAdjacentHTML|document\.write|setAttribute\(\s*['"]style/, file);
    }
  });
});

// Long service texts: every slot filled with long unbroken texts, in light and
// dark. The page never scrolls sideways, texts wrap inside their boxes (or are
// cut with an ellipsis where the design cuts), and no button is pushed out or
// covered.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startSuite, openPage, FakeBridge, FakeService, snapshot, session, screenshot, MAIN_SIZE, INDICATOR_SIZE } from '../lib/harness.js';

let suite;
let tmp;
before(async () => {
  suite = await startSuite();
  tmp = mkdtempSync(path.join(tmpdir(), 'mc-long-'));
});
after(async () => {
  await suite?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const URL_TEXT = `https://files.northwind.example/shared/finance/${'invoices-2026-march-'.repeat(12)}final.pdf`;
const WORD = 'W'.repeat(160);
const long = (tag) => `${tag}${WORD}`;

const STATE = snapshot({
  org: long('org'),
  session: session({ reason: URL_TEXT }),
  inbox: [
    { id: 'r1', kind: 'request', status: 'open', title: long('request'), body: URL_TEXT },
    { id: 'n1', kind: 'notify', status: 'open', title: long('notice'), body: `${WORD}\n${URL_TEXT}` },
    { id: 'd1', kind: 'discover', status: 'open', title: long('discover'), body: WORD, days: 123456789012345 },
    { id: 'd2', kind: 'discover', status: 'started', title: long('learn'), body: WORD, until: 1e12 },
    { id: 't1', kind: 'notify', status: 'open', title: long('tour'), body: WORD, tour: { step: 1e15, of: 1e15 } },
  ],
  automations: [
    { name: long('auto'), description: URL_TEXT, schedule: WORD },
    { name: URL_TEXT, description: '', schedule: '' },
  ],
});

const SERVICE = () =>
  new FakeService({
    threads: [
      { id: 'c1', title: long('thread'), persona: WORD, last: URL_TEXT, last_from: 'marrowick' },
      { id: 'c2', title: URL_TEXT, persona: 'Mara', last: WORD, last_from: 'client' },
    ],
    conversations: {
      c1: {
        thread: { title: long('title') },
        messages: [
          { from: 'client', name: WORD, at: 1e9, body: URL_TEXT, file: { name: `${WORD}.pdf` } },
          { from: 'marrowick', name: long('name'), at: 1e9, body: `${WORD}\n${WORD}` },
        ],
        typing: WORD,
      },
    },
    tasks: [
      { id: 'k1', title: long('task'), description: URL_TEXT, steps: [1, 2], status: 'open' },
      { id: 'k2', title: WORD, description: WORD, steps: [], status: 'started', device: { name: long('device') } },
      { id: 'k3', title: URL_TEXT, description: '', steps: [1], status: 'open' },
    ],
  });

// Everything in the page that breaks the layout, as readable lines: sideways
// scrolling, text or boxes that leave their container, buttons outside their
// box or under something else.
async function layoutFaults(page, boxes = {}) {
  return page.evaluate((boxes) => {
    const faults = [];
    const root = document.documentElement;
    const width = root.clientWidth;
    if (root.scrollWidth > width) faults.push(`page is ${root.scrollWidth} px wide in ${width}`);
    if (document.body.scrollWidth > width) faults.push(`body is ${document.body.scrollWidth} px wide`);
    const name = (e) => (e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${e.className}`) + ` "${e.textContent.slice(0, 24)}"`;
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    const cut = (e) => {
      for (let a = e; a && a !== document.body; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX !== 'visible' && cs.textOverflow === 'ellipsis') return a;
      }
      return null;
    };

    // Text runs stay inside the nearest block box they belong to (or the box
    // that cuts them) and inside the window.
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const host = n.parentElement;
      if (!n.textContent.trim() || !shown(host)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const clip = cut(host);
      let box = host;
      while (getComputedStyle(box).display.startsWith('inline') && box.parentElement) box = box.parentElement;
      const limit = (clip || box).getBoundingClientRect();
      for (const r of range.getClientRects()) {
        if (clip) continue;
        if (r.right > limit.right + 1 || r.left < limit.left - 1) {
          faults.push(`text of ${name(host)} runs from ${Math.round(r.left)} to ${Math.round(r.right)}, its box ${Math.round(limit.left)}..${Math.round(limit.right)}`);
          break;
        }
      }
      if (clip && clip.getBoundingClientRect().right > width + 1) faults.push(`${name(clip)} reaches past the window`);
    }

    // Every visible element box inside the window.
    for (const e of document.body.querySelectorAll('*')) {
      if (!shown(e)) continue;
      const r = e.getBoundingClientRect();
      if (r.right > width + 1) faults.push(`${name(e)} ends at ${Math.round(r.right)} of ${width}`);
    }

    // Buttons: fully inside their row or card and the window, not overlapped by
    // their neighbours, and what a click at their centre reaches.
    for (const b of document.querySelectorAll('button, .btn')) {
      if (!shown(b)) continue;
      const r = b.getBoundingClientRect();
      const holder = b.closest('.auto, .row, .msg, #session, .p, form, .tabs') || document.body;
      const h = holder.getBoundingClientRect();
      if (r.left < h.left - 1 || r.right > h.right + 1) faults.push(`button ${name(b)} leaves its box: ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(h.left)}..${Math.round(h.right)}`);
      for (const sib of b.parentElement.children) {
        if (sib === b || !shown(sib) || sib.contains(b)) continue;
        const s = sib.getBoundingClientRect();
        const overlap = Math.min(r.right, s.right) - Math.max(r.left, s.left) > 1 && Math.min(r.bottom, s.bottom) - Math.max(r.top, s.top) > 1;
        if (overlap) faults.push(`button ${name(b)} overlaps ${name(sib)}`);
      }
      b.scrollIntoView({ block: 'center' });
      const c = b.getBoundingClientRect();
      const at = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2);
      if (!at || !(b === at || b.contains(at))) faults.push(`a click on ${name(b)} reaches ${at ? name(at) : 'nothing'}`);
    }

    for (const [sel, boxSel] of Object.entries(boxes)) {
      const e = document.querySelector(sel);
      const r = e.getBoundingClientRect();
      const box = document.querySelector(boxSel).getBoundingClientRect();
      if (r.left < box.left || r.right > box.right || r.top < box.top || r.bottom > box.bottom) {
        faults.push(`${sel} at ${Math.round(r.left)}..${Math.round(r.right)} is outside ${boxSel} ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    window.scrollTo(0, 0);
    return faults;
  }, boxes);
}

for (const scheme of ['light', 'dark']) {
  describe(`long texts, ${scheme}`, () => {
    test('home: session, inbox, tasks and automations', async () => {
      const bridge = new FakeBridge({ state: STATE, service: SERVICE() });
      bridge.on('chat_api', ({ path: where, body }) => {
        if (where === '/api/device/tasks/k3/start') throw `${WORD} ${URL_TEXT}`;
        return bridge.service.route(where, body ?? null);
      });
      const p = await openPage(suite, 'index.html', { bridge, colorScheme: scheme });
      try {
        await p.page.locator('#taskList .auto').first().waitFor();
        await p.page.locator('#taskList .auto').nth(2).locator('button').click();
        await p.page.locator('#taskList .err').waitFor();
        await p.page.click('#share summary');
        await p.page.evaluate(([w, u]) => {
          document.getElementById('shareMsg').textContent = u;
          document.getElementById('pairErr').textContent = w;
        }, [WORD, URL_TEXT]);
        const stop = await p.page.locator('#stop').boundingBox();
        assert.ok(stop.x + stop.width <= MAIN_SIZE.width, `Stop ends at ${stop.x + stop.width}`);
        assert.deepEqual(await layoutFaults(p.page, { '#stop': '#session' }), []);
        await screenshot(p.page, `long-home-${scheme}`, { fullPage: true });

        // A request session: Done stays in the box too.
        await p.emit('state', { ...STATE, session: session({ kind: 'request', reason: URL_TEXT }) });
        assert.deepEqual(await layoutFaults(p.page, { '#stop': '#session' }), []);
      } finally {
        await p.close();
      }
    });

    test('Messages: list, conversation and compose', async () => {
      const file = path.join(tmp, `${'x'.repeat(120)}.txt`);
      writeFileSync(file, 'x');
      const bridge = new FakeBridge({ state: STATE, service: SERVICE() });
      const p = await openPage(suite, 'index.html', { bridge, colorScheme: scheme });
      try {
        await p.page.click('[data-tab="chat"]');
        await p.page.locator('#threads .thr').first().waitFor();
        await p.page.click('#newChat');
        await p.page.setInputFiles('#chatFile', file);
        assert.deepEqual(await layoutFaults(p.page), [], 'list while composing');
        await screenshot(p.page, `long-messages-list-${scheme}`, { fullPage: true });

        await p.page.locator('#threads .thr').first().click();
        await p.page.locator('#chatThread').waitFor();
        await p.page.setInputFiles('#chatFile', file);
        await p.page.evaluate((u) => (document.getElementById('chatErr').textContent = u), URL_TEXT);
        assert.deepEqual(await layoutFaults(p.page), [], 'conversation');
        await screenshot(p.page, `long-messages-thread-${scheme}`, { fullPage: true });

        // An error that is one long word in place of the list.
        bridge.service.failures.set('/api/device/chat', WORD);
        await p.page.click('#chatBack');
        await p.page.locator('#threads .err').waitFor();
        assert.deepEqual(await layoutFaults(p.page), [], 'list error');
      } finally {
        await p.close();
      }
    });

    test('indicator: the lines are cut, Stop stays in the pill', async () => {
      for (const s of [session({ reason: URL_TEXT }), session({ reason: WORD, mode: 'observe' }), session({ kind: 'request' })]) {
        const p = await openPage(suite, 'indicator.html', { bridge: new FakeBridge({ state: snapshot({ session: s }) }), colorScheme: scheme });
        try {
          await p.page.waitForFunction(() => document.getElementById('r').textContent !== '');
          assert.deepEqual(await layoutFaults(p.page, { '#stop': '.p' }), [], JSON.stringify(s));
          const stop = await p.page.locator('#stop').boundingBox();
          assert.ok(stop.x + stop.width <= INDICATOR_SIZE.width - 4, `Stop ends at ${stop.x + stop.width}`);
        } finally {
          await p.close();
        }
      }
    });
  });
}

// Main window: the Messages tab, a small chat client over `chat_api`.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startSuite, openPage, FakeBridge, FakeService, snapshot, until, text, visible } from '../lib/harness.js';

let suite;
let tmp;
before(async () => {
  suite = await startSuite();
  tmp = mkdtempSync(path.join(tmpdir(), 'mc-pages-'));
});
after(async () => {
  await suite?.close();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

const AT = Date.UTC(2026, 4, 2, 9, 30) / 1000;

function service() {
  return new FakeService({
    threads: [
      { id: 't1', title: 'Invoices', persona: 'Mara', last: 'Sure, send it over', last_from: 'marrowick' },
      { id: 't2', title: 'Holiday plan', persona: 'Mara', last: 'Thanks!', last_from: 'client' },
    ],
    conversations: {
      t1: {
        thread: { title: 'Invoices' },
        messages: [
          { from: 'client', name: 'Sam', at: AT, body: 'Can you file\nthese?', file: { name: 'march.pdf' } },
          { from: 'marrowick', name: 'Mara', at: AT + 60, body: 'Sure, send it over' },
        ],
        typing: 'Mara',
      },
      t2: { thread: { title: 'Holiday plan' }, messages: [], typing: '' },
      new1: { thread: { title: 'Fresh' }, messages: [{ from: 'client', name: 'Sam', at: AT, body: 'hello' }] },
    },
  });
}

async function open(svc = service()) {
  const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: snapshot(), service: svc }) });
  p.state = async () =>
    p.page.evaluate(() => ({
      list: !document.getElementById('chatList').hidden,
      thread: !document.getElementById('chatThread').hidden,
      form: !document.getElementById('chatForm').hidden,
      title: !document.getElementById('chatNewTitle').hidden,
    }));
  p.chatCalls = () => p.bridge.callsOf('chat_api').filter((c) => c.args.path !== '/api/device/tasks');
  return p;
}

const LIST = { list: true, thread: false, form: false, title: false };
const COMPOSING = { list: true, thread: false, form: true, title: true };
const THREAD = { list: false, thread: true, form: true, title: false };

// Holds every message send until the test calls `held.release()`; the answer
// names `thread`.
function holdSends(p, svc, thread) {
  const held = {};
  p.bridge.on('chat_api', ({ path: where, body }) => {
    if (where === '/api/device/chat' && body) return new Promise((r) => (held.release = () => r({ thread })));
    return svc.route(where, body ?? null);
  });
  return held;
}

async function typeAtEnd(page, selector, more) {
  await page.focus(selector);
  await page.keyboard.press('End');
  await page.keyboard.type(more);
}

async function openList(p) {
  await p.page.click('[data-tab="chat"]');
  await p.page.locator('#threads .thr').first().waitFor();
}

async function openThread(p, index) {
  await p.page.locator('#threads .thr').nth(index).click();
  await p.page.locator('#chatThread').waitFor();
}

describe('tabs', () => {
  test('choosing a tab marks its button and shows only its pane', async () => {
    const p = await open();
    try {
      const tabs = () =>
        p.page.evaluate(() => ({
          on: [...document.querySelectorAll('[data-tab].on')].map((b) => b.dataset.tab),
          shown: [...document.querySelectorAll('[data-pane]')].filter((x) => !x.hidden).map((x) => x.dataset.pane),
        }));
      assert.deepEqual(await tabs(), { on: ['home'], shown: ['home'] });
      await p.page.click('[data-tab="chat"]');
      assert.deepEqual(await tabs(), { on: ['chat'], shown: ['chat'] });
      await p.page.click('[data-tab="home"]');
      assert.deepEqual(await tabs(), { on: ['home'], shown: ['home'] });
    } finally {
      await p.close();
    }
  });

  test('badge: three service messages on Home give 3, Messages hides it, the next one gives 1', async () => {
    const p = await open();
    try {
      assert.equal(await visible(p.page, '#chatCount'), false);
      for (let i = 0; i < 3; i++) await p.emit('chat', { thread: 't1', from: 'marrowick', body: 'hi' });
      await p.emit('chat', { thread: 't1', from: 'client', body: 'mine' });
      assert.equal(await visible(p.page, '#chatCount'), true);
      assert.equal(await p.page.textContent('#chatCount'), '3');
      await p.page.click('[data-tab="chat"]');
      assert.equal(await visible(p.page, '#chatCount'), false);
      await p.page.click('[data-tab="home"]');
      await p.emit('chat', { thread: 't2', from: 'marrowick' });
      assert.equal(await p.page.textContent('#chatCount'), '1');
      assert.equal(await visible(p.page, '#chatCount'), true);
    } finally {
      await p.close();
    }
  });
});

describe('conversation list', () => {
  test('one button per thread, persona only for service messages; a click opens it', async () => {
    const p = await open();
    try {
      await openList(p);
      assert.deepEqual(await p.state(), LIST);
      assert.deepEqual(await p.page.locator('#threads .thr b').allTextContents(), ['Invoices', 'Holiday plan']);
      assert.deepEqual(await p.page.locator('#threads .thr .small').allTextContents(), ['Mara: Sure, send it over', 'Thanks!']);
      await openThread(p, 1);
      assert.deepEqual(await p.state(), THREAD);
      assert.equal(await p.page.textContent('#chatTitle'), 'Holiday plan');
      assert.equal(p.chatCalls().at(-1).args.path, '/api/device/chat/t2');
    } finally {
      await p.close();
    }
  });

  test('empty list and failed list', async () => {
    const svc = service();
    svc.threads = [];
    const p = await open(svc);
    try {
      await p.page.click('[data-tab="chat"]');
      await p.page.locator('#threads p').waitFor();
      assert.equal(await text(p.page, '#threads'), 'No conversations yet. Ask us anything.');
      svc.failures.set('/api/device/chat', 'Not connected');
      await p.page.click('[data-tab="chat"]');
      await p.page.waitForFunction(() => document.getElementById('threads').textContent === 'Not connected');
      svc.failures.clear();
      p.bridge.on('chat_api', () => ({ error: 'Service says no' }));
      await p.page.click('[data-tab="chat"]');
      await p.page.waitForFunction(() => document.getElementById('threads').textContent === 'Service says no');
    } finally {
      await p.close();
    }
  });
});

describe('conversation', () => {
  test('bubbles, file line, typing line, scrolled to the end', async () => {
    const svc = service();
    svc.conversations.t1.messages.push(
      ...Array.from({ length: 20 }, (_, i) => ({ from: 'marrowick', name: 'Mara', at: AT, body: `filler ${i}` })),
    );
    const p = await open(svc);
    try {
      await openList(p);
      await openThread(p, 0);
      const bubbles = p.page.locator('#chatMsgs .b');
      assert.equal(await bubbles.count(), 22);
      assert.deepEqual(
        await bubbles.evaluateAll((bs) => bs.slice(0, 2).map((b) => b.classList.contains('mine'))),
        [true, false],
      );
      const first = await bubbles.first().locator('.small').allTextContents();
      const when = new Date(AT * 1000).toLocaleString('en-GB', { dateStyle: 'short', timeStyle: 'short', timeZone: 'UTC' });
      assert.deepEqual(first, [`Sam · ${when}`, '📎 march.pdf']);
      assert.match(await bubbles.first().innerText(), /Can you file\nthese\?/);
      assert.equal(await text(p.page, '#chatTyping'), 'Mara is typing…');
      const scroll = await p.page.$eval('#chatMsgs', (b) => [b.scrollTop + b.clientHeight, b.scrollHeight, b.clientHeight]);
      assert.ok(scroll[2] <= 300, 'message box at most 300 high');
      assert.ok(scroll[1] - scroll[0] <= 1, `scrolled to the end: ${scroll}`);

      await p.page.click('#chatBack');
      await p.page.locator('#chatList').waitFor();
      assert.deepEqual(await p.state(), LIST);
      await openThread(p, 1);
      assert.equal(await visible(p.page, '#chatTyping'), false);
      assert.equal(await p.page.textContent('#chatTyping'), '');
    } finally {
      await p.close();
    }
  });

  test('a conversation that cannot be read sends the user back to the list', async () => {
    const svc = service();
    svc.failures.set('/api/device/chat/t2', 'Something went wrong');
    const p = await open(svc);
    try {
      await openList(p);
      await p.page.locator('#threads .thr').nth(1).click();
      await until(() => p.chatCalls().length === 3, 5000, 'list again');
      assert.deepEqual(p.chatCalls().map((c) => c.args.path), ['/api/device/chat', '/api/device/chat/t2', '/api/device/chat']);
      assert.deepEqual(await p.state(), LIST);
    } finally {
      await p.close();
    }
  });

  test('rename: the dialog is pre-filled; an answer renames and reloads, Cancel or empty does nothing', async () => {
    const p = await open();
    try {
      await openList(p);
      await openThread(p, 0);
      const answers = [null, '', 'Invoices 2026'];
      const dialogs = [];
      p.page.on('dialog', (d) => {
        dialogs.push([d.type(), d.message(), d.defaultValue()]);
        const a = answers.shift();
        return a === null ? d.dismiss() : d.accept(a);
      });
      await p.page.click('#chatTitle');
      await p.page.click('#chatTitle');
      await p.page.waitForTimeout(200);
      assert.equal(p.bridge.calls.filter((c) => /rename/.test(c.args?.path)).length, 0);
      await p.page.click('#chatTitle');
      await p.page.waitForFunction(() => document.getElementById('chatTitle').textContent === 'Invoices 2026');
      const rename = p.chatCalls().find((c) => c.args.path === '/api/device/chat/t1/rename');
      assert.deepEqual(rename.args.body, { title: 'Invoices 2026' });
      assert.deepEqual(dialogs[0], ['prompt', 'Name this conversation', 'Invoices']);
      assert.equal(p.chatCalls().at(-1).args.path, '/api/device/chat/t1');
    } finally {
      await p.close();
    }
  });

  test('rename reloads the conversation also when the rename fails', async () => {
    const svc = service();
    svc.failures.set('/api/device/chat/t1/rename', 'bad path');
    const p = await open(svc);
    try {
      await openList(p);
      await openThread(p, 0);
      p.page.on('dialog', (d) => d.accept('New name'));
      const before = p.chatCalls().length;
      await p.page.click('#chatTitle');
      await until(() => p.chatCalls().length === before + 2, 5000, 'rename and reload');
      assert.equal(p.chatCalls().at(-1).args.path, '/api/device/chat/t1');
      assert.deepEqual(await p.state(), THREAD);
    } finally {
      await p.close();
    }
  });
});

describe('compose and send', () => {
  test('new conversation: title field shown, focus in the body, send with title then show the new thread', async () => {
    const p = await open();
    try {
      await openList(p);
      await p.page.click('#newChat');
      assert.deepEqual(await p.state(), COMPOSING);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'chatBody');
      await p.page.fill('#chatNewTitle', 'Fresh');
      await p.page.fill('#chatBody', '');
      await p.page.click('#chatForm button');
      await p.page.waitForFunction(() => document.getElementById('chatTitle').textContent === 'Fresh');
      const post = p.chatCalls().find((c) => c.args.path === '/api/device/chat' && c.args.body);
      assert.deepEqual(post.args.body, { title: 'Fresh', body: '' }, 'an empty message is not refused; no file key');
      assert.deepEqual(await p.state(), THREAD);
      assert.equal(await p.page.inputValue('#chatNewTitle'), '');
    } finally {
      await p.close();
    }
  });

  test('choosing a conversation while composing opens it and the next Send replies in it', async () => {
    const p = await open();
    try {
      await openList(p);
      await p.page.click('#newChat');
      await p.page.fill('#chatNewTitle', 'Never sent');
      await openThread(p, 1);
      assert.deepEqual(await p.state(), THREAD);
      await p.page.fill('#chatBody', 'Reply here');
      await p.page.press('#chatBody', 'Enter');
      const post = await until(() => p.chatCalls().find((c) => c.args.body && c.args.path === '/api/device/chat'), 5000, 'send');
      assert.deepEqual(post.args.body, { thread: 't2', body: 'Reply here' });
    } finally {
      await p.close();
    }
  });

  test('Enter sends, Shift+Enter adds a line break', async () => {
    const p = await open();
    try {
      await openList(p);
      await openThread(p, 0);
      await p.page.click('#chatBody');
      await p.page.keyboard.type('one');
      await p.page.keyboard.press('Shift+Enter');
      await p.page.keyboard.type('two');
      assert.equal(await p.page.inputValue('#chatBody'), 'one\ntwo');
      await p.page.keyboard.press('Enter');
      const post = await until(() => p.chatCalls().find((c) => c.args.body), 5000, 'send');
      assert.deepEqual(post.args.body, { thread: 't1', body: 'one\ntwo' });
      await p.page.waitForFunction(() => document.getElementById('chatBody').value === '');
    } finally {
      await p.close();
    }
  });

  test('a failed send shows the error and keeps every field', async () => {
    const svc = service();
    const p = await open(svc);
    try {
      await openList(p);
      await p.page.click('#newChat');
      await p.page.fill('#chatNewTitle', 'Subject');
      await p.page.fill('#chatBody', 'Body text');
      const file = path.join(tmp, 'note.txt');
      writeFileSync(file, 'hello');
      await p.page.setInputFiles('#chatFile', file);
      assert.equal(await p.page.textContent('#chatFileName'), 'note.txt');
      p.bridge.on('chat_api', ({ path: where, body }) => {
        if (body) throw 'Message too long';
        return svc.route(where, body ?? null);
      });
      await p.page.click('#chatForm button');
      await p.page.waitForFunction(() => document.getElementById('chatErr').textContent === 'Message too long');
      assert.equal(await p.page.inputValue('#chatNewTitle'), 'Subject');
      assert.equal(await p.page.inputValue('#chatBody'), 'Body text');
      assert.equal(await p.page.textContent('#chatFileName'), 'note.txt');
      assert.equal(await p.page.$eval('#chatFile', (f) => f.files.length), 1);
      assert.deepEqual(await p.state(), COMPOSING);
    } finally {
      await p.close();
    }
  });

  test('what is typed or picked while a message travels stays; only what was sent is cleared', async () => {
    const a = path.join(tmp, 'first.txt');
    const b = path.join(tmp, 'second.txt');
    writeFileSync(a, 'one');
    writeFileSync(b, 'two');
    // [what the person does while the send is on its way, body after, file name after]
    const cases = [
      ['nothing', async () => {}, '', ''],
      ['types on', (page) => typeAtEnd(page, '#chatBody', ' and more'), ' and more', ''],
      ['picks another file', async (page) => page.setInputFiles('#chatFile', b), '', 'second.txt'],
      ['rewrites the text', async (page) => page.fill('#chatBody', 'something else'), 'something else', ''],
    ];
    for (const [what, meanwhile, body, fileName] of cases) {
      const svc = service();
      const p = await open(svc);
      try {
        const held = holdSends(p, svc, 't1');
        await openList(p);
        await openThread(p, 0);
        await p.page.fill('#chatBody', 'Sent text');
        await p.page.setInputFiles('#chatFile', a);
        await p.page.press('#chatBody', 'Enter');
        await until(() => held.release, 5000, `send (${what})`);
        await meanwhile(p.page);
        const loads = p.chatCalls().length;
        held.release();
        await until(() => p.chatCalls().length > loads, 5000, `conversation shown again (${what})`);
        await p.page.waitForTimeout(50);
        assert.equal(await p.page.inputValue('#chatBody'), body, what);
        assert.equal(await p.page.textContent('#chatFileName'), fileName, what);
        assert.equal(await p.page.$eval('#chatFile', (f) => f.files.length), fileName ? 1 : 0, what);
      } finally {
        await p.close();
      }
    }
  });

  test('a title typed on while a new conversation is sent stays', async () => {
    const svc = service();
    const p = await open(svc);
    try {
      const held = holdSends(p, svc, 'new1');
      await openList(p);
      await p.page.click('#newChat');
      await p.page.fill('#chatNewTitle', 'Plan');
      await p.page.fill('#chatBody', 'hello');
      await p.page.press('#chatBody', 'Enter');
      await until(() => held.release, 5000, 'send');
      await typeAtEnd(p.page, '#chatNewTitle', 's');
      held.release();
      await p.page.waitForFunction(() => document.getElementById('chatTitle').textContent === 'Fresh');
      assert.equal(await p.page.inputValue('#chatNewTitle'), 's');
      assert.equal(await p.page.inputValue('#chatBody'), '');
    } finally {
      await p.close();
    }
  });

  test('files: 26,214,400 bytes are sent as base64 with their type; one byte more is refused', async () => {
    const limit = 25 * 1024 * 1024;
    const fits = path.join(tmp, 'fits.bin');
    const big = path.join(tmp, 'too-big.png');
    const bytes = Buffer.alloc(limit);
    for (let i = 0; i < bytes.length; i += 4099) bytes[i] = i & 0xff;
    writeFileSync(fits, bytes);
    writeFileSync(big, Buffer.alloc(limit + 1));
    const p = await open();
    try {
      await openList(p);
      await openThread(p, 0);

      await p.page.setInputFiles('#chatFile', big);
      await p.page.fill('#chatBody', 'big one');
      await p.page.click('#chatForm button');
      await p.page.waitForFunction(() => document.getElementById('chatErr').textContent !== '');
      assert.equal(await p.page.textContent('#chatErr'), 'Files can be up to 25 MB.');
      assert.equal(p.chatCalls().filter((c) => c.args.body).length, 0);

      await p.page.setInputFiles('#chatFile', fits);
      await p.page.click('#chatForm button');
      const post = await until(() => p.chatCalls().find((c) => c.args.body), 90_000, 'send of the big file');
      assert.equal(await p.page.textContent('#chatErr'), '');
      const { file, ...rest } = post.args.body;
      assert.deepEqual(rest, { thread: 't1', body: 'big one' });
      assert.equal(file.name, 'fits.bin');
      assert.equal(file.mime, 'application/octet-stream');
      assert.ok(Buffer.from(file.b64, 'base64').equals(bytes), 'the bytes arrive unchanged');
      assert.equal(file.b64, bytes.toString('base64'));
      await p.page.waitForFunction(() => document.getElementById('chatFileName').textContent === '');
      assert.equal(await p.page.$eval('#chatFile', (f) => f.files.length), 0);
    } finally {
      await p.close();
    }
  });

  test('a file with a type sends that type', async () => {
    const p = await open();
    try {
      await openList(p);
      await openThread(p, 0);
      const png = path.join(tmp, 'shot.png');
      writeFileSync(png, Buffer.from([0x89, 0x50, 0x4e, 0x47]));
      await p.page.setInputFiles('#chatFile', png);
      await p.page.press('#chatBody', 'Enter');
      const post = await until(() => p.chatCalls().find((c) => c.args.body), 5000, 'send');
      assert.deepEqual(post.args.body.file, { name: 'shot.png', mime: 'image/png', b64: 'iVBORw==' });
    } finally {
      await p.close();
    }
  });
});

describe('chat event', () => {
  test('reloads the open conversation, the list, or nothing, by the tab state', async () => {
    const p = await open();
    try {
      const paths = async (fn) => {
        const before = p.chatCalls().length;
        await fn();
        await p.page.waitForTimeout(150);
        return p.chatCalls().slice(before).map((c) => c.args.path);
      };
      await openList(p);
      // list state: any chat event reloads the list
      assert.deepEqual(await paths(() => p.emit('chat', { thread: 't9', from: 'marrowick' })), ['/api/device/chat']);
      // composing: nothing
      await p.page.click('#newChat');
      assert.deepEqual(await paths(() => p.emit('chat', { thread: 't1', from: 'marrowick' })), []);
      // conversation: only its own thread reloads it
      await openThread(p, 0);
      assert.deepEqual(await paths(() => p.emit('chat', { thread: 't2', from: 'marrowick' })), []);
      assert.deepEqual(await paths(() => p.emit('chat', { thread: 't1', from: 'client' })), ['/api/device/chat/t1']);
      // pane hidden: no reload, badge only for service messages
      await p.page.click('[data-tab="home"]');
      assert.deepEqual(await paths(() => p.emit('chat', { thread: 't1', from: 'marrowick' })), []);
      assert.equal(await p.page.textContent('#chatCount'), '1');
      // back on Messages the open conversation is shown again
      assert.deepEqual(await paths(() => p.page.click('[data-tab="chat"]')), ['/api/device/chat/t1']);
      assert.deepEqual(await p.state(), THREAD);
      // a payload that is not an object changes nothing and breaks nothing
      await p.emit('chat', null);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

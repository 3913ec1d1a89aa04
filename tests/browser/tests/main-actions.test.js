// Main window: pairing, disconnecting and sharing a login.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, FakeBridge, snapshot, until, text } from '../lib/harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

describe('pairing', () => {
  test('a lower-case code is shown upper-case and sent exactly as typed', async () => {
    const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: snapshot({ paired: false }) }) });
    try {
      await p.page.fill('#code', 'abcd-efgh ');
      assert.equal(await p.page.$eval('#code', (e) => getComputedStyle(e).textTransform), 'uppercase');
      await p.page.click('#pair button');
      const call = await until(() => p.bridge.callsOf('pair')[0], 5000, 'pair');
      assert.deepEqual(call.args, { code: 'abcd-efgh ' });
      assert.equal(await p.page.$eval('#code', (e) => e.maxLength), 12);
      assert.equal(p.page.url().endsWith('/index.html'), true);
    } finally {
      await p.close();
    }
  });

  test('a rejection shows its text; the next submit empties the line first', async () => {
    const bridge = new FakeBridge({ state: snapshot({ paired: false }) });
    let release;
    bridge.on('pair', ({ code }) => {
      if (code === 'BAD') throw 'That code has expired. Get a new one.';
      return new Promise((r) => (release = () => r({ org: 'Northwind' })));
    });
    const p = await openPage(suite, 'index.html', { bridge });
    try {
      await p.page.fill('#code', 'BAD');
      await p.page.press('#code', 'Enter');
      await p.page.waitForFunction(() => document.getElementById('pairErr').textContent !== '');
      assert.equal(await p.page.textContent('#pairErr'), 'That code has expired. Get a new one.');

      await p.page.fill('#code', 'GOOD');
      await p.page.press('#code', 'Enter');
      await until(() => release, 5000, 'second pair call');
      assert.equal(await p.page.textContent('#pairErr'), '');
      release();
    } finally {
      await p.close();
    }
  });

  test('an empty code is refused by the form', async () => {
    const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: snapshot({ paired: false }) }) });
    try {
      await p.page.click('#pair button');
      await p.page.waitForTimeout(200);
      assert.equal(p.bridge.callsOf('pair').length, 0);
    } finally {
      await p.close();
    }
  });
});

describe('disconnect', () => {
  test('asks first; Cancel sends nothing, OK calls unpair', async () => {
    const p = await openPage(suite, 'index.html');
    try {
      const messages = [];
      let answer = false;
      p.page.on('dialog', (d) => {
        messages.push([d.type(), d.message()]);
        return answer ? d.accept() : d.dismiss();
      });
      await p.page.click('#unpair');
      await p.page.waitForTimeout(200);
      assert.equal(p.bridge.callsOf('unpair').length, 0);

      answer = true;
      await p.page.click('#unpair');
      await until(() => p.bridge.callsOf('unpair').length === 1, 5000, 'unpair');
      assert.deepEqual(messages, [
        ['confirm', 'Disconnect this computer from Marrowick?'],
        ['confirm', 'Disconnect this computer from Marrowick?'],
      ]);
      assert.equal(p.page.url().endsWith('/index.html'), true, 'the link does not navigate');
    } finally {
      await p.close();
    }
  });
});

describe('sharing a login', () => {
  async function fillShare(page, over = {}) {
    await page.click('#share summary');
    const values = { label: 'Acme CRM', url: 'crm.acme.test', username: 'sam@acme.test', password: 'pa55 word', notes: 'two words', ...over };
    for (const [name, value] of Object.entries(values)) await page.fill(`#shareForm [name="${name}"]`, value);
    return values;
  }

  test('success sends the login as typed, says so and resets the form', async () => {
    const p = await openPage(suite, 'index.html');
    try {
      const values = await fillShare(p.page);
      await p.page.uncheck('#shareForm [name="agents"]');
      await p.page.click('#shareForm button');
      const call = await until(() => p.bridge.callsOf('share_login')[0], 5000, 'share_login');
      assert.deepEqual(call.args, { item: { ...values, agents: false } });
      await p.page.waitForFunction(() => document.getElementById('shareMsg').textContent !== '');
      assert.equal(await p.page.textContent('#shareMsg'), "Shared. It's in your Marrowick account under Passwords.");
      const after = await p.page.$$eval('#shareForm input', (els) => els.map((e) => (e.type === 'checkbox' ? e.checked : e.value)));
      assert.deepEqual(after, ['', '', '', '', '', true]);
    } finally {
      await p.close();
    }
  });

  test('fields changed while the login is being shared keep what they hold', async () => {
    const bridge = new FakeBridge();
    let release;
    bridge.on('share_login', () => new Promise((r) => (release = () => r(null))));
    const p = await openPage(suite, 'index.html', { bridge });
    try {
      await fillShare(p.page);
      await p.page.click('#shareForm button');
      await until(() => release, 5000, 'share_login');
      await p.page.fill('#shareForm [name="notes"]', 'a second note');
      await p.page.uncheck('#shareForm [name="agents"]');
      release();
      await p.page.waitForFunction(() => document.getElementById('shareMsg').textContent !== '');
      const after = await p.page.$$eval('#shareForm input', (els) => els.map((e) => (e.type === 'checkbox' ? e.checked : e.value)));
      assert.deepEqual(after, ['', '', '', '', 'a second note', false]);
    } finally {
      await p.close();
    }
  });

  test('a rejection shows its text, keeps the fields, and the old line stays until the next answer', async () => {
    const bridge = new FakeBridge();
    let pending;
    bridge.on('share_login', () => {
      if (!pending) throw 'Not connected';
      return new Promise((_, reject) => (pending.reject = reject));
    });
    const p = await openPage(suite, 'index.html', { bridge });
    try {
      await fillShare(p.page);
      await p.page.click('#shareForm button');
      await p.page.waitForFunction(() => document.getElementById('shareMsg').textContent === 'Not connected');
      assert.equal(await p.page.inputValue('#shareForm [name="label"]'), 'Acme CRM');

      pending = {};
      await p.page.click('#shareForm button');
      await until(() => pending.reject, 5000, 'second share_login');
      assert.equal(await p.page.textContent('#shareMsg'), 'Not connected');
      pending.reject('Vault is full');
      await p.page.waitForFunction(() => document.getElementById('shareMsg').textContent === 'Vault is full');
    } finally {
      await p.close();
    }
  });

  test('fields show what is typed, only the pairing code is upper-case; an empty name is refused', async () => {
    const p = await openPage(suite, 'index.html');
    try {
      await p.page.click('#share summary');
      const looks = await p.page.$$eval('#shareForm input:not([type=checkbox]), #chatNewTitle, #chatBody', (els) =>
        els.map((e) => [getComputedStyle(e).textTransform, getComputedStyle(e).letterSpacing]),
      );
      for (const [transform, spacing] of looks) {
        assert.equal(transform, 'none');
        assert.match(spacing, /^(normal|0px)$/);
      }
      assert.equal(await p.page.getAttribute('#shareForm [name="label"]', 'placeholder'), 'Name, e.g. Dropbox');
      await p.page.click('#shareForm button');
      await p.page.waitForTimeout(200);
      assert.equal(p.bridge.callsOf('share_login').length, 0);
      assert.equal(await text(p.page, '#shareMsg'), '');
    } finally {
      await p.close();
    }
  });
});

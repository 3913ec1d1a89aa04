// Screenshots of both pages in light and dark appearance, for a person to look
// at: written to tests/browser/screenshots/.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, FakeBridge, FakeService, snapshot, session, screenshot } from '../lib/harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

const AT = Date.UTC(2026, 4, 2, 9, 30) / 1000;

const HOME = snapshot({
  org: 'Northwind Traders',
  session: session({ reason: 'Filing the March supplier invoices' }),
  inbox: [
    { id: 'r1', kind: 'request', status: 'open', title: 'Show us your month-end close', body: 'Record it once so we can help with it next month.' },
    { id: 'n1', kind: 'notify', status: 'open', title: 'Your weekly summary is ready', body: 'Open your Marrowick account to read it.' },
    { id: 'd1', kind: 'discover', status: 'open', title: 'Find out where your time goes', body: 'We can suggest automations for the tools you use most.', days: 5 },
  ],
  automations: [{ name: 'Weekly sales report', description: 'Builds and sends the report', schedule: 'Mondays at 9:00' }],
});

const SERVICE = () =>
  new FakeService({
    threads: [{ id: 't1', title: 'Supplier invoices', persona: 'Mara', last: 'Done, all 14 are filed.', last_from: 'marrowick' }],
    conversations: {
      t1: {
        thread: { title: 'Supplier invoices' },
        messages: [
          { from: 'client', name: 'Sam', at: AT, body: 'Could you file the March invoices?\nThey are in the shared folder.', file: { name: 'march-list.xlsx' } },
          { from: 'marrowick', name: 'Mara', at: AT + 120, body: 'On it. I will let you know when they are in.' },
          { from: 'marrowick', name: 'Mara', at: AT + 900, body: 'Done, all 14 are filed.' },
        ],
        typing: 'Mara',
      },
    },
    tasks: [
      { id: 'k1', title: 'Approve a purchase order', description: 'About five minutes', steps: [1, 2, 3], status: 'open' },
      { id: 'k2', title: 'Update a customer record', description: '', steps: [1], status: 'started', device: { name: 'Reception PC' } },
    ],
  });

for (const scheme of ['light', 'dark']) {
  describe(`screenshots, ${scheme}`, () => {
    test('main window: unpaired', async () => {
      const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: snapshot({ paired: false }) }), colorScheme: scheme });
      try {
        await p.page.fill('#code', 'abcd-efgh');
        const shot = await screenshot(p.page, `main-unpaired-${scheme}`);
        assert.ok(shot.length > 1000);
      } finally {
        await p.close();
      }
    });

    test('main window: paired home with a session and an inbox', async () => {
      const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: HOME, service: SERVICE() }), colorScheme: scheme });
      try {
        await p.page.locator('#taskList .auto').first().waitFor();
        await p.emit('chat', { thread: 't1', from: 'marrowick' });
        await p.emit('chat', { thread: 't1', from: 'marrowick' });
        await screenshot(p.page, `main-home-${scheme}`);
        await screenshot(p.page, `main-home-full-${scheme}`, { fullPage: true });
      } finally {
        await p.close();
      }
    });

    test('main window: Messages with a conversation', async () => {
      const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: HOME, service: SERVICE() }), colorScheme: scheme });
      try {
        await p.page.click('[data-tab="chat"]');
        await screenshot(p.page, `main-messages-list-${scheme}`);
        await p.page.locator('#threads .thr').first().click();
        await p.page.locator('#chatThread').waitFor();
        await p.page.fill('#chatBody', 'Thanks! Can you do April too?');
        await screenshot(p.page, `main-messages-thread-${scheme}`);
      } finally {
        await p.close();
      }
    });

    test('indicator', async () => {
      for (const [name, s] of [
        ['drive', session({ reason: 'Filing the March supplier invoices for every branch office' })],
        ['request', session({ kind: 'request' })],
      ]) {
        const p = await openPage(suite, 'indicator.html', { bridge: new FakeBridge({ state: snapshot({ session: s }) }), colorScheme: scheme });
        try {
          await p.page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));
          await screenshot(p.page, `indicator-${name}-${scheme}`, { omitBackground: true });
        } finally {
          await p.close();
        }
      }
    });
  });
}

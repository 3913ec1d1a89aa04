// Main window: what a state snapshot puts on the page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, FakeBridge, snapshot, session, until, text, visible } from '../lib/harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

async function open(state) {
  return openPage(suite, 'index.html', { bridge: new FakeBridge({ state }) });
}

const item = (over) => ({ id: 'i', kind: 'notify', status: 'open', title: 'T', body: 'B', ...over });

describe('views', () => {
  test('unpaired shows only the pairing section; the task list is still asked for and stays hidden', async () => {
    const p = await open(
      snapshot({ paired: false, session: session(), inbox: [item({})], automations: [{ name: 'A' }] }),
    );
    p.bridge.service.tasks = [{ id: 't1', title: 'Expenses', steps: [1], status: 'open' }];
    try {
      assert.equal(await visible(p.page, '[data-view="unpaired"]'), true);
      assert.equal(await visible(p.page, '[data-view="paired"]'), false);
      assert.equal(await text(p.page, 'h1'), 'Connect to Marrowick');
      assert.equal(p.bridge.callsOf('chat_api', '/api/device/tasks').length, 1);
      assert.equal(await visible(p.page, '#tasks'), false);
    } finally {
      await p.close();
    }
  });

  test('a "state" event switches between the views; the paired section keeps its content while hidden', async () => {
    const p = await open(snapshot({ org: 'Contoso' }));
    try {
      await p.emit('state', snapshot({ paired: false, org: 'Other' }));
      assert.equal(await visible(p.page, '[data-view="paired"]'), false);
      assert.equal(await p.page.textContent('#orgName'), 'Contoso');
      await p.emit('state', snapshot({ org: 'Fabrikam' }));
      assert.equal(await visible(p.page, '[data-view="unpaired"]'), false);
      assert.equal(await text(p.page, '#orgName'), 'Fabrikam');
    } finally {
      await p.close();
    }
  });

  test('a "state" event holds only the members that changed; the others and their cards stay as they were', async () => {
    const p = await open(snapshot({ org: 'Contoso', inbox: [item({ title: 'Kept' })], automations: [{ name: 'A' }] }));
    try {
      await p.page.$eval('#inbox .msg', (card) => card.classList.add('marked'));
      await p.emit('state', { automations: [{ name: 'B' }] });
      assert.deepEqual(await p.page.locator('#autoList .auto span:first-child').allTextContents(), ['B']);
      assert.equal(await text(p.page, '#orgName'), 'Contoso');
      assert.equal(await p.page.locator('#inbox .msg.marked b').textContent(), 'Kept');

      await p.emit('state', { session: session() });
      assert.equal(await visible(p.page, '#session'), true);
      assert.equal(await p.page.locator('#autoList button').isDisabled(), true);
      assert.equal(await p.page.locator('#inbox .msg.marked').count(), 1);

      await p.emit('state', { inbox: [item({ title: 'New' })], session: null });
      assert.equal(await visible(p.page, '#session'), false);
      assert.equal(await p.page.locator('#autoList button').isDisabled(), false);
      assert.deepEqual(await p.page.locator('#inbox .msg b').allTextContents(), ['New']);

      await p.emit('state', { paired: false });
      assert.equal(await visible(p.page, '[data-view="unpaired"]'), true);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  test('organisation name, "Connected" fallback and the online dot', async () => {
    const p = await open(snapshot());
    try {
      const cases = [
        [{ org: 'Northwind', online: true }, 'Northwind', true],
        [{ org: null, online: false }, 'Connected', false],
        [{ org: '', online: true }, 'Connected', true],
        [{ org: 7, online: 'yes' }, 'Connected', false],
        [{ org: true, online: 1 }, 'Connected', false],
      ];
      for (const [over, name, on] of cases) {
        await p.emit('state', snapshot(over));
        assert.equal(await p.page.textContent('#orgName'), name, JSON.stringify(over));
        assert.equal(await p.page.locator('#dot').evaluate((d) => d.classList.contains('on')), on);
      }
    } finally {
      await p.close();
    }
  });

  test('values of the wrong type count as absent', async () => {
    const p = await open(snapshot());
    try {
      await p.emit('state', snapshot({
        session: session({ reason: 42 }),
        inbox: [item({ title: 5, body: false, kind: 'notify' }), item({ kind: 'discover', days: '3', title: 'L' })],
        automations: [{ name: 3, description: ['x'], schedule: 9 }],
      }));
      assert.equal(await p.page.textContent('#sessReason'), '');
      const cards = p.page.locator('#inbox .msg');
      assert.equal(await cards.nth(0).locator('b').textContent(), '');
      assert.equal(await cards.nth(0).locator('p').textContent(), '');
      assert.match(await cards.nth(1).locator('.small').textContent(), /^For 7 days /);
      assert.deepEqual(await p.page.locator('#autoList .auto span').allTextContents(), ['', '']);
    } finally {
      await p.close();
    }
  });

  test('malformed snapshots never break the page', async () => {
    const p = await open(snapshot());
    try {
      for (const bad of [null, 5, 'x', [], { paired: true, inbox: 'x', automations: {}, session: 'x', switches: null }]) {
        await p.emit('state', bad);
      }
      await p.emit('state', snapshot({ org: 'Still alive', inbox: [null, 3, item({ title: 'ok' })] }));
      assert.equal(await p.page.textContent('#orgName'), 'Still alive');
      assert.equal(await p.page.locator('#inbox .msg').count(), 3);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

describe('switches', () => {
  test('checkboxes follow the snapshot and a change sends all three', async () => {
    const p = await open(snapshot({ switches: { help: false, record: true, see: true } }));
    try {
      const states = () =>
        p.page.$$eval('[data-sw]', (boxes) => Object.fromEntries(boxes.map((b) => [b.dataset.sw, b.checked])));
      assert.deepEqual(await states(), { see: true, help: false, record: true });
      await p.page.click('[data-sw="record"]');
      const call = await until(() => p.bridge.callsOf('set_switches')[0], 5000, 'set_switches');
      assert.deepEqual(call.args, { switches: { see: true, help: false, record: false } });
      await p.emit('state', snapshot({ switches: { help: true, record: true, see: false } }));
      assert.deepEqual(await states(), { see: false, help: true, record: true });
    } finally {
      await p.close();
    }
  });
});

describe('session box', () => {
  test('head, reason and button by kind and mode; hidden without a session', async () => {
    const p = await open(snapshot());
    try {
      assert.equal(await visible(p.page, '#session'), false);
      const cases = [
        [session({ kind: 'request', mode: 'drive', reason: 'ignored' }), 'Recording for Marrowick', 'Do the task, then press Done.', 'Done'],
        [session({ mode: 'drive', reason: 'Filing invoices' }), 'Marrowick is helping', 'Filing invoices', 'Stop'],
        [session({ mode: 'observe', reason: 'Looking' }), 'Marrowick is watching', 'Looking', 'Stop'],
        [session({ mode: 'other', reason: '' }), 'Marrowick is watching', '', 'Stop'],
      ];
      for (const [s, head, reason, label] of cases) {
        await p.emit('state', snapshot({ session: s }));
        assert.equal(await visible(p.page, '#session'), true);
        assert.equal(await p.page.textContent('#sessHead'), head);
        assert.equal(await p.page.textContent('#sessReason'), reason);
        assert.equal(await p.page.textContent('#stop'), label);
      }
      await p.page.click('#stop');
      await until(() => p.bridge.callsOf('stop').length === 1, 5000, 'stop');
      await p.emit('state', snapshot({ session: null }));
      assert.equal(await visible(p.page, '#session'), false);
    } finally {
      await p.close();
    }
  });
});

describe('inbox', () => {
  test('seven items with two done give the first five of the rest; notify cards have no accent border', async () => {
    const inbox = [
      item({ id: 'a', status: 'done' }),
      item({ id: 'b', kind: 'notify', title: 'one' }),
      item({ id: 'c', kind: 'request', title: 'two' }),
      item({ id: 'd', status: 'declined' }),
      item({ id: 'e', kind: 'other', title: 'three' }),
      item({ id: 'f', kind: 'request', status: 'started', title: 'four' }),
      item({ id: 'g', kind: 'notify', status: 'read', title: 'five' }),
    ];
    const p = await open(snapshot({ inbox }));
    try {
      const cards = p.page.locator('#inbox .msg');
      assert.equal(await cards.count(), 5);
      assert.deepEqual(await cards.locator('b').allTextContents(), [
        'one',
        'Marrowick asks: two',
        'three',
        'Marrowick asks: four',
        'five',
      ]);
      assert.deepEqual(
        await cards.evaluateAll((cs) => cs.map((c) => c.classList.contains('req'))),
        [false, true, true, true, false],
      );
      const borders = await cards.evaluateAll((cs) => cs.map((c) => getComputedStyle(c).borderTopColor));
      assert.equal(borders[0], 'rgb(217, 222, 229)');
      assert.equal(borders[1], 'rgb(23, 195, 162)');

      // More than five open items: only the first five are shown.
      await p.emit('state', snapshot({ inbox: Array.from({ length: 8 }, (_, i) => item({ id: `o${i}`, title: `t${i}` })) }));
      assert.deepEqual(await cards.locator('b').allTextContents(), ['t0', 't1', 't2', 't3', 't4']);
    } finally {
      await p.close();
    }
  });

  test('heads, lines and buttons by kind and status', async () => {
    const until1 = Date.UTC(2026, 2, 14, 12) / 1000;
    const cases = [
      // [item, head, small line or null, buttons]
      [item({ kind: 'notify', status: 'open', title: 'Hi' }), 'Hi', null, ['Got it']],
      [item({ kind: 'notify', status: 'read', title: 'Hi' }), 'Hi', null, []],
      [item({ kind: 'request', status: 'open', title: 'Show me' }), 'Marrowick asks: Show me', null, ['Start recording', 'Not now']],
      [item({ kind: 'request', status: 'started', title: 'Show me' }), 'Marrowick asks: Show me', null, []],
      [item({ kind: 'notify', tour: { step: 0, of: 3 }, title: 'Welcome' }), 'Step 1 of 3: Welcome', null, ['Got it']],
      [item({ kind: 'request', tour: { step: 2, of: 4 }, title: 'Try' }), 'Step 3 of 4: Try', null, ['Start recording', 'Not now']],
      [item({ kind: 'discover', status: 'open', title: 'Learn', days: 3 }), 'Learn',
        'For 3 days this computer notes which programs you use and for how long. No screenshots, no window titles, nothing you type. Stop any time.',
        ['Turn on', 'No thanks']],
      [item({ kind: 'discover', status: 'open', title: 'Learn' }), 'Learn', /^For 7 days /, ['Turn on', 'No thanks']],
      [item({ kind: 'discover', status: 'open', title: 'Learn', days: 0 }), 'Learn', /^For 7 days /, ['Turn on', 'No thanks']],
      [item({ kind: 'discover', status: 'started', title: 'Learn', until: until1 }), 'Learning which tools you use',
        `Until ${new Date(until1 * 1000).toLocaleDateString('en-GB', { timeZone: 'UTC' })}. App names and time only.`, ['Stop']],
      [item({ kind: 'whatever', title: 'Plain' }), 'Plain', null, []],
    ];
    const p = await open(snapshot({ inbox: cases.map((c, i) => ({ ...c[0], id: `x${i}` })).slice(0, 5) }));
    try {
      for (let start = 0; start < cases.length; start += 5) {
        const chunk = cases.slice(start, start + 5);
        await p.emit('state', snapshot({ inbox: chunk.map((c, i) => ({ ...c[0], id: `x${start + i}` })) }));
        const cards = p.page.locator('#inbox .msg');
        assert.equal(await cards.count(), chunk.length);
        for (let i = 0; i < chunk.length; i++) {
          const [it, head, line, buttons] = chunk[i];
          const card = cards.nth(i);
          const label = JSON.stringify(it);
          assert.equal(await card.locator(':scope > b').textContent(), head, label);
          assert.equal(await card.locator('p').textContent(), 'B', label);
          const small = await card.locator('.small').allTextContents();
          if (line === null) assert.deepEqual(small, [], label);
          else if (line instanceof RegExp) assert.match(small[0], line, label);
          else assert.equal(small[0], line, label);
          assert.deepEqual(await card.locator('button').allTextContents(), buttons, label);
        }
      }
    } finally {
      await p.close();
    }
  });

  test('card buttons send device_msg with the item id', async () => {
    const inbox = [
      item({ id: 'n1', kind: 'notify', status: 'open' }),
      item({ id: 'r1', kind: 'request', status: 'open' }),
      item({ id: 'd1', kind: 'discover', status: 'open' }),
      item({ id: 'd2', kind: 'discover', status: 'started', until: 0 }),
    ];
    const p = await open(snapshot({ inbox }));
    try {
      const clicks = [
        ['n1', 'Got it', 'read'],
        ['r1', 'Start recording', 'request-start'],
        ['r1', 'Not now', 'request-decline'],
        ['d1', 'Turn on', 'request-start'],
        ['d1', 'No thanks', 'request-decline'],
        ['d2', 'Stop', 'request-done'],
      ];
      const ids = inbox.map((i) => i.id);
      for (const [id, label] of clicks) {
        await p.page.locator('#inbox .msg').nth(ids.indexOf(id)).getByRole('button', { name: label, exact: true }).click();
      }
      await until(() => p.bridge.callsOf('device_msg').length === clicks.length, 5000, 'device_msg calls');
      assert.deepEqual(
        p.bridge.callsOf('device_msg').map((c) => c.args),
        clicks.map(([id, , t]) => ({ t, id })),
      );
    } finally {
      await p.close();
    }
  });

  test('body keeps line breaks; markup in texts stays text', async () => {
    const p = await open(snapshot({ inbox: [item({ title: '<img src=x onerror=alert(1)>', body: 'line 1\nline 2' })] }));
    try {
      const card = p.page.locator('#inbox .msg').first();
      assert.equal(await card.locator('b').textContent(), '<img src=x onerror=alert(1)>');
      assert.equal(await card.locator('img').count(), 0);
      assert.equal(await card.locator('p').innerText(), 'line 1\nline 2');
    } finally {
      await p.close();
    }
  });
});

describe('automations', () => {
  test('block hidden when empty; rows with schedule; Run disabled during a session and enabled again', async () => {
    const autos = [
      { name: 'Weekly report', description: 'Sends the report', schedule: 'Mondays' },
      { name: 'Tidy', description: 'Cleans up', schedule: '' },
    ];
    const p = await open(snapshot());
    try {
      assert.equal(await visible(p.page, '#autos'), false);
      await p.emit('state', snapshot({ automations: autos }));
      assert.equal(await visible(p.page, '#autos'), true);
      assert.deepEqual(await p.page.locator('#autoList .auto .small').allTextContents(), [
        'Sends the report · runs Mondays',
        'Cleans up',
      ]);
      const run = p.page.locator('#autoList button');
      assert.deepEqual(await run.evaluateAll((bs) => bs.map((b) => b.disabled)), [false, false]);

      await p.emit('state', snapshot({ automations: autos, session: session() }));
      assert.deepEqual(await run.evaluateAll((bs) => bs.map((b) => b.disabled)), [true, true]);

      await p.emit('state', snapshot({ automations: autos, session: null }));
      assert.deepEqual(await run.evaluateAll((bs) => bs.map((b) => b.disabled)), [false, false]);
      await run.nth(1).click();
      const call = await until(() => p.bridge.callsOf('device_msg')[0], 5000, 'run-automation');
      assert.deepEqual(call.args, { t: 'run-automation', name: 'Tidy' });
    } finally {
      await p.close();
    }
  });
});

describe('hidden', () => {
  test('hidden beats the layout of a class', async () => {
    const p = await open(snapshot());
    try {
      const displays = await p.page.$$eval('#session, #chatCount, [data-pane="chat"], #chatForm', (els) =>
        els.map((e) => [e.id || e.dataset.pane, getComputedStyle(e).display]),
      );
      for (const [name, display] of displays) assert.equal(display, 'none', name);
      await p.emit('state', snapshot({ session: session() }));
      assert.equal(await p.page.$eval('#session', (e) => getComputedStyle(e).display), 'grid');
    } finally {
      await p.close();
    }
  });
});

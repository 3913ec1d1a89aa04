// The indicator window's page.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, FakeBridge, snapshot, session, until } from '../lib/harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

const texts = (page) =>
  page.evaluate(() => ['h', 'r', 'stop'].map((id) => document.getElementById(id).textContent));

describe('indicator', () => {
  test('before any session it shows the document texts', async () => {
    const p = await openPage(suite, 'indicator.html', { bridge: new FakeBridge({ state: snapshot() }) });
    try {
      assert.deepEqual(await texts(p.page), ['Marrowick is helping', '', 'Stop']);
      assert.equal(await p.page.getAttribute('.p', 'role'), 'status');
    } finally {
      await p.close();
    }
  });

  test('the three cases; without a session the last texts stay', async () => {
    const p = await openPage(suite, 'indicator.html', {
      bridge: new FakeBridge({ state: snapshot({ session: session({ mode: 'observe', reason: 'Reading the report' }) }) }),
    });
    try {
      assert.deepEqual(await texts(p.page), ['Marrowick is watching', 'Reading the report', 'Stop']);
      const cases = [
        [session({ kind: 'request', reason: 'ignored' }), ['Recording for Marrowick', "Press Done when you've finished", 'Done']],
        [session({ mode: 'drive', reason: 'Filing invoices' }), ['Marrowick is helping', 'Filing invoices', 'Stop']],
        [session({ mode: 'observe', reason: '' }), ['Marrowick is watching', '', 'Stop']],
        [null, ['Marrowick is watching', '', 'Stop']],
        [session({ kind: 'request' }), ['Recording for Marrowick', "Press Done when you've finished", 'Done']],
      ];
      for (const [s, want] of cases) {
        await p.emit('state', snapshot({ session: s }));
        assert.deepEqual(await texts(p.page), want, JSON.stringify(s));
      }
      await p.emit('state', 'garbage');
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  test('Stop and Done both call stop; a failed stop changes nothing', async () => {
    const bridge = new FakeBridge({ state: snapshot({ session: session({ kind: 'request' }) }) });
    bridge.on('stop', () => {
      throw 'Not connected';
    });
    const p = await openPage(suite, 'indicator.html', { bridge });
    try {
      await p.page.click('#stop');
      await p.emit('state', snapshot({ session: session() }));
      await p.page.click('#stop');
      await until(() => bridge.callsOf('stop').length === 2, 5000, 'two stops');
      assert.deepEqual(bridge.callsOf('stop').map((c) => c.args), [{}, {}]);
      assert.deepEqual(await texts(p.page), ['Marrowick is helping', 'Filing the March invoices', 'Stop']);
    } finally {
      await p.close();
    }
  });

  test('a failed get_state leaves the document texts until the next event', async () => {
    const bridge = new FakeBridge();
    bridge.on('get_state', () => {
      throw 'busy';
    });
    const p = await openPage(suite, 'indicator.html', { bridge });
    try {
      assert.deepEqual(await texts(p.page), ['Marrowick is helping', '', 'Stop']);
      await p.emit('state', snapshot({ session: session({ mode: 'observe', reason: 'x' }) }));
      assert.deepEqual(await texts(p.page), ['Marrowick is watching', 'x', 'Stop']);
    } finally {
      await p.close();
    }
  });

  test('pill geometry and style; long texts are cut with an ellipsis on one line', async () => {
    const long = 'Reconciling the supplier statements for every branch office in the northern region';
    const p = await openPage(suite, 'indicator.html', {
      bridge: new FakeBridge({ state: snapshot({ session: session({ reason: long }) }) }),
    });
    try {
      const info = await p.page.evaluate(() => {
        const pill = document.querySelector('.p').getBoundingClientRect();
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const line = (id) => {
          const e = document.getElementById(id);
          return { one: e.getBoundingClientRect().height < 20, cut: e.scrollWidth > e.clientWidth, overflow: getComputedStyle(e).textOverflow };
        };
        return {
          pill: [pill.x, pill.y, pill.width, pill.height],
          body: [cs('body').backgroundColor, cs('html').overflow],
          radius: cs('.p').borderRadius,
          shadow: cs('.p').boxShadow,
          dot: [cs('.d').width, cs('.d').backgroundColor, cs('.d').animationDuration, cs('.d').animationIterationCount],
          reason: line('r'),
          reasonColour: cs('#r').color,
          button: [cs('#stop').backgroundColor, cs('#stop').color],
          scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        };
      });
      assert.deepEqual(info.pill, [4, 4, 352, 56]);
      assert.deepEqual(info.body, ['rgba(0, 0, 0, 0)', 'hidden']);
      assert.equal(info.radius, '999px');
      assert.equal(info.shadow, 'rgba(18, 26, 43, 0.18) 0px 4px 16px 0px');
      assert.deepEqual(info.dot, ['10px', 'rgb(23, 195, 162)', '2s', 'infinite']);
      assert.deepEqual(info.reason, { one: true, cut: true, overflow: 'ellipsis' });
      assert.equal(info.reasonColour, 'rgb(74, 85, 104)');
      assert.deepEqual(info.button, ['rgb(18, 26, 43)', 'rgb(255, 255, 255)']);
      assert.deepEqual(info.scroll, [360, 64]);
    } finally {
      await p.close();
    }
  });
});

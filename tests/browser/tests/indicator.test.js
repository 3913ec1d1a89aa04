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
          dot: [cs('.d').width, cs('.d').backgroundColor],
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
      assert.deepEqual(info.dot, ['10px', 'rgb(23, 195, 162)']);
      assert.deepEqual(info.reason, { one: true, cut: true, overflow: 'ellipsis' });
      assert.equal(info.reasonColour, 'rgb(74, 85, 104)');
      assert.deepEqual(info.button, ['rgb(18, 26, 43)', 'rgb(255, 255, 255)']);
      assert.deepEqual(info.scroll, [360, 64]);
    } finally {
      await p.close();
    }
  });

  test('the dot pulses with a 2 s period while a session runs, and rests without one', async () => {
    const p = await openPage(suite, 'indicator.html', { bridge: new FakeBridge({ state: snapshot() }), clock: true });
    const opacity = () => p.page.evaluate(() => Number(getComputedStyle(document.querySelector('.d')).opacity));
    const animations = () => p.page.evaluate(() => document.getAnimations().length);
    const at = async (ms) => {
      await p.page.clock.runFor(ms);
      return opacity();
    };
    try {
      assert.equal(await opacity(), 1);
      assert.equal(await at(1000), 1, 'no pulse before a session');
      await p.emit('state', snapshot({ session: session() }));
      // Points of the period from the session's start: 1 at start and end, .4 half-way,
      // in between on the way down and up; then the same in the next periods.
      const want = [[0, 1], [300, 0.8], [700, 0.6], [1000, 0.4], [1300, 0.6], [1700, 0.8], [2000, 1],
        [3000, 0.4], [4000, 1], [61000, 0.4], [62000, 1]];
      let now = 0;
      for (const [t, o] of want) {
        assert.equal(await at(t - now), o, `opacity at ${t} ms`);
        now = t;
      }
      // No animation of the web view's own: it would repaint at the display's rate; and
      // one wake-up per step, each a repaint.
      assert.equal(await animations(), 0);
      await p.page.evaluate(() => {
        window.__sets = 0;
        new MutationObserver((r) => (window.__sets += r.length)).observe(document.querySelector('.d'), { attributes: true });
      });
      await p.page.clock.runFor(4000);
      assert.equal(await p.page.evaluate(() => Promise.resolve().then(() => window.__sets)), 12, 'steps in two periods');
      // A payload that is no snapshot changes nothing; the next session state keeps the pulse.
      await p.emit('state', 'garbage');
      await p.emit('state', snapshot({ session: session({ mode: 'observe' }) }));
      assert.equal(await at(1000), 0.4);
      // Session over: back to 1 and still; the next session starts its period afresh.
      await p.emit('state', snapshot());
      assert.equal(await opacity(), 1);
      assert.equal(await at(1000), 1);
      assert.equal(await at(700), 1);
      await p.emit('state', snapshot({ session: session({ kind: 'request' }) }));
      assert.equal(await at(1000), 0.4);
      assert.equal(await at(1000), 1);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

// The look of the main window: tokens in light and dark appearance, the font
// and the mark.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { startSuite, openPage, FakeBridge, snapshot, session } from '../lib/harness.js';
import { UI_DIR } from '../lib/server.js';
import { fontCodePoints } from '../lib/font.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

const LIGHT = { bg: '#F5F7FA', surface: '#FFFFFF', text: '#121A2B', muted: '#4A5568', border: '#D9DEE5', link: '#0B7A66', buttonBg: '#121A2B', buttonText: '#FFFFFF' };
const DARK = { bg: '#0D1422', surface: '#152036', text: '#E8EDF4', muted: '#A3AEC2', border: '#26324A', link: '#3EDCBD', buttonBg: '#17C3A2', buttonText: '#121A2B' };

const STATE = snapshot({
  session: session(),
  inbox: [{ id: 'n', kind: 'notify', status: 'open', title: 'Notice', body: 'b' }],
  automations: [{ name: 'Report', description: 'd', schedule: '' }],
});

async function colours(colorScheme) {
  const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: STATE }), colorScheme });
  try {
    await p.page.click('[data-tab="chat"]');
    await p.page.locator('#threads p').waitFor();
    await p.page.click('[data-tab="home"]');
    return await p.page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        bg: cs('body').backgroundColor,
        surfaces: ['#session', '#inbox .msg', '#share'].map((s) => cs(s).backgroundColor),
        text: [cs('body').color, cs('#sessHead').color],
        muted: ['.muted', 'h2', '#sessReason', '#inbox .msg p'].map((s) => cs(s).color),
        borders: ['#inbox .msg', '#share', '.auto'].map((s) => {
          const c = cs(s);
          return s === '.auto' ? c.borderBottomColor : c.borderTopColor;
        }),
        link: cs('#unpair').color,
        button: [cs('#stop').backgroundColor, cs('#stop').color],
        ghost: [cs('#autoList button').backgroundColor, cs('#autoList button').color, cs('#autoList button').borderTopColor],
        accent: [cs('#session').borderTopColor, cs('[data-tab="home"]').borderBottomColor, cs('#dot').backgroundColor],
        fieldBg: cs('#shareForm [name="label"]').backgroundColor,
      };
    });
  } finally {
    await p.close();
  }
}

describe('appearance', () => {
  for (const [scheme, want] of [['light', LIGHT], ['dark', DARK]]) {
    test(`${scheme}: computed colours match the tokens`, async () => {
      const got = await colours(scheme);
      assert.equal(got.bg, rgb(want.bg), 'body');
      assert.deepEqual(got.surfaces, Array(3).fill(rgb(want.surface)), 'surfaces');
      assert.deepEqual(got.text, Array(2).fill(rgb(want.text)), 'text');
      assert.deepEqual(got.muted, Array(4).fill(rgb(want.muted)), 'muted text');
      assert.deepEqual(got.borders, Array(3).fill(rgb(want.border)), 'borders');
      assert.equal(got.link, rgb(want.link), 'links');
      assert.deepEqual(got.button, [rgb(want.buttonBg), rgb(want.buttonText)], 'buttons');
      assert.deepEqual(got.ghost, ['rgba(0, 0, 0, 0)', rgb(want.text), rgb(want.border)], 'ghost buttons');
      assert.deepEqual(got.accent, Array(3).fill(rgb('#17C3A2')), 'the accent stays');
      assert.equal(got.fieldBg, rgb(want.surface), 'fields');
    });
  }
});

describe('font and mark', () => {
  test('Archivo is the package subset plus the glyphs the pages show, and loads with weights 100 to 900', async () => {
    const require = createRequire(import.meta.url);
    const pkg = path.dirname(require.resolve('@fontsource-variable/archivo/package.json'));
    const shipped = readFileSync(path.join(UI_DIR, 'Archivo-VF.subset.woff2'));
    const packaged = fontCodePoints(readFileSync(path.join(pkg, 'files/archivo-latin-wght-normal.woff2')));
    const covered = fontCodePoints(shipped);
    const hex = (cs) => [...cs].map((c) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`);
    assert.deepEqual(hex([...covered].filter((c) => !packaged.has(c))), ['U+2190'], 'added to the package subset');
    assert.deepEqual(hex([...packaged].filter((c) => !covered.has(c))), [], 'nothing of the package subset dropped');
    // Every character of the main page and its script has its glyph; the
    // paperclip of a file line is an emoji the family does not draw.
    const emoji = new Set([0x1f4ce]);
    const used = new Set();
    for (const file of ['index.html', 'app.js']) {
      for (const ch of readFileSync(path.join(UI_DIR, file), 'utf8')) {
        const c = ch.codePointAt(0);
        if (c > 0x20 && !emoji.has(c)) used.add(c);
      }
    }
    assert.deepEqual(hex([...used].filter((c) => !covered.has(c))), [], 'characters the font lacks');

    const p = await openPage(suite, 'index.html', { bridge: new FakeBridge({ state: STATE }) });
    try {
      const faces = await p.page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].map((f) => [f.family.replace(/"/g, ''), f.weight, f.status]);
      });
      assert.deepEqual(faces, [['Archivo', '100 900', 'loaded']]);
      const family = await p.page.$eval('body', (b) => getComputedStyle(b).fontFamily);
      assert.match(family, /^"?Archivo"?, system-ui, sans-serif$/);
    } finally {
      await p.close();
    }
  });

  test('the mark: navy rounded square, teal arrow, pale bar', async () => {
    const context = await suite.browser.newContext({ viewport: { width: 48, height: 48 } });
    const page = await context.newPage();
    try {
      await page.goto(`${suite.server.origin}/marrowick-mark.svg`);
      const svg = await page.evaluate(() => {
        const s = document.documentElement;
        return [s.getAttribute('width'), s.getAttribute('height'), s.getAttribute('aria-label'), s.querySelector('title').textContent];
      });
      assert.deepEqual(svg, ['48', '48', 'Marrowick', 'Marrowick']);
      const png = await page.screenshot({ omitBackground: true });
      // Sample pixels through the browser's own decoder.
      const pixels = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = new OffscreenCanvas(48, 48);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const at = (x, y) => [...g.getImageData(x, y, 1, 1).data];
        return { corner: at(0, 0), navy: at(4, 24), arrowTip: at(24, 10), stem: at(24, 26), bar: at(24, 36), besideBar: at(24, 42) };
      }, png.toString('base64'));
      assert.equal(pixels.corner[3], 0, 'corners are transparent');
      assert.deepEqual(pixels.navy, [0x12, 0x1a, 0x2b, 255]);
      assert.deepEqual(pixels.arrowTip, [0x17, 0xc3, 0xa2, 255]);
      assert.deepEqual(pixels.stem, [0x17, 0xc3, 0xa2, 255]);
      assert.deepEqual(pixels.bar, [0xf5, 0xf7, 0xfa, 255]);
      assert.deepEqual(pixels.besideBar, [0x12, 0x1a, 0x2b, 255]);
    } finally {
      await context.close();
    }
  });
});

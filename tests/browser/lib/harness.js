// Test harness: Debian's Chromium through playwright-core, the ui/ server and
// a stand-in for the shell's bridge whose answers come from the test.
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.js';

export const SCREENSHOT_DIR = fileURLToPath(new URL('../screenshots/', import.meta.url));

const CHROMIUM = process.env.MC_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const MAIN_SIZE = { width: 380, height: 620 };
export const INDICATOR_SIZE = { width: 360, height: 64 };

// One browser and one server per test file. Playwright gives every launch a
// fresh, empty user-data folder of its own.
// `extra` adds test-only pages to the server (see startServer).
export async function startSuite(extra = {}) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS, timeout: 60_000 });
  const server = await startServer(extra);
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// A state snapshot as the native side publishes it, with overrides.
export function snapshot(over = {}) {
  return {
    automations: [],
    discovery: null,
    inbox: [],
    online: true,
    org: 'Northwind',
    paired: true,
    server: 'https://marrowick.example',
    session: null,
    switches: { help: true, record: true, see: true },
    ...over,
  };
}

export function session(over = {}) {
  return { agent: 'Ada', id: 's1', kind: 'agent', mode: 'drive', reason: 'Filing the March invoices', ...over };
}

// The in-page half of the stand-in bridge. It keeps the listeners, forwards
// every call to the test through the exposed binding and turns the test's
// answer into a resolved or rejected promise (rejected with the error text).
function installBridge() {
  const listeners = new Map();
  window.bridge = {
    invoke(name, args = {}) {
      return window.__mcAnswer(name, args === undefined ? {} : args).then((r) =>
        r.ok ? r.value : Promise.reject(r.error),
      );
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  window.__mcEmit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const h of set) h(payload);
    return set.size;
  };
  window.__mcListening = (event) => (listeners.get(event) ? listeners.get(event).size : 0);
}

// The stand-in service behind `chat_api`: conversations and tasks, with
// every request recorded. Tests change its data or replace `route`.
export class FakeService {
  constructor({ threads = [], conversations = {}, tasks = [] } = {}) {
    this.threads = threads;
    this.conversations = conversations;
    this.tasks = tasks;
    this.failures = new Map(); // path -> error text (rejects the call)
  }

  route(path, body) {
    if (this.failures.has(path)) throw this.failures.get(path);
    let m;
    if (path === '/api/device/chat' && body === null) return { threads: this.threads };
    if (path === '/api/device/chat') {
      const id = body.thread ?? 'new1';
      return { thread: id };
    }
    if (path === '/api/device/tasks') return { tasks: this.tasks };
    if ((m = /^\/api\/device\/chat\/([\w-]+)$/.exec(path))) {
      const c = this.conversations[m[1]];
      if (!c) throw 'Not found';
      return c;
    }
    if ((m = /^\/api\/device\/chat\/([\w-]+)\/rename$/.exec(path))) {
      const c = this.conversations[m[1]];
      if (c) c.thread = { ...c.thread, title: body.title };
      return {};
    }
    if (/^\/api\/device\/tasks\/[\w-]+\/start$/.test(path)) return {};
    throw 'bad path';
  }
}

// The native side of the stand-in bridge: answers from the scripted state
// and service, records every call.
export class FakeBridge {
  constructor({ state = snapshot(), service = new FakeService() } = {}) {
    this.state = state;
    this.service = service;
    this.calls = [];
    this.handlers = {
      get_state: () => this.state,
      chat_api: ({ path, body }) => this.service.route(path, body ?? null),
    };
  }

  // Replace one command's answer: a function of the arguments that returns
  // the result (or a promise of it) or throws the rejection text.
  on(name, fn) {
    this.handlers[name] = fn;
  }

  callsOf(name, pathPrefix) {
    return this.calls.filter(
      (c) => c.name === name && (pathPrefix === undefined || (c.args && c.args.path === pathPrefix)),
    );
  }

  async answer(name, args) {
    this.calls.push({ name, args });
    const h = this.handlers[name];
    try {
      const value = h ? await h(args) : null;
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: typeof e === 'string' ? e : String(e && e.message ? e.message : e) };
    }
  }
}

// Opens a page of ui/ with the stand-in bridge. Returns the page, the bridge
// and a function that fires an event into the page. With `clock`, the page's timers
// and performance.now() run on Playwright's fake clock (page.clock), paused once the
// page is ready.
export async function openPage(suite, file, { bridge = new FakeBridge(), colorScheme = 'light', size, clock = false } = {}) {
  const context = await suite.browser.newContext({
    viewport: size || (file.startsWith('indicator') ? INDICATOR_SIZE : MAIN_SIZE),
    colorScheme,
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  const page = await context.newPage();
  const console_ = [];
  const errors = [];
  page.on('console', (m) => console_.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => errors.push(e));
  await page.exposeFunction('__mcAnswer', (name, args) => bridge.answer(name, args));
  await page.addInitScript(installBridge);
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(`${suite.server.origin}/${file}`);
  const emit = (event, payload) =>
    page.evaluate(([e, p]) => window.__mcEmit(e, p), [event, payload === undefined ? null : payload]);
  // The page subscribes to its last event once loading is done.
  const lastEvent = file.startsWith('indicator') ? 'state' : 'chat';
  await page.waitForFunction((e) => window.__mcListening(e) > 0, lastEvent, { timeout: 10_000 });
  if (clock) {
    // From here on the fake time stands still but for the test's own steps: on a busy
    // machine the real time between two steps would otherwise count too.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
  }
  return {
    page,
    bridge,
    emit,
    console: console_,
    errors,
    close: () => context.close(),
  };
}

// Polls `fn` (node side) until it returns a truthy value; fails after `ms`.
export async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function screenshot(page, name, options = {}) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  return page.screenshot({ path: `${SCREENSHOT_DIR}${name}.png`, ...options });
}

// Text of a locator with white space runs folded.
export async function text(page, selector) {
  return (await page.locator(selector).innerText()).replace(/\s+/g, ' ').trim();
}

export async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

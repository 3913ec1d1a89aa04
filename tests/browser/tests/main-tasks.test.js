// Main window: the task list ("Show us how").
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, FakeBridge, FakeService, snapshot, until, visible } from '../lib/harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
});

const TASKS = [
  { id: 't1', title: 'Expense report', description: 'Monthly claims', steps: ['a'], status: 'open' },
  { id: 't2', title: 'Payroll', description: '', steps: ['a', 'b', 'c'], status: 'open' },
  { id: 't3', title: 'Quarter close', description: 'Books', steps: [], status: 'started', device: { name: 'Front desk' } },
  { id: 't4', title: 'Inventory', status: 'started', device: { name: '' } },
];

async function open(tasks = TASKS) {
  const bridge = new FakeBridge({ state: snapshot(), service: new FakeService({ tasks: structuredClone(tasks) }) });
  const p = await openPage(suite, 'index.html', { bridge });
  await p.page.waitForFunction(() => !document.getElementById('tasks').hidden || document.getElementById('taskList').children.length === 0);
  return p;
}

describe('task list', () => {
  test('rows: title, description and step count joined, Start or who has it', async () => {
    const p = await open();
    try {
      await p.page.locator('#taskList .auto').first().waitFor();
      const rows = await p.page.$$eval('#taskList .auto', (rs) =>
        rs.map((r) => [
          r.querySelector('div > span:first-child').textContent,
          r.querySelector('div > .small').textContent,
          r.querySelector(':scope > button')?.textContent ?? r.querySelector(':scope > span').textContent,
        ]),
      );
      assert.deepEqual(rows, [
        ['Expense report', 'Monthly claims · 1 steps', 'Start'],
        ['Payroll', '3 steps', 'Start'],
        ['Quarter close', 'Books', 'In progress on Front desk'],
        ['Inventory', '', 'In progress'],
      ]);
    } finally {
      await p.close();
    }
  });

  test('no tasks, or a failed list, hides the block without an error', async () => {
    for (const setup of [(b) => (b.service.tasks = []), (b) => b.service.failures.set('/api/device/tasks', 'Not connected'), (b) => b.on('chat_api', () => ({ error: 'down', tasks: TASKS }))]) {
      const p = await open();
      try {
        await p.page.locator('#taskList .auto').first().waitFor();
        setup(p.bridge);
        await p.emit('tasks', null);
        await p.page.waitForFunction(() => document.getElementById('tasks').hidden);
        assert.equal(await p.page.locator('#tasks .err').count(), 0);
      } finally {
        await p.close();
      }
    }
  });

  test('an error that is not a text is no error: the tasks show', async () => {
    for (const error of [false, 0, null, {}, ['down']]) {
      const p = await open([]);
      try {
        p.bridge.on('chat_api', () => ({ error, tasks: TASKS }));
        await p.emit('tasks', null);
        await p.page.waitForFunction(() => !document.getElementById('tasks').hidden);
        assert.equal(await p.page.locator('#taskList .auto').count(), TASKS.length, JSON.stringify(error));
      } finally {
        await p.close();
      }
    }
  });

  test('the "tasks" event loads the list again', async () => {
    const p = await open([]);
    try {
      assert.equal(await visible(p.page, '#tasks'), false);
      p.bridge.service.tasks = [TASKS[1]];
      await p.emit('tasks', null);
      await p.page.locator('#taskList .auto').waitFor();
      assert.equal(await visible(p.page, '#tasks'), true);
    } finally {
      await p.close();
    }
  });
});

describe('Start', () => {
  test('disables itself, and an error takes its place', async () => {
    const p = await open();
    try {
      let fail;
      p.bridge.on('chat_api', ({ path, body }) => {
        if (path.endsWith('/start')) return new Promise((_, reject) => (fail = reject));
        return p.bridge.service.route(path, body ?? null);
      });
      const start = p.page.locator('#taskList .auto').first().locator('button');
      await start.click();
      await until(() => fail, 5000, 'start request');
      assert.equal(await start.isDisabled(), true);
      const call = p.bridge.callsOf('chat_api').at(-1);
      assert.deepEqual(call.args, { path: '/api/device/tasks/t1/start', body: {} });
      fail('Someone else took it');
      const err = p.page.locator('#taskList .auto').first().locator('.err');
      await err.waitFor();
      assert.equal(await err.textContent(), 'Someone else took it');
      assert.equal(await p.page.locator('#taskList .auto').first().locator('button').count(), 0);
      assert.equal(await p.page.locator('#taskList .auto').nth(1).locator('button').isEnabled(), true);
    } finally {
      await p.close();
    }
  });

  test('an {error} text is an error too; success ({error: false} included) loads the list again', async () => {
    const p = await open();
    try {
      p.bridge.on('chat_api', ({ path, body }) => {
        if (path === '/api/device/tasks/t1/start') return { error: 'Already started' };
        if (path === '/api/device/tasks/t2/start') {
          p.bridge.service.tasks[1].status = 'started';
          p.bridge.service.tasks[1].device = { name: 'This computer' };
          return { error: false };
        }
        return p.bridge.service.route(path, body ?? null);
      });
      await p.page.locator('#taskList .auto').first().locator('button').click();
      await p.page.locator('#taskList .err').waitFor();
      assert.equal(await p.page.textContent('#taskList .err'), 'Already started');

      const loads = p.bridge.callsOf('chat_api', '/api/device/tasks').length;
      await p.page.locator('#taskList .auto').nth(1).locator('button').click();
      await p.page.getByText('In progress on This computer').waitFor();
      assert.equal(p.bridge.callsOf('chat_api', '/api/device/tasks').length, loads + 1);
    } finally {
      await p.close();
    }
  });
});

// The Schedules tab of the cloud workspace dialog: local tasks through the
// harness's local tasks API, cloud tasks through its cloud proxy.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withCloud, openTab, settle, waitNotice, screenshot, until, accountKey } = require('../cloud_helpers');

const projects = { data: [{ id: 'p1', name: 'Website' }] };

async function inZone(env, zone) {
  const cdp = await env.context.newCDPSession(env.page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: zone });
}

// Opens the Schedules tab on the local target with a new task draft.
async function newLocalTask(env) {
  const page = env.page;
  await openTab(env, 'schedules');
  await page.locator('.cw-target[data-target="local"]').click();
  await page.getByRole('button', { name: 'New task' }).click();
  await page.locator('#cw-task-form').waitFor();
}

async function fillTask(page, { name, prompt, frequency, firstRun }) {
  await page.locator('#cw-task-name').fill(name);
  await page.locator('#cw-task-prompt').fill(prompt);
  if (frequency) await page.locator('#cw-task-frequency').selectOption(frequency);
  if (firstRun) await page.locator('#cw-task-first-run').fill(firstRun);
}

async function localTasks(env) {
  const response = await fetch(new URL('/api/local-tasks', env.url), { headers: { 'X-Quarnel-Account': accountKey } });
  return response.json();
}

test('a local task is created with the exact body and account header, and listed', async () => {
  await withCloud({ answers: { 'GET projects': projects } }, async (env) => {
    const page = env.page;
    await inZone(env, 'Europe/Berlin');
    await newLocalTask(env);
    assert.equal(await page.locator('#cw-task-folder').textContent(), `Local folder: ${env.folders[0]}`);
    assert.ok(await page.getByText('First run · Europe/Berlin').isVisible());
    await fillTask(page, { name: 'Nightly links', prompt: 'Check the links in README.md', frequency: 'daily',
      firstRun: '2027-07-01T09:00' });
    await screenshot(page, 'task-form');
    const posted = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/local-tasks');
    await page.getByRole('button', { name: 'Create task' }).click();
    const request = await posted;
    assert.equal(request.postData(), JSON.stringify({
      name: 'Nightly links', prompt: 'Check the links in README.md', model: 'worker', frequency: 'daily',
      timezone: 'Europe/Berlin', enabled: true, workspace: env.folders[0], allow_file_writes: false, mcp_tools: {},
      cloud_project_id: '', next_run_at: '2027-07-01T07:00:00.000Z', revision: 0,
    }));
    const headers = await request.allHeaders();
    assert.equal(headers['x-quarnel-account'], accountKey);
    assert.equal(headers['content-type'], 'application/json');
    await waitNotice(page, 'Task saved for local-only execution while desktop is open.');
    const card = page.locator('.cw-task');
    await card.waitFor();
    assert.equal(await card.locator('.cw-status').textContent(), 'Scheduled');
    const meta = await card.locator('.cw-row-meta').allTextContents();
    assert.match(meta[0], /^Local only · daily · Europe\/Berlin · Next /);
    assert.equal(meta[1], `${env.folders[0]} · File writes require approval · 0 MCP tools selected`);
    const stored = await localTasks(env);
    assert.equal(stored.data.length, 1);
    assert.equal(stored.data[0].account_id, accountKey);
    assert.equal(stored.data[0].revision, 1);
    await screenshot(page, 'schedules-local');
  });
});

test('a change from an older view meets the revision conflict; after a refresh it goes', async () => {
  await withCloud({ answers: { 'GET projects': projects } }, async (env) => {
    const page = env.page;
    await newLocalTask(env);
    await fillTask(page, { name: 'Weekly', prompt: 'Summarise the week', frequency: 'weekly',
      firstRun: '2027-01-04T08:00' });
    await page.getByRole('button', { name: 'Create task' }).click();
    await page.locator('.cw-task').waitFor();
    const [task] = (await localTasks(env)).data;
    // Another view of the schedules pauses the task meanwhile.
    const patched = await fetch(new URL(`/api/local-tasks/${task.id}`, env.url), {
      method: 'PATCH', headers: { 'Content-Type': 'application/json', 'X-Quarnel-Account': accountKey },
      body: JSON.stringify({ enabled: true, revision: task.revision }),
    });
    assert.equal(patched.status, 200);
    await page.locator('.cw-task').getByRole('button', { name: 'Pause' }).click();
    await page.locator('.cw-error', { hasText: 'this task changed; reload it' }).waitFor();
    assert.equal((await localTasks(env)).data[0].enabled, true);
    const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/local-tasks');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await reloaded;
    await settle(page);
    await page.locator('.cw-task').getByRole('button', { name: 'Pause' }).click();
    await waitNotice(page, 'Schedule updated.');
    await page.locator('.cw-task .cw-status', { hasText: 'Paused' }).waitFor();
    assert.equal((await localTasks(env)).data[0].revision, 3);
  });
});

test('a first run in a daylight-saving gap is refused before anything is sent', async () => {
  await withCloud({ answers: { 'GET projects': projects } }, async (env) => {
    const page = env.page;
    await inZone(env, 'America/New_York');
    await newLocalTask(env);
    let sent = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/local-tasks') sent++;
    });
    await fillTask(page, { name: 'Gap', prompt: 'Runs never', firstRun: '2027-03-14T02:30' });
    await page.getByRole('button', { name: 'Create task' }).click();
    await page.locator('.cw-error', {
      hasText: 'This time does not exist in the selected timezone. Choose another time.',
    }).waitFor();
    assert.equal(sent, 0);
    assert.ok(await page.locator('#cw-task-form').isVisible(), 'the draft stays');
    // The hour after the gap is accepted.
    await page.locator('#cw-task-first-run').fill('2027-03-14T03:30');
    await page.getByRole('button', { name: 'Create task' }).click();
    await waitNotice(page, 'Task saved for local-only');
    assert.equal((await localTasks(env)).data[0].next_run_at.slice(0, 16), '2027-03-14T07:30');
  });
});

const hour = 3600 * 1000;
const cloudTasks = {
  data: [
    { id: 't1', name: 'Digest', enabled: true, frequency: 'daily', timezone: 'UTC', trigger_type: 'schedule',
      next_run_at: new Date(Date.now() + hour).toISOString() },
    { id: 't2', name: 'On approval', enabled: true, frequency: 'hourly', timezone: 'UTC', trigger_type: 'webhook',
      webhook_url: 'https://hooks.example/t2', has_webhook_secret: false },
    { id: 't3', name: 'Follow-up', enabled: true, frequency: 'after_task', timezone: 'UTC', trigger_type: 'schedule' },
    { id: 't4', name: 'One-off', enabled: false, frequency: 'once', timezone: 'UTC', trigger_type: 'schedule' },
    { id: 't5', name: 'Busy', enabled: true, frequency: 'hourly', timezone: 'UTC', trigger_type: 'both' },
    { id: 't6', name: 'Stopped', enabled: false, frequency: 'daily', timezone: 'UTC', trigger_type: 'schedule' },
  ],
  runs: [
    { id: 'r1', task_id: 't4', status: 'needs_attention', started_at: '2026-12-01T10:00:00Z' },
    { id: 'r2', task_id: 't5', status: 'running', started_at: '2026-12-01T11:00:00Z', event_id: 'evt-1' },
    { id: 'r3', task_id: 't5', status: 'failed', started_at: '2026-12-01T09:00:00Z', error: '' },
  ],
};

test('the task status badges and the buttons each kind of cloud task offers', async () => {
  await withCloud({ answers: { 'GET projects': projects, 'GET projects/p1/tasks': cloudTasks } }, async (env) => {
    const page = env.page;
    await page.evaluate(([k, w]) => localStorage.setItem(`quarnel:cloud-selection:${k}:${w}:new`,
      JSON.stringify({ projectId: 'p1' })), [accountKey, env.folders[0]]);
    await openTab(env, 'schedules');
    await page.locator('.cw-task[data-task="t6"]').waitFor();
    const badges = await page.locator('.cw-task .cw-status').allTextContents();
    assert.deepEqual(badges, ['Scheduled', 'Listening', 'Waiting', 'Needs attention', 'Running', 'Paused']);
    const buttons = async (id) => page.locator(`.cw-task[data-task="${id}"] > .cw-actions button`).allTextContents();
    assert.deepEqual(await buttons('t1'), ['Edit', 'Pause', 'Run now', 'Delete']);
    assert.deepEqual(await buttons('t2'), ['Edit', 'Pause', 'Webhook', 'Delete']);
    assert.deepEqual(await buttons('t5'), ['Edit', 'Pause', 'Webhook', 'Run now', 'Delete']);
    assert.deepEqual(await buttons('t6'), ['Edit', 'Enable', 'Run now', 'Delete']);
    const t5 = page.locator('.cw-task[data-task="t5"]');
    assert.match(await t5.locator('> .cw-row-meta').first().textContent(), /^Cloud only · Webhook \+ hourly · UTC$/);
    assert.deepEqual(await t5.locator('.cw-run-status').allTextContents(), ['running', 'failed']);
    assert.equal(await t5.locator('.cw-run').nth(0).getByRole('button', { name: 'Stop run' }).count(), 1);
    assert.equal(await t5.locator('.cw-run-error').textContent(), 'Varnoc AI could not complete this task.');
    assert.equal(await page.locator('.cw-task[data-task="t4"] .cw-run-status').textContent(), 'needs attention');
    await screenshot(page, 'schedules-cloud');
  });
});

test('Run now keeps its idempotency key after a failure and takes a new one after success', async () => {
  await withCloud({ answers: { 'GET projects': projects, 'GET projects/p1/tasks': cloudTasks,
    'POST projects/p1/tasks/t1/run': { id: 'r9', status: 'queued' } } }, async (env) => {
    const page = env.page;
    env.cloud.once('POST projects/p1/tasks/t1/run', { status: 500, body: { error: 'down' } });
    await page.evaluate(([k, w]) => localStorage.setItem(`quarnel:cloud-selection:${k}:${w}:new`,
      JSON.stringify({ projectId: 'p1' })), [accountKey, env.folders[0]]);
    await openTab(env, 'schedules');
    const runNow = page.locator('.cw-task[data-task="t1"]').getByRole('button', { name: 'Run now' });
    await runNow.click();
    await page.locator('.cw-error', { hasText: 'Varnoc AI could not complete this workspace request' }).waitFor();
    await runNow.click();
    await waitNotice(page, 'Run queued.');
    await settle(page);
    await runNow.click();
    await until(() => env.cloud.requests('POST projects/p1/tasks/t1/run').length === 3, 15000, 'the third run');
    const keys = env.cloud.requests('POST projects/p1/tasks/t1/run').map((r) => r.headers['idempotency-key']);
    assert.match(keys[0], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(keys[1], keys[0]);
    assert.notEqual(keys[2], keys[0]);
    assert.equal(env.cloud.requests('POST projects/p1/tasks/t1/run')[0].body, null, 'no body');
  });
});

test('New task is offered for the cloud only with a project; a cloud first run in a daylight-saving gap is refused', async () => {
  await withCloud({ answers: { 'GET projects': projects, 'GET projects/p1/tasks': { data: [], runs: [] } } }, async (env) => {
    const page = env.page;
    await inZone(env, 'America/New_York');
    await openTab(env, 'schedules');
    await page.locator('.cw-empty', { hasText: 'Choose a cloud project' }).waitFor();
    const newTask = page.getByRole('button', { name: 'New task' });
    assert.equal(await newTask.count(), 0, 'no cloud project: nothing to create a task in');
    await page.locator('.cw-target[data-target="local"]').click();
    assert.equal(await newTask.count(), 1, 'a local task needs no cloud project');
    await page.locator('.cw-target[data-target="cloud"]').click();
    assert.equal(await newTask.count(), 0);
    await page.locator('#cw-project').selectOption('p1');
    await newTask.waitFor();

    await newTask.click();
    await page.locator('#cw-task-form').waitFor();
    await fillTask(page, { name: 'Gap', prompt: 'Runs never', firstRun: '2027-03-14T02:30' });
    await page.getByRole('button', { name: 'Create task' }).click();
    await page.locator('.cw-error', {
      hasText: 'This time does not exist in the selected timezone. Choose another time.',
    }).waitFor();
    assert.deepEqual(env.cloud.requests('POST projects/p1/tasks'), []);
  });
});

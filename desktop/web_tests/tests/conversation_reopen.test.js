// Reopening: a long conversation drawn from its end, older entries drawn as
// the reader scrolls up; redirected and stopped turns reopened, each entry
// showing its stored review's status; a folder opened through the dialog
// listing its conversations at once.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage } = require('../lib/env');
const h = require('../conversation_helpers');

async function withConversation(options, body) {
  const env = await h.startConversation(options);
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await h.screenshot(env.page, 'failed-reopen');
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

// A world whose store holds one folder with the given conversations, the
// folder open on the page.
async function withStoredFolder(sessions, options, body) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-reopen-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: [{ workspace, sessions }],
    ...options(workspace),
  });
  try {
    await env.fakes.gateway.setDefault({
      path: '/models', body: { data: [{ id: 'worker', description: 'The test model' }] },
    });
    await body(env, env.page, workspace);
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } catch (err) {
    await h.screenshot(env.page, 'failed-reopen');
    console.log(JSON.stringify((await h.entries(env.page).catch(() => [])).slice(-3)), env.harnessOutput.slice(-20).join('\n'));
    throw err;
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
}

// The outcome strips of the assistant entries that have one: [{status, label}].
const strips = (page) => page.locator('#transcript .entry-assistant .outcome').evaluateAll((nodes) =>
  nodes.map((n) => ({ status: n.dataset.status, label: n.querySelector('.outcome-label').textContent })));

// The texts of the muted notices of the assistant entries, in order.
const notices = (page) => page.locator('#transcript .turn-notice-muted').evaluateAll((nodes) =>
  nodes.map((n) => n.textContent));

// Reloads the page, which reopens the last conversation from the store.
async function reopen(page, sessionId, entries) {
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
  await page.waitForFunction(([s, n]) => state.sessionId === s &&
    document.querySelectorAll('#transcript .entry').length >= n, [sessionId, entries]);
}

test('a long reopened conversation draws its end at once and older entries as the reader scrolls up', async () => {
  const count = 400;
  // The system message opens the stored log, as the engine writes it; the
  // page is not given it.
  const messages = [{ role: 'system', text: 'You are a coding agent.' }];
  for (let i = 0; i < count; i++) {
    messages.push(i % 2 === 0
      ? { role: 'user', text: `Question ${i / 2}` }
      : { role: 'assistant', text: `Answer **${(i - 1) / 2}**` });
  }
  const sessions = [{ id: 'long', messages, updated: Date.now() }];
  await withStoredFolder(sessions, (workspace) => ({ localStorage: { lastWorkspace: workspace } }), async (env, page) => {
    await openPage(env);
    await page.locator('.chat-row[data-session-id="long"]').click();
    await page.waitForFunction(() => state.sessionId === 'long' &&
      document.querySelectorAll('#transcript .entry').length > 0);
    const drawn = () => page.evaluate(() => Array.from(document.querySelectorAll('#transcript .entry'))
      .map((n) => Number(n.dataset.index)));

    // The end is drawn at once, in order, and on screen; the beginning is not.
    const first = await drawn();
    assert.ok(first.length >= 10 && first.length <= 60, `entries drawn at once: ${first.length}`);
    assert.deepEqual(first, first.map((_, i) => count - first.length + i));
    const transcript = page.locator('#transcript');
    assert.equal(await transcript.locator('.entry').last().locator('.prose').textContent(), `Answer ${count / 2 - 1}`);
    assert.equal(await transcript.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 80), true);
    assert.equal(await transcript.getByText('Question 0', { exact: true }).count(), 0);
    assert.equal(await page.locator('.entries-earlier').textContent(), 'Show earlier messages');
    await h.screenshot(page, 'long-reopened');

    // Scrolling up near the top draws the older entries above; the entry
    // the reader was looking at stays where it was.
    const top = await transcript.evaluate((el) => {
      el.scrollTop = Math.floor(el.clientHeight / 2);
      const node = el.querySelector('.entry');
      return { index: node.dataset.index, y: node.getBoundingClientRect().top };
    });
    await page.waitForFunction((n) => document.querySelectorAll('#transcript .entry').length > n, first.length);
    const kept = await page.evaluate((index) =>
      document.querySelector(`#transcript .entry[data-index="${index}"]`).getBoundingClientRect().top, top.index);
    assert.ok(Math.abs(kept - top.y) <= 2, `the entry stayed in place: ${top.y} → ${kept}`);

    // On to the beginning: every entry, once, in order, and no button left.
    await h.until(async () => {
      await transcript.evaluate((el) => { el.scrollTop = 0; });
      return (await page.locator('#transcript .entry').count()) === count;
    }, 30000, 'the whole conversation drawn');
    assert.deepEqual(await drawn(), messages.slice(1).map((_, i) => i));
    assert.equal(await page.locator('.entries-earlier').count(), 0);
    assert.equal(await transcript.getByText('Question 0', { exact: true }).isVisible(), true);

    // A turn streams into the end of the long conversation.
    await env.fakes.gateway.enqueue(h.textReply(['A new', ' answer.']));
    await h.send(page, 'One more');
    await h.waitForStatus(page, 'completed');
    assert.equal(await transcript.locator('.entry').last().locator('.prose').textContent(), 'A new answer.');
    assert.equal(await page.locator('#transcript .entry').count(), count + 2);
  });
});

test('"Show earlier messages" draws the older entries', async () => {
  const messages = [];
  for (let i = 0; i < 120; i++) messages.push({ role: i % 2 ? 'assistant' : 'user', text: `m${i}` });
  const sessions = [{ id: 'short', messages, updated: Date.now() }];
  const options = (workspace) => ({ localStorage: { lastWorkspace: workspace, lastSession: 'short' } });
  await withStoredFolder(sessions, options, async (env, page) => {
    await openPage(env);
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry').length > 0);
    assert.ok((await page.locator('#transcript .entry').count()) < 120);
    await h.until(async () => {
      // A click that scrolls nothing into view: the button alone draws.
      const button = page.locator('.entries-earlier');
      if (await button.count()) await button.dispatchEvent('click').catch(() => {});
      return (await page.locator('#transcript .entry').count()) === 120;
    }, 15000, 'every entry drawn');
    assert.equal(await page.locator('#transcript .entry .bubble').first().textContent(), 'm0');
  });
});

test('a redirected turn reopened: its review on the turn\'s last entry', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.heldTextReply(['Planning', ' the work.']));
    await env.fakes.gateway.enqueue(h.textReply(['Tests first, then.']));
    await h.send(page, 'Plan the work');
    await page.waitForFunction(() => {
      const proses = document.querySelectorAll('#transcript .prose');
      return proses.length && proses[proses.length - 1].textContent === 'Planning';
    });
    const steered = page.waitForResponse((r) => /\/api\/turns\/turn-\d+\/steer$/.test(r.url()));
    await h.send(page, 'Write tests first');
    assert.equal((await steered).status(), 202);
    await env.fakes.gateway.release(2);
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-user').length === 2);
    await h.waitForStatus(page, 'completed');
    await page.waitForFunction(() => state.runs.size === 0);
    const live = await strips(page);
    assert.deepEqual(live, [{ status: 'redirected', label: 'Redirected' }, { status: 'completed', label: 'Completed' }]);

    const session = await page.evaluate(() => state.sessionId);
    await reopen(page, session, 4);
    assert.deepEqual((await h.entries(page)).map((e) => e.role), ['user', 'assistant', 'user', 'assistant']);
    // Loaded entries take their review's status: the turn has one review.
    assert.deepEqual(await strips(page), [{ status: 'completed', label: 'Completed' }]);
    await h.screenshot(page, 'redirected-reopened');
  });
});

test('a turn the user stopped reads "Stopped" live and its review\'s "Interrupted" reopened', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.textReply(['Fine.']));
    await h.send(page, 'First');
    await h.waitForStatus(page, 'completed');
    await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' for a long time']));
    await h.send(page, 'Take your time');
    await page.waitForFunction(() => {
      const proses = document.querySelectorAll('#transcript .prose');
      return proses.length === 2 && proses[1].textContent === 'Working on it';
    });
    const interrupt = page.waitForRequest((r) => /\/api\/turns\/turn-\d+\/interrupt$/.test(r.url()));
    await page.locator('#sendButton').click();
    await interrupt;
    await h.waitForStatus(page, 'stopped');
    await env.fakes.gateway.release(2);
    await page.waitForFunction(() => state.runs.size === 0);
    const live = await strips(page);
    assert.deepEqual(live, [{ status: 'completed', label: 'Completed' }, { status: 'stopped', label: 'Stopped' }]);
    assert.deepEqual(await notices(page), ['Interrupted.']);

    const session = await page.evaluate(() => state.sessionId);
    await reopen(page, session, 4);
    assert.deepEqual(await strips(page),
      [{ status: 'completed', label: 'Completed' }, { status: 'interrupted', label: 'Interrupted' }]);
    await h.screenshot(page, 'stopped-reopened');
  });
});

test('a folder opened through the dialog shows its conversations in the sidebar at once', async () => {
  const sessions = [
    { id: 'older', prompt: 'Tidy the docs', updated: Date.now() - 3600e3 },
    { id: 'newer', prompt: 'Fix the build', updated: Date.now() },
  ];
  await withStoredFolder(sessions, (workspace) => ({ pickFolder: workspace }), async (env, page, workspace) => {
    await openPage(env);
    const project = page.locator(`.project[data-workspace="${workspace}"]`);
    await project.waitFor();
    assert.equal(await project.locator('.project-toggle').getAttribute('aria-expanded'), 'false');
    await page.getByRole('button', { name: 'Open folder…' }).click();
    await page.locator('#conversation').waitFor();
    await project.locator('.chat-row[data-session-id="newer"]').waitFor();
    assert.equal(await project.locator('.project-toggle').getAttribute('aria-expanded'), 'true');
    assert.deepEqual(await project.locator('.chat-label').allTextContents(), ['Fix the build', 'Tidy the docs']);
    await h.screenshot(page, 'folder-opened');
  });
});

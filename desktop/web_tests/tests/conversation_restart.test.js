// A restart with a long conversation (hundreds of turns, a table of 600 rows
// in its last answer): the page reopens it from the store while the
// gateway's model list is still on its way, drawing its newest entries
// first, and says that it opens until then: the main area is never the
// empty screen of a new conversation, nor blank.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage } = require('../lib/env');
const h = require('../conversation_helpers');

const kTurns = 300;
const kRows = 600;

// The stored conversation: kTurns questions and answers of a paragraph or
// two, some with code, the last answer a table of kRows rows.
function longConversation() {
  const messages = [{ role: 'system', text: 'You are a coding agent.' }];
  for (let i = 0; i < kTurns; i++) {
    messages.push({ role: 'user', text: `Question ${i}: what does calc.py do on line ${i}?` });
    let answer = `Answer ${i}: the function reads the **file** and returns its lines, so that each ` +
      '`caller` can check what changed in this module. '.repeat(4);
    if (i % 5 === 0) answer += `\n\n\`\`\`python\ndef step_${i}(x):\n    return x + ${i}\n\`\`\``;
    if (i === kTurns - 1) {
      const rows = ['| # | file | status | time |', '|---|------|:------:|-----:|'];
      for (let r = 0; r < kRows; r++) rows.push(`| ${r} | \`src/mod${r % 40}/file${r}.cc\` | **ok** | ${(r * 7) % 300} ms |`);
      answer = `The timings of every check:\n\n${rows.join('\n')}\n\nAll ${kRows} checks passed.`;
    }
    messages.push({ role: 'assistant', text: answer });
  }
  return messages;
}

// Records, every frame from the page's start, what its main area shows:
// "start" (a start screen), "opening" (the conversation on its way),
// "empty" (a new conversation's screen), "blank" (nothing), or "entries"
// with the number of table rows drawn; and the connection button's label.
function recordFrames() {
  window.__frames = [];
  const look = () => {
    const start = document.getElementById('start-screen');
    const transcript = document.getElementById('transcript');
    const connection = document.getElementById('connection-button') || document.querySelector('.connection');
    let shows = 'blank';
    if (start && !start.hidden && start.textContent.trim()) shows = 'start';
    else if (transcript && transcript.querySelector('.entry')) shows = 'entries';
    else if (transcript && transcript.querySelector('.conv-opening')) shows = 'opening';
    else if (transcript && transcript.querySelector('.conv-empty')) shows = 'empty';
    window.__frames.push({
      shows,
      rows: transcript ? transcript.querySelectorAll('.entry:last-child tbody tr').length : 0,
      connection: connection ? connection.textContent.trim() : '',
      at: performance.now(),
    });
    if (window.__frames.length < 5000) requestAnimationFrame(look);
  };
  // From the page's first frame with its scripts run (they run at the end
  // of its body, boot's first drawing with them).
  document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(look));
}

test('a restart draws the long conversation while the models still load, never an empty area', async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-restart-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: [{ workspace, sessions: [{ id: 'long', messages: longConversation(), updated: Date.now() }] }],
    localStorage: { lastWorkspace: workspace, lastSession: 'long' },
  });
  try {
    const page = env.page;
    // The gateway holds its model list until the test lets it go.
    const models = JSON.stringify({ data: [{ id: 'worker' }] });
    await env.fakes.gateway.enqueue({
      path: '/models', status: 200, contentType: 'application/json',
      pieces: [{ data: models, waitForRelease: true }],
    });
    await page.addInitScript(recordFrames);
    // Boot ends only once the models have come: the page is opened without
    // waiting for that.
    await page.goto(env.url);
    await page.waitForFunction((rows) => state.sessionId === 'long' &&
      document.querySelectorAll('#transcript .entry:last-child tbody tr').length === rows, kRows);
    // Drawn while the model list is still held: the conversation waited
    // for no answer of the gateway.
    const frames = await page.evaluate(() => window.__frames);
    const drawnAt = frames.findIndex((f) => f.shows === 'entries');
    assert.ok(drawnAt >= 0, 'the conversation was drawn');
    assert.equal(frames[drawnAt].connection, 'Connecting…', 'the models were still loading');
    assert.equal(frames[drawnAt].rows, kRows, 'the newest entry came whole, with its table');
    assert.equal(await page.evaluate(() => state.modelsStatus), 'loading');
    // Newest first: the last answer and the turns before it, not the
    // beginning.
    const transcript = page.locator('#transcript');
    assert.equal(await transcript.getByText('Question 0:', { exact: false }).count(), 0);
    assert.ok(await transcript.getByText(`Question ${kTurns - 1}:`, { exact: false }).isVisible());
    assert.equal(await transcript.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 80), true);
    // Until then, from the first frame: the conversation on its way; never
    // a start screen, a new conversation's screen or a blank area.
    const before = frames.slice(0, drawnAt).map((f) => f.shows);
    assert.deepEqual(before.filter((s) => s !== 'opening'), [], before.join(','));
    assert.ok(frames.slice(drawnAt).every((f) => f.shows === 'entries'), 'the entries stay');
    await h.screenshot(page, 'restart-long-drawn');

    // The model list then comes; the conversation stays as it was.
    await env.fakes.gateway.release(1);
    await page.waitForFunction(() => state.modelsStatus === 'ready');
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    assert.equal(await page.locator('#transcript .entry:last-child tbody tr').count(), kRows);
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } catch (err) {
    await h.screenshot(env.page, 'failed-restart');
    throw err;
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
});

test('a stored conversation that is gone: the folder opens on a new conversation', async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-restart-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: [{ workspace, sessions: [{ id: 'other', messages: [{ role: 'user', text: 'Hello' }], updated: Date.now() }] }],
    localStorage: { lastWorkspace: workspace, lastSession: 'gone' },
  });
  try {
    const page = env.page;
    await openPage(env);
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    assert.equal(await page.evaluate(() => [state.workspace, state.sessionId, state.opening]).then(JSON.stringify),
      JSON.stringify([workspace, null, null]));
    assert.ok(await page.getByText('What are we working on?').isVisible());
    assert.equal(await page.locator('.conv-opening').count(), 0);
    assert.equal(await page.locator('#notice-text').textContent(), '');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
});

// The transcript: model mark-up shown as text, a paused turn and its
// Resume, Copy and Branch.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../conversation_helpers');

async function withConversation(options, body) {
  const env = await h.startConversation(options);
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await h.screenshot(env.page, 'failed-transcript');
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

const RESUME_PROMPT = 'Resume the interrupted task from the last completed action. Use this ' +
  'conversation’s saved tool results and current files; preserve completed work and finish the ' +
  'outstanding plan.';

test('mark-up in model text is shown as text, beside the Markdown subset', async () => {
  await withConversation({}, async (env, page) => {
    const reply = 'Look: <script>window.__pwned = 1</script> and <img src="x" onerror="window.__pwned = 2">\n\n' +
      '| Name | Value |\n|---|---|\n| **a** | `<b>` |\n| b |\n\n```html\n<i>code</i>\n```\n- one\n- two';
    await env.fakes.gateway.enqueue(h.textReply([reply.slice(0, 30), reply.slice(30)]));
    await h.send(page, 'Show me <b>markup</b>');
    await h.waitForStatus(page, 'completed');
    const prose = page.locator('#transcript .prose');
    assert.equal(await page.locator('#transcript script, #transcript img, #transcript i, #transcript b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const text = await prose.textContent();
    assert.ok(text.includes('<script>window.__pwned = 1</script>'));
    assert.ok(text.includes('<img src="x" onerror="window.__pwned = 2">'));
    assert.equal(await page.locator('#transcript .bubble').textContent(), 'Show me <b>markup</b>');
    assert.deepEqual(await prose.locator('td').evaluateAll((cells) => cells.map((c) => c.innerHTML)),
      ['<strong>a</strong>', '<code>&lt;b&gt;</code>', 'b', '']);
    assert.equal(await prose.locator('pre code').textContent(), '<i>code</i>');
    assert.equal(await prose.locator('li').count(), 2);
    await h.screenshot(page, 'markup-as-text');
  });
});

test('a turn paused on a usage limit offers Resume, which checks the allowance and resumes', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue({
      path: '/chat/completions', status: 429,
      body: { error: { code: 'insufficient_quota', message: 'The usage quota is used up.' } },
    });
    await h.send(page, 'Do the long task');
    await h.waitForStatus(page, 'paused');
    const entry = page.locator('#transcript .entry-assistant').last();
    assert.equal(await entry.locator('.outcome-label').textContent(), 'Paused · quota');
    assert.match(await entry.locator('.outcome-detail').first().textContent(),
      /^Progress is saved\. Resume checks your allowance before continuing\./);
    assert.deepEqual(await entry.locator('.outcome-buttons button').evaluateAll((b) => b.map((x) => x.textContent)),
      ['Resume', 'View usage']);
    assert.equal(await entry.locator('.turn-notice-error').count(), 0);
    await h.screenshot(page, 'paused');

    // The allowance is still used up: the usage dialog opens, nothing starts.
    let windows = [{ percent_used: 100, resets_at: new Date(Date.now() + 3600e3).toISOString() }];
    await page.route('**/api/account/usage', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ windows }),
    }));
    await entry.locator('[data-action="resume"]').click();
    await page.locator('#usage-backdrop').waitFor();
    await page.waitForFunction(() =>
      document.getElementById('announcer').textContent === 'Quota is still exhausted. Progress is saved.');
    assert.equal(env.turnBodies.length, 1);
    await page.keyboard.press('Escape');
    await page.locator('#usage-backdrop').waitFor({ state: 'hidden' });

    // A window at 100 whose reset lies in the past is available again.
    windows = [{ percent_used: 100, resets_at: new Date(Date.now() - 60e3).toISOString() }, { percent_settled: 12 }];
    await env.fakes.gateway.enqueue(h.textReply(['Picking up where I stopped.']));
    await page.locator('#composer-input').fill('My next question');
    await entry.locator('[data-action="resume"]').click();
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    const resumed = JSON.parse(env.turnBodies[1]);
    assert.equal(resumed.prompt, RESUME_PROMPT);
    // The resume prompt did not take the composer's place.
    assert.equal(await page.inputValue('#composer-input'), 'My next question');
    assert.equal(resumed.sessionId, JSON.parse(await page.evaluate(() => JSON.stringify(state.sessionId))));
    const list = await h.entries(page);
    assert.deepEqual(list.map((e) => e.status), ['', 'resumed', '', 'completed']);
    assert.equal(list[2].text, RESUME_PROMPT);
    assert.equal(await page.locator('#transcript .entry-assistant').first().locator('.outcome-label').textContent(),
      'Resumed');
    await h.screenshot(page, 'resumed');
  });
});

test('Copy puts the plain text on the clipboard; Branch continues a copy up to that turn', async () => {
  await withConversation({}, async (env, page) => {
    await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(env.url).origin });
    await env.fakes.gateway.enqueue(h.textReply(['The **first** answer.']));
    await h.send(page, 'First question');
    await h.waitForStatus(page, 'completed');
    await env.fakes.gateway.enqueue(h.textReply(['The second answer.']));
    await h.send(page, 'Second question');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    const source = await page.evaluate(() => state.sessionId);
    // A live turn that ended takes its stored positions, as a reopened one:
    // each entry can be branched from.
    await page.waitForFunction(() => document.querySelectorAll('#transcript [data-action="branch"]').length === 4);

    // Reopened from the store, the entries carry their positions.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry').length === 4);
    assert.equal(await page.evaluate(() => state.sessionId), source);
    const first = page.locator('#transcript .entry-assistant').first();
    await first.hover();
    await h.screenshot(page, 'actions');
    const copy = first.locator('[data-action="copy"]');
    await copy.click();
    await page.waitForFunction(() => document.querySelector('#transcript [data-action="copy"].copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'The **first** answer.');
    await page.waitForFunction(() => !document.querySelector('#transcript [data-action="copy"].copied'),
      null, { timeout: 15000 });

    const branched = page.waitForRequest((r) => /\/api\/sessions\/[^/]+\/branch$/.test(r.url()));
    await first.locator('[data-action="branch"]').click();
    const request = await branched;
    const seq = await page.evaluate(() => state.messages[1].seq);
    assert.equal(request.url().includes(`/api/sessions/${encodeURIComponent(source)}/branch`), true);
    assert.deepEqual(JSON.parse(request.postData()), { workspace: env.folders[0], atSeq: seq });
    await page.waitForFunction((s) => state.sessionId && state.sessionId !== s, source);
    const list = await h.entries(page);
    assert.deepEqual(list.map((e) => e.role), ['user', 'assistant']);
    assert.equal(list[0].text, 'First question');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    // The branch is a conversation of its own in the sidebar.
    await page.waitForFunction(() => document.querySelectorAll('.project-body .chat-row[data-session-id]').length === 2);

    const branch = await page.evaluate(() => state.sessionId);
    await env.fakes.gateway.enqueue(h.textReply(['On the branch.']));
    await h.send(page, 'Third question');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    assert.equal(JSON.parse(env.turnBodies[env.turnBodies.length - 1]).sessionId, branch);
    const chats = await h.chatRequests(env);
    const last = chats[chats.length - 1].body;
    assert.match(last, /First question/);
    assert.doesNotMatch(last, /Second question/);
    await h.screenshot(page, 'branched');
  });
});

// The conversation screen's turns: the request, the stream's effects on the
// transcript, Stop, and directions typed during a turn.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../conversation_helpers');

async function withConversation(options, body) {
  const env = await h.startConversation(options);
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await h.screenshot(env.page, 'failed');
      console.log(JSON.stringify(await h.entries(env.page)), env.harnessOutput.join('\n'));
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

test('a typed request: its exact body, deltas growing in place, tool and diff blocks, the outcome', async () => {
  await withConversation({}, async (env, page) => {
    const [folder] = env.folders;
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'write', { path: 'notes.txt', content: 'one\ntwo\n' }));
    await env.fakes.gateway.enqueue(h.heldTextReply(['Wrote **notes.txt**.', ' It has', ' two lines.']));

    // The composer's choices: Auto mode, another model, high effort, web when needed.
    await page.locator('#modeButton').click();
    await page.locator('#modeMenu [data-mode="auto"]').click();
    assert.equal(await page.locator('#modeButton .mode-label').textContent(), 'Auto');
    await page.locator('#modelButton').click();
    await page.locator('#modelPopover [data-model="fast-model"]').click();
    await page.locator('#modelPopover [data-effort="high"]').click();
    await h.screenshot(page, 'model-popover');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modelButton .model-label').textContent(), 'Fast Model · High');
    await page.locator('#webButton').click();
    await page.locator('#webPopover [data-web="auto"]').click();
    assert.equal(await page.locator('#webButton .web-label').textContent(), 'Web · When needed');
    assert.equal(await page.locator('#composerHint').textContent(),
      'Web grounding on · searches are billed to your quota');

    await h.send(page, '  Write the notes  ');
    // A new file still asks in Auto mode.
    await page.locator('#approvalOverlay [data-answer="once"]').click();
    await page.locator('#transcript .prose').first().waitFor();
    assert.deepEqual(env.turnBodies, [JSON.stringify({
      cloudProjectId: '', cloudAccountId: '', mcpConnectionIds: [], useProjectFiles: false,
      workspace: folder, sessionId: null, prompt: 'Write the notes', planMode: false, auto: true,
      teamMode: false, teamExecute: false, workerModel: '', thinking: 'high', model: 'fast-model',
      webSearch: 'auto',
    })]);
    assert.equal(await page.locator('#composer-input').inputValue(), '');
    assert.equal(await page.locator('#sendButton').getAttribute('aria-label'), 'Stop current task');

    // The tool block, then the diff block right after it, then the prose.
    const tool = page.locator('#transcript .tool-call');
    assert.equal(await tool.locator('.tool-name').textContent(), 'write');
    assert.equal(await tool.locator('.tool-summary').textContent(), 'notes.txt');
    const diff = page.locator('#transcript .diff-block');
    assert.equal(await diff.locator('.diff-target').textContent(), 'notes.txt');
    assert.equal(await diff.locator('.diff-added').textContent(), '+2');
    assert.equal(await diff.locator('.diff-removed').textContent(), '−0');
    assert.deepEqual(await diff.locator('.diff-line').evaluateAll((rows) => rows.map((r) => r.textContent)),
      ['+one', '+two']);
    const order = await page.locator('#transcript .entry-assistant .assistant-content > *')
      .evaluateAll((nodes) => nodes.map((n) => n.className.split(' ')[0]));
    assert.deepEqual(order, ['tool-call', 'diff-block', 'prose', 'outcome']);

    // The prose grows in place: the same element, an opened tool call stays open.
    await tool.locator('.tool-head').click();
    assert.match(await tool.locator('.tool-body').textContent(), /Content\s*one\s*two/);
    const prose = await page.locator('#transcript .prose').elementHandle();
    assert.equal(await prose.innerHTML(), '<p>Wrote <strong>notes.txt</strong>.</p>');
    await h.screenshot(page, 'streaming');
    for (const grown of ['Wrote notes.txt. It has', 'Wrote notes.txt. It has two lines.']) {
      await env.fakes.gateway.release(1);
      await page.waitForFunction(([node, want]) => node.textContent === want, [prose, grown]);
      assert.equal(await prose.evaluate((node) => node.isConnected), true);
      assert.equal(await tool.evaluate((node) => node.classList.contains('open')), true);
    }
    await env.fakes.gateway.release(1);
    await h.waitForStatus(page, 'completed');
    const strip = page.locator('#transcript .outcome');
    assert.equal(await strip.locator('.outcome-label').textContent(), 'Completed');
    // Once the turn has ended, its stored review gives the counts and the tool results.
    await strip.locator('.outcome-tools').waitFor();
    assert.equal(await strip.locator('.outcome-counts').textContent(), '1 file · +2 −0 · 1 tool call · 2 steps');
    assert.equal(await page.locator('#transcript .thinking').textContent(), 'Thought · 2 steps');
    assert.equal(await tool.evaluate((node) => node.classList.contains('open')), true);
    assert.equal(fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8'), 'one\ntwo\n');
    assert.equal(await page.locator('#sendButton').getAttribute('aria-label'), 'Send message');
    await h.screenshot(page, 'tool-diff-outcome');

    // The next message continues the conversation the first one started.
    const started = await page.evaluate(() => state.sessionId);
    assert.match(started, /^session-\d+$/);
    await env.fakes.gateway.enqueue(h.textReply(['Again.']));
    await h.send(page, 'Once more');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    assert.equal(JSON.parse(env.turnBodies[1]).sessionId, started);
  });
});

test('Stop before "started" cancels the request; Stop after it interrupts the turn', async () => {
  await withConversation({}, async (env, page) => {
    // The turn request is held on its way, so that "started" cannot arrive.
    let passRequest;
    const held = new Promise((resolve) => { passRequest = resolve; });
    await page.route('**/api/turns', async (route) => {
      await held;
      await route.continue().catch(() => {});
    });
    await h.send(page, 'Start something');
    await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
    await page.locator('#sendButton').click();
    await h.waitForStatus(page, 'stopped');
    passRequest();
    const strip = page.locator('#transcript .outcome');
    assert.equal(await strip.locator('.outcome-label').textContent(), 'Stopped');
    assert.equal(await strip.locator('[data-action="retry"]').count(), 1);
    assert.equal(await page.locator('#sendButton').getAttribute('aria-label'), 'Send message');
    await page.unroute('**/api/turns');

    // After "started": the interrupt route, "interrupted", the entry stopped.
    await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' for a long time']));
    await h.send(page, 'Take your time');
    await page.waitForFunction(() => {
      const proses = document.querySelectorAll('#transcript .prose');
      return proses.length && proses[proses.length - 1].textContent === 'Working on it';
    });
    const interrupt = page.waitForRequest((r) => /\/api\/turns\/turn-\d+\/interrupt$/.test(r.url()));
    await page.locator('#sendButton').click();
    await interrupt;
    await h.waitForStatus(page, 'stopped');
    const last = page.locator('#transcript .entry-assistant').last();
    assert.equal(await last.locator('.turn-notice-muted').textContent(), 'Interrupted.');
    assert.equal(await last.locator('.outcome-label').textContent(), 'Stopped');
    await h.screenshot(page, 'stopped');
    await env.fakes.gateway.release(2);

    // Retry sends the prompt again; what the user had begun to write stays
    // in the composer and in its draft.
    await env.fakes.gateway.enqueue(h.textReply(['Done at last.']));
    await page.locator('#composer-input').fill('A half-written thought');
    await last.locator('[data-action="retry"]').click();
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 3);
    await h.waitForStatus(page, 'completed');
    assert.equal(JSON.parse(env.turnBodies[env.turnBodies.length - 1]).prompt, 'Take your time');
    assert.equal(await page.inputValue('#composer-input'), 'A half-written thought');
    assert.equal(await page.evaluate((w) => localStorage.getItem(`draft:${w}`), env.folders[0]),
      'A half-written thought');
  });
});

test('directions typed before "started" are posted after it, in order, and shown as redirected', async () => {
  await withConversation({}, async (env, page) => {
    const order = [];
    page.on('response', (r) => {
      if (new URL(r.url()).pathname === '/api/turns') order.push('started');
    });
    page.on('request', (r) => {
      if (/\/steer$/.test(r.url())) order.push(`steer ${r.postData()}`);
    });
    let passRequest;
    const held = new Promise((resolve) => { passRequest = resolve; });
    await page.route('**/api/turns', async (route) => {
      await held;
      await route.continue();
    });
    await env.fakes.gateway.enqueue(h.heldTextReply(['Planning', ' the work.']));
    await env.fakes.gateway.enqueue(h.textReply(['Tests first, then.']));

    await h.send(page, 'Plan the work');
    await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
    await h.send(page, 'Actually, write tests first');
    assert.equal(await page.locator('#composerHint').textContent(),
      '1 direction waiting for a safe boundary · Enter redirects again · Stop interrupts');
    assert.equal(await page.locator('#composer-input').inputValue(), '');
    await h.send(page, 'and keep them small');
    assert.equal(await page.locator('#composerHint').textContent(),
      '2 directions waiting for a safe boundary · Enter redirects again · Stop interrupts');
    passRequest();
    await h.until(() => order.length === 3, 10000, 'both directions posted');
    await page.waitForFunction(() => document.querySelector('#transcript .prose'));
    assert.deepEqual(order, ['started', 'steer {"prompt":"Actually, write tests first"}',
      'steer {"prompt":"and keep them small"}']);
    // Posted, not yet applied: both still wait for the boundary.
    assert.equal(await page.locator('#composerHint').textContent(),
      '2 directions waiting for a safe boundary · Enter redirects again · Stop interrupts');
    await env.fakes.gateway.release(2);

    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-user').length === 3);
    await h.waitForStatus(page, 'completed');
    const list = await h.entries(page);
    assert.deepEqual(list.map((e) => [e.role, e.status]), [
      ['user', ''], ['assistant', 'redirected'], ['user', ''], ['assistant', 'redirected'],
      ['user', ''], ['assistant', 'completed'],
    ]);
    assert.equal(list[2].text, 'Actually, write tests first');
    assert.equal(list[4].text, 'and keep them small');
    assert.match(list[1].text, /Planning the work\.Redirected/);
    assert.match(list[5].text, /Tests first, then\./);
    assert.equal(await page.locator('#composerHint').textContent(), 'Enter to send · Shift+Enter for a new line');
    await h.screenshot(page, 'redirected');
    // One turn: the directions entered its log.
    assert.equal(env.turnBodies.length, 1);
    const chats = await h.chatRequests(env);
    assert.match(chats[chats.length - 1].body, /Actually, write tests first[\s\S]*and keep them small/);
  });
});

test('a direction refused at the final boundary becomes the next turn, with the same settings', async () => {
  await withConversation({}, async (env, page) => {
    await page.route('**/api/turns/*/steer', (route) => route.fulfill({
      status: 409, contentType: 'application/json',
      body: JSON.stringify({ error: 'this turn has already reached its final boundary' }),
    }));
    await page.locator('#modeButton').click();
    await page.locator('#modeMenu [data-mode="plan"]').click();
    assert.equal(await page.locator('#composerHint').textContent(), 'Plan mode · workspace changes are refused');
    await env.fakes.gateway.enqueue(h.heldTextReply(['Looking', ' around.']));
    await env.fakes.gateway.enqueue(h.textReply(['And the follow-up.']));
    await h.send(page, 'Look around');
    await page.waitForFunction(() => document.querySelector('#transcript .prose'));
    await h.send(page, 'Then summarise');
    await page.waitForFunction(() => document.getElementById('announcer').textContent ===
      'The turn had just finished, so that direction will start next.');
    await env.fakes.gateway.release(2);
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    assert.equal(env.turnBodies.length, 2);
    const [first, second] = env.turnBodies.map((b) => JSON.parse(b));
    assert.equal(second.prompt, 'Then summarise');
    assert.equal(second.sessionId, await page.evaluate(() => state.sessionId));
    assert.match(second.sessionId, /^session-/);
    for (const key of ['planMode', 'auto', 'teamMode', 'thinking', 'model', 'webSearch', 'workspace']) {
      assert.equal(second[key], first[key], key);
    }
    assert.equal(second.planMode, true);
  });
});

test('a refused turn request restores the draft; drafts are kept per folder', async () => {
  await withConversation({ folders: ['alpha', 'beta'] }, async (env, page) => {
    const [alpha, beta] = env.folders;
    await page.route('**/api/turns', (route) => route.fulfill({
      status: 409, contentType: 'application/json',
      body: JSON.stringify({ error: 'stop the local scheduled task before starting a coding turn' }),
    }));
    await h.send(page, 'Refused request');
    await h.waitForStatus(page, 'failed');
    const entry = page.locator('#transcript .entry-assistant');
    assert.equal(await entry.locator('.turn-notice-error').textContent(),
      'stop the local scheduled task before starting a coding turn');
    assert.equal(await entry.locator('[data-action="retry"]').count(), 1);
    assert.equal(await page.locator('#composer-input').inputValue(), 'Refused request');
    assert.equal(await page.evaluate((w) => localStorage.getItem(`draft:${w}`), alpha), 'Refused request');
    await page.waitForFunction(() => document.getElementById('announcer').textContent ===
      'Message failed to send. Your draft was restored.');
    await h.screenshot(page, 'refused');

    // Each folder has its own draft.
    await page.locator(`.project[data-workspace="${beta}"] .project-toggle`).click();
    assert.equal(await page.locator('#composer-input').inputValue(), '');
    await page.locator('#composer-input').pressSequentially('beta draft');
    assert.equal(await page.evaluate((w) => localStorage.getItem(`draft:${w}`), beta), 'beta draft');
    await page.locator(`.project[data-workspace="${alpha}"] .project-toggle`).click();
    assert.equal(await page.locator('#composer-input').inputValue(), 'Refused request');
    await page.locator(`.project[data-workspace="${beta}"] .project-toggle`).click();
    assert.equal(await page.locator('#composer-input').inputValue(), 'beta draft');
  });
});

test('a model list that cannot be read shows the notice with Retry', async () => {
  const env = await h.startConversation({
    models: { status: 503, body: { error: { message: 'models are resting' } } },
  });
  try {
    const page = env.page;
    await page.locator('#notice').waitFor();
    assert.match(await page.locator('#notice-text').textContent(), /^Models are unavailable: the gateway returned 503/);
    assert.equal(await page.locator('#notice-action').textContent(), 'Retry');
    await page.locator('#modelButton').click();
    assert.match(await page.locator('#modelPopover').textContent(), /Could not load models: /);
    assert.equal(await page.locator('#modelPopover [data-action="retry-models"]').textContent(),
      'Retry model connection');
    await env.fakes.gateway.setDefault({ path: '/models', body: { data: [{ id: 'worker', description: '' }] } });
    await page.locator('#modelPopover [data-action="retry-models"]').click();
    await page.locator('#notice').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#modelButton .model-label').textContent(), 'Worker');
  } finally {
    await env.close();
  }
});

test('a new conversation is listed in the sidebar while its first turn runs', async () => {
  await withConversation({}, async (env, page) => {
    await page.locator('.chat-row.chat-status', { hasText: 'No chats yet' }).waitFor();
    await env.fakes.gateway.enqueue(h.heldTextReply(['Starting', ' and done.']));
    await h.send(page, 'Build the new thing');
    await page.waitForFunction(() => !!state.sessionId);
    const id = await page.evaluate(() => state.sessionId);
    const row = page.locator(`.chat-row[data-session-id="${id}"]`);
    await row.waitFor();
    assert.equal(await row.locator('.chat-label').textContent(), 'Build the new thing');
    assert.equal(await row.locator('.chat-working').count(), 1);
    assert.equal(await row.getAttribute('aria-current'), 'true');
    assert.equal(await page.locator('.chat-row.chat-status').count(), 0);
    await env.fakes.gateway.release(2);
    await h.waitForStatus(page, 'completed');
    // Listed from the store once the turn ended: one row, no longer working.
    await page.waitForFunction((sid) => {
      const rows = document.querySelectorAll(`.chat-row[data-session-id="${sid}"]`);
      return rows.length === 1 && !rows[0].querySelector('.chat-working');
    }, id);
  });
});

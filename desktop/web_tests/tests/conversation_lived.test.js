// The conversation as its user lives it: directions typed before a Stop come
// back, a retried reply shows only its retry, a reply cut short says so, the
// text of a stopped or interrupted reply is there on reopening, a tool shows
// its row while it runs and its failure on the row, a failed turn keeps its
// reason, a failing turn never takes an older turn's stored results, a team
// hand-back settles live, and the view stays where a reader scrolled to.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../conversation_helpers');

const withConversation = (options, body) => h.withConversation(options, body, 'failed-lived');

const frame = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
const streamError = { error: { message: 'connection reset by peer', code: 'server_error' } };

const lastProseIs = (page, text) => page.waitForFunction((want) => {
  const proses = document.querySelectorAll('#transcript .entry-assistant:last-child .prose');
  return proses.length && proses[proses.length - 1].textContent === want;
}, text);

const lastEntry = (page) => page.locator('#transcript .entry-assistant').last();

// Reloads the page, which reopens the last conversation from the store.
async function reopen(page, sessionId) {
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
  await page.waitForFunction((s) => state.sessionId === s &&
    document.querySelectorAll('#transcript .entry-assistant').length > 0, sessionId);
}

// Opens the conversation again until `selector` shows in it (the turn's
// final record may be written a moment after its stream ended).
async function reopenUntil(page, sessionId, selector) {
  await h.until(async () => {
    await page.evaluate((id) => openConversation(state.workspace, id), sessionId);
    await page.waitForFunction((id) => state.sessionId === id, sessionId);
    return page.locator(selector).count();
  }, 15000, selector);
}

test('Stop with two directions waiting: both come back after the draft, nothing starts', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' for a long time']));
    await h.send(page, 'Take your time');
    await lastProseIs(page, 'Working on it');
    const posted = [];
    page.on('response', (r) => { if (/\/steer$/.test(r.url())) posted.push(r.status()); });
    await h.send(page, 'First direction');
    await h.send(page, 'Second direction');
    await h.until(() => posted.length === 2, 10000, 'both directions accepted');
    assert.deepEqual(posted, [202, 202]);
    assert.match(await page.locator('#composerHint').textContent(), /^2 directions waiting for a safe boundary/);
    // Something typed meanwhile stays first.
    await page.locator('#composer-input').fill('A note I was writing');

    await page.locator('#sendButton').click();
    await h.waitForStatus(page, 'stopped');
    await page.waitForFunction(() => state.runs.size === 0);
    const composer = await page.locator('#composer-input').inputValue();
    assert.equal(composer, 'A note I was writing\nFirst direction\nSecond direction');
    assert.equal(await page.evaluate(() => localStorage.getItem('draft:' + state.workspace)), composer);
    assert.equal(await lastEntry(page).locator('.returned-directions').textContent(),
      'Your 2 directions were not applied before the stop; they are back in the composer.');
    await lastEntry(page).scrollIntoViewIfNeeded();
    await h.screenshot(page, 'stop-returns-directions');
    await env.fakes.gateway.release(2);
    // Nothing ran as a turn of its own.
    assert.equal(env.turnBodies.length, 1);
    assert.equal(await page.locator('#transcript .entry-user').count(), 1);
  });
});

test('a retried reply drops the failed attempt\'s text live, as the stored conversation does', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue({
      path: '/chat/completions', status: 200, contentType: 'text/event-stream',
      pieces: [{ data: frame(h.content('Broken start of a repl')) },
        { data: frame(streamError), waitForRelease: true }],
    });
    await env.fakes.gateway.enqueue(h.heldTextReply(['The whole answer.', ' Done.']));
    await h.send(page, 'Explain it');
    await lastProseIs(page, 'Broken start of a repl');
    await env.fakes.gateway.release(1);
    await lastProseIs(page, 'The whole answer.');
    const entry = lastEntry(page);
    assert.doesNotMatch(await entry.textContent(), /Broken start/);
    assert.match(await entry.locator('.turn-notice-muted').first().textContent(), /requested again/);
    await h.screenshot(page, 'retried-stream');
    await env.fakes.gateway.release(2);
    await h.waitForStatus(page, 'completed');
    const live = await entry.locator('.prose').allTextContents();
    assert.deepEqual(live, ['The whole answer. Done.']);
    const session = await page.evaluate(() => state.sessionId);
    await reopen(page, session);
    assert.deepEqual(await lastEntry(page).locator('.prose').allTextContents(), live);
  });
});

test('a reply whose stream ends without its end mark is shown with a warning, also reopened', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue({ path: '/chat/completions', events: [h.content('Half of the ans')], done: false });
    await h.send(page, 'Answer me');
    await h.waitForStatus(page, 'partial');
    const warning = 'The reply ended early and may be incomplete.';
    const entry = lastEntry(page);
    assert.equal(await entry.locator('.turn-notice-warning').textContent(), warning);
    assert.equal(await entry.locator('.outcome-label').textContent(), 'Needs attention');
    await h.screenshot(page, 'ended-early');
    const session = await page.evaluate(() => state.sessionId);
    await reopenUntil(page, session, '#transcript .turn-notice-warning');
    assert.equal(await lastEntry(page).locator('.turn-notice-warning').textContent(), warning);
    assert.equal(await lastEntry(page).locator('.outcome-label').textContent(), 'Needs attention');
    assert.equal(await lastEntry(page).locator('.prose').textContent(), 'Half of the ans');
  });
});

test('a stopped reply and one cut by closing the page keep their text on reopening, marked as cut', async () => {
  await withConversation({}, async (env, page) => {
    // Stopped.
    await env.fakes.gateway.enqueue(h.heldTextReply(['Five thousand words, or the first of them', ' and more']));
    await h.send(page, 'Write at length');
    await lastProseIs(page, 'Five thousand words, or the first of them');
    await page.locator('#sendButton').click();
    await h.waitForStatus(page, 'stopped');
    await page.waitForFunction(() => state.runs.size === 0);
    const session = await page.evaluate(() => state.sessionId);
    await reopenUntil(page, session, '#transcript .prose-cut');
    let entry = lastEntry(page);
    assert.equal(await entry.locator('.prose-cut').textContent(), 'Five thousand words, or the first of them');
    assert.equal(await entry.locator('.outcome').getAttribute('data-status'), 'interrupted');
    assert.match(await entry.textContent(), /This reply was cut off when the turn stopped\./);
    await h.screenshot(page, 'stopped-reopened-partial');

    // Interrupted: the page goes away while the reply streams.
    await env.fakes.gateway.enqueue(h.heldTextReply(['A second long reply', ' never finished']));
    await h.send(page, 'Again, longer');
    await lastProseIs(page, 'A second long reply');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await env.fakes.gateway.release(2);
    await h.until(async () => {
      await page.evaluate((id) => openConversation(state.workspace, id), session);
      await page.waitForFunction((id) => state.sessionId === id, session);
      return (await page.locator('#transcript .prose-cut').count()) === 2;
    }, 15000, 'both cut replies');
    entry = lastEntry(page);
    assert.equal(await entry.locator('.prose-cut').textContent(), 'A second long reply');
    assert.equal(await entry.locator('.outcome').getAttribute('data-status'), 'interrupted');
    await h.screenshot(page, 'interrupted-reopened-partial');
  });
});

test('a tool shows its row while it runs, with its time; a denied call is marked on its row', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'bash', { command: 'sleep 4; echo finished' }));
    await env.fakes.gateway.enqueue(h.toolReply('call-2', 'bash', { command: 'rm -rf build' }));
    await env.fakes.gateway.enqueue(h.textReply(['Slept, and left build alone.']));
    await h.send(page, 'Sleep then clean');
    await page.locator('#approvalOverlay [data-answer="once"]').click();
    const row = page.locator('#transcript .tool-call').first();
    await row.locator('.tool-state-running').waitFor();
    assert.equal(await row.locator('.tool-summary').textContent(), 'sleep 4; echo finished');
    // The time goes up while it runs.
    await page.waitForFunction(() => {
      const e = document.querySelector('#transcript .tool-state-running .tool-elapsed');
      return e && parseInt(e.textContent, 10) >= 1;
    });
    assert.match(await row.locator('.tool-state').textContent(), /^Running · \ds$/);
    await h.screenshot(page, 'tool-running');
    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await page.waitForFunction(() => {
      const preview = document.querySelector('#approvalOverlay .approval-preview');
      return preview && preview.textContent === '{"command":"rm -rf build"}';
    });
    assert.equal(await row.locator('.tool-state').count(), 0, 'the first call has ended');
    await dialog.locator('[data-answer="deny"]').click();
    await h.waitForStatus(page, 'completed');
    const states = () => page.locator('#transcript .tool-call').evaluateAll((rows) => rows.map((r) =>
      (r.querySelector('.tool-state') || { textContent: '' }).textContent));
    // Denied, not failed: the call never ran.
    assert.deepEqual(await states(), ['', 'Denied']);
    await h.screenshot(page, 'tool-denied');
    const session = await page.evaluate(() => state.sessionId);
    await reopen(page, session);
    assert.deepEqual(await states(), ['', 'Denied']);
  });
});

test('a failed turn reopened shows the reason it stored', async () => {
  await withConversation({}, async (env, page) => {
    // No reply is scripted: every attempt of the model call fails.
    await h.send(page, 'Do it');
    await h.waitForStatus(page, 'failed', 30000);
    const entry = lastEntry(page);
    const live = await entry.locator('.turn-notice-error').textContent();
    assert.match(live, /request failed after 4 attempt/);
    const session = await page.evaluate(() => state.sessionId);
    await reopen(page, session);
    assert.equal(await lastEntry(page).locator('.outcome').getAttribute('data-status'), 'failed');
    assert.equal(await lastEntry(page).locator('.turn-notice-error').textContent(), live);
    await h.screenshot(page, 'failed-reopened');
  });
});

test('a turn that fails before its prompt is stored never shows an earlier turn\'s results', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'read', { path: 'missing.txt' }));
    await env.fakes.gateway.enqueue(h.textReply(['Built.']));
    await h.send(page, 'Continue build');
    await h.waitForStatus(page, 'completed');
    await lastEntry(page).locator('.outcome-tools').waitFor();
    assert.equal(await lastEntry(page).locator('[data-action="branch"]').count(), 1);
    // The conversation's file gets a line that cannot be read back, so the
    // next turn fails before anything is stored.
    const session = await page.evaluate(() => state.sessionId);
    const projects = path.join(env.storeRoot, 'projects');
    const file = fs.readdirSync(projects).map((p) => path.join(projects, p, 'sessions', `${session}.jsonl`))
      .find((f) => fs.existsSync(f));
    fs.appendFileSync(file, '{"seq":"x"}\n');
    const reread = page.waitForResponse((r) => r.request().method() === 'GET' &&
      /\/api\/sessions\/session-\d+\?/.test(r.url()));
    await h.send(page, 'Continue build');
    await h.waitForStatus(page, 'failed');
    await reread;
    await page.waitForFunction(() => state.runs.size === 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const failed = lastEntry(page);
    assert.equal(await failed.locator('.outcome-tools').count(), 0);
    assert.equal(await failed.locator('.outcome-counts').count(), 0);
    assert.equal(await failed.locator('[data-action="branch"]').count(), 0);
    assert.match(await failed.locator('.turn-notice-error').textContent(), /could not be read back whole/);
    await h.screenshot(page, 'failed-repeated-prompt');
  });
});

test('the stored section of a team run that handed back runs to the end of the list', async () => {
  await withConversation({}, async (env, page) => {
    const settled = await page.evaluate(async () => {
      const review = { turnId: 'review-2', assistantSeq: 5, status: 'completed', summary: { steps: 2, toolCalls: 1 } };
      const stored = [
        { role: 'user', text: 'Build it', seq: 1 },
        { role: 'assistant', text: 'Earlier', seq: 2, review: { turnId: 'review-1', assistantSeq: 2, status: 'completed' } },
        { role: 'user', text: 'Execute the approved plan', seq: 3 },
        { role: 'user', text: 'The approved work needs your review: task 2 failed.', seq: 4 },
        { role: 'assistant', text: 'I looked at the failure.', seq: 5, review },
      ];
      const original = window.fetch;
      window.fetch = (url, init) => (String(url).startsWith('/api/sessions/s-team')
        ? Promise.resolve(new Response(JSON.stringify({ messages: stored }), { headers: { 'Content-Type': 'application/json' } }))
        : original(url, init));
      const make = (teamMode) => {
        const firstUser = { role: 'user', text: 'Execute the approved plan' };
        const assistant = { role: 'assistant', text: '', blocks: [], live: true, status: 'completed' };
        const messages = [{ role: 'user', text: 'Build it', seq: 1 }, { role: 'assistant', seq: 2, review: stored[1].review },
          firstUser, assistant];
        return { sessionId: 's-team', workspace: state.workspace, prompt: firstUser.text, teamMode, messages,
          firstUser, assistant, fallback: [] };
      };
      const team = make(true);
      const plain = make(false);
      await window.StoredTurn.settleRun(team, false);
      await window.StoredTurn.settleRun(plain, false);
      window.fetch = original;
      return { team: team.assistant.review && team.assistant.review.turnId, teamSeq: team.assistant.seq,
        plain: plain.assistant.review ? plain.assistant.review.turnId : null };
    });
    assert.deepEqual(settled, { team: 'review-2', teamSeq: 5, plain: null });
  });
});

test('a reader who scrolls up while a reply streams stays there until they come back to the end', async () => {
  await withConversation({}, async (env, page) => {
    const para = (i) => `Paragraph ${i} of a long reply, long enough to take a line or two of the transcript.\n\n`;
    const pieces = Array.from({ length: 40 }, (_, i) => para(i));
    await env.fakes.gateway.enqueue(h.heldTextReply(pieces));
    await h.send(page, 'Write a lot');
    for (let i = 1; i < 30; i++) await env.fakes.gateway.release(1);
    await lastProseIs(page, pieces.slice(0, 30).join('').trim().replace(/\n\n/g, ''));
    const metrics = () => page.$eval('#transcript', (el) => ({ top: el.scrollTop, end: el.scrollHeight - el.clientHeight }));
    let m = await metrics();
    assert.ok(m.end - m.top <= 2, 'following the end');
    // A small wheel step up, then more output.
    await page.locator('#transcript').hover();
    await page.mouse.wheel(0, -40);
    await page.waitForFunction((top) => document.getElementById('transcript').scrollTop < top, m.top);
    const left = (await metrics()).top;
    for (let i = 0; i < 5; i++) await env.fakes.gateway.release(1);
    await lastProseIs(page, pieces.slice(0, 35).join('').trim().replace(/\n\n/g, ''));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    m = await metrics();
    assert.equal(m.top, left, 'the view stays where the reader left it');
    assert.ok(m.end - m.top > 40);
    await h.screenshot(page, 'scrolled-up-while-streaming');
    // Back at the end by themselves: followed again.
    await page.$eval('#transcript', (el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction(() => {
      const el = document.getElementById('transcript');
      return el.scrollHeight - el.clientHeight - el.scrollTop <= 1;
    });
    await env.fakes.gateway.release(6);
    await h.waitForStatus(page, 'completed');
    m = await metrics();
    assert.ok(m.end - m.top <= 2, 'following again');
  });
});

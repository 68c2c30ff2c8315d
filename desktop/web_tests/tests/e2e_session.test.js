// One working session from end to end, against the harness and the fakes:
// open a folder, ask, watch the reply stream, approve a shell command,
// steer, interrupt, reopen the conversation from the sidebar, branch it,
// and see the review of every turn.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage, configured } = require('../lib/env');
const h = require('../conversation_helpers');

// The text of the last prose block of the transcript.
const lastProse = (page) => page.evaluate(() => {
  const proses = document.querySelectorAll('#transcript .prose');
  return proses.length ? proses[proses.length - 1].textContent : null;
});

// The outcome strips of the assistant entries: [{status, label}].
const outcomes = (page) => page.locator('#transcript .entry-assistant').evaluateAll((nodes) => nodes.map((n) => {
  const strip = n.querySelector('.outcome');
  return strip ? { status: strip.dataset.status, label: strip.querySelector('.outcome-label').textContent } : null;
}));

test('one working session: folder, stream, approval, steer, interrupt, reopen, branch, reviews', async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-e2e-'));
  const env = await startEnv({ ...configured, noAuth: true, pickFolder: work });
  const page = env.page;
  try {
    try {
      await env.fakes.gateway.setDefault({
        path: '/models', body: { data: [{ id: 'worker', description: 'The test model' }] },
      });
      env.turnBodies = [];
      page.on('request', (request) => {
        if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/turns') {
          env.turnBodies.push(request.postData());
        }
      });

      // Open a folder through the native dialog.
      await openPage(env);
      await page.getByRole('button', { name: 'Open folder…' }).click();
      await page.locator('#conversation').waitFor();
      assert.equal(await page.locator('#top-path').textContent(), work);
      await page.locator('#composer-input').waitFor();

      // Ask: the model runs a shell command, which is approved, and the reply streams.
      await env.fakes.gateway.enqueue(h.toolReply('call-1', 'bash', { command: 'touch made-by-bash' }));
      await env.fakes.gateway.enqueue(h.heldTextReply(['Made', ' the file', ' for you.']));
      await h.send(page, 'Make a file with the shell');
      const dialog = page.locator('#approvalOverlay .approval-dialog');
      await dialog.waitFor();
      assert.equal(await dialog.locator('.approval-tool').textContent(), 'bash');
      assert.equal(await dialog.locator('.approval-preview').textContent(), '{"command":"touch made-by-bash"}');
      await dialog.locator('[data-answer="once"]').click();
      await page.locator('#approvalOverlay').waitFor({ state: 'detached' });
      await page.waitForFunction(() => {
        const p = document.querySelector('#transcript .prose');
        return p && p.textContent === 'Made';
      });
      const prose = await page.locator('#transcript .prose').elementHandle();
      for (const grown of ['Made the file', 'Made the file for you.']) {
        await env.fakes.gateway.release(1);
        await page.waitForFunction(([node, want]) => node.textContent === want, [prose, grown]);
        assert.equal(await prose.evaluate((node) => node.isConnected), true, 'the reply grows in place');
      }
      await env.fakes.gateway.release(1);
      await h.waitForStatus(page, 'completed');
      assert.ok(fs.existsSync(path.join(work, 'made-by-bash')), 'the approved command ran in the folder');
      const session = await page.evaluate(() => state.sessionId);
      assert.match(session, /^session-\d+$/);

      // Steer: a direction typed during a turn redirects it at the next boundary.
      await env.fakes.gateway.enqueue(h.heldTextReply(['Planning', ' the work.']));
      await env.fakes.gateway.enqueue(h.textReply(['Tests first, then.']));
      await h.send(page, 'Plan the work');
      await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
      await h.until(async () => (await lastProse(page)) === 'Planning', 15000, 'the plan streaming');
      // The held reply goes on only once the direction is queued (the steer
      // answered), so the direction always meets the running turn.
      const steered = page.waitForResponse((r) => /\/api\/turns\/turn-\d+\/steer$/.test(r.url()));
      await h.send(page, 'Write tests first');
      const steerAnswer = await steered;
      assert.equal(steerAnswer.status(), 202);
      assert.equal(JSON.parse(steerAnswer.request().postData()).prompt, 'Write tests first');
      await env.fakes.gateway.release(2);
      await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-user').length === 3);
      await h.waitForStatus(page, 'completed');
      assert.equal(await lastProse(page), 'Tests first, then.');

      // Interrupt: Stop during a streaming turn.
      await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' for a long time']));
      await h.send(page, 'Take your time');
      await h.until(async () => (await lastProse(page)) === 'Working on it', 15000, 'the long turn streaming');
      const interrupt = page.waitForRequest((r) => /\/api\/turns\/turn-\d+\/interrupt$/.test(r.url()));
      await page.locator('#sendButton').click();
      await interrupt;
      await h.waitForStatus(page, 'stopped');
      assert.equal(await page.locator('#transcript .entry-assistant').last().locator('.turn-notice-muted')
        .textContent(), 'Interrupted.');
      await env.fakes.gateway.release(2);
      await page.waitForFunction(() => state.runs.size === 0, null, { timeout: 15000 });
      assert.equal(new Set(env.turnBodies.map((b) => JSON.parse(b).sessionId ?? session)).size, 1,
        'every turn went to the one conversation');
      const live = await outcomes(page);

      // Reopen the conversation from the sidebar, after a new chat.
      await page.getByRole('button', { name: 'New Chat' }).click();
      assert.equal(await page.evaluate(() => state.sessionId), null);
      assert.equal(await page.locator('#transcript .entry').count(), 0);
      // The folder's conversations are listed once its entry is expanded.
      const row = page.locator(`.chat-row[data-session-id="${session}"]`);
      if (!(await row.count())) await page.locator(`.project[data-workspace="${work}"] .project-toggle`).click();
      await row.click();
      await page.waitForFunction((s) => state.sessionId === s, session);
      await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length >= 4);
      const list = await h.entries(page);
      assert.deepEqual(list.filter((e) => e.role === 'user').map((e) => e.text),
        ['Make a file with the shell', 'Plan the work', 'Write tests first', 'Take your time']);
      // Every turn has its review on the reopened transcript, on the turn's
      // last entry; the interrupted one reads as interrupted.
      const reopened = (await outcomes(page)).filter((o) => o !== null).map((o) => o.status);
      assert.equal(env.turnBodies.length, 3);
      assert.deepEqual(live.map((o) => o && o.status), ['completed', 'redirected', 'completed', 'stopped']);
      assert.deepEqual(reopened, ['completed', 'completed', 'interrupted']);
      const reviews = await page.evaluate(() => state.messages.filter((m) => m.review).map((m) => m.review.status));
      assert.ok(reviews.length >= 3, `stored reviews: ${JSON.stringify(reviews)}`);
      await h.screenshot(page, 'e2e-reopened');

      // Branch at the first turn's end: a new conversation holding only that
      // turn, which continues.
      const first = page.locator('#transcript .entry-assistant').filter({ has: page.locator('.outcome') }).first();
      await first.hover();
      await first.locator('[data-action="branch"]').click();
      await page.waitForFunction((s) => state.sessionId && state.sessionId !== s, session);
      const branch = await page.evaluate(() => state.sessionId);
      assert.deepEqual((await h.entries(page)).map((e) => e.role), ['user', 'assistant', 'assistant']);
      await page.waitForFunction(() => document.querySelectorAll('.project-body .chat-row[data-session-id]').length === 2);
      await env.fakes.gateway.enqueue(h.textReply(['On the branch.']));
      await h.send(page, 'Continue here');
      await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 3);
      await h.waitForStatus(page, 'completed');
      assert.equal(JSON.parse(env.turnBodies[env.turnBodies.length - 1]).sessionId, branch);
      const chats = await h.chatRequests(env);
      const last = chats[chats.length - 1].body;
      assert.match(last, /Make a file with the shell/);
      assert.doesNotMatch(last, /Plan the work/);
      assert.deepEqual((await outcomes(page)).filter((o) => o).map((o) => o.status), ['completed', 'completed']);
      await h.screenshot(page, 'e2e-branched');

      assert.deepEqual(env.outside, [], 'no request leaves the page origin');
      assert.deepEqual(env.consoleErrors, []);
    } catch (err) {
      await h.screenshot(page, 'failed-e2e');
      console.log(JSON.stringify(await h.entries(page).catch(() => [])), env.harnessOutput.join('\n'));
      console.log(await page.evaluate(() => document.getElementById('sidebar').outerHTML).catch(() => ''));
      throw err;
    }
  } finally {
    await env.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

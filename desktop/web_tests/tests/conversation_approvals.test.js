// The approval dialog: its keys and variants, and approvals of two
// conversations answered to their own turns.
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
      await h.screenshot(env.page, 'failed-approvals');
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

// Records the page's approval answers: [{turn, body}].
function recordAnswers(page) {
  const answers = [];
  page.on('request', (r) => {
    const m = /\/api\/turns\/(turn-\d+)\/approve$/.exec(new URL(r.url()).pathname);
    if (m) answers.push({ turn: m[1], body: r.postData() });
  });
  return answers;
}

const buttonsOf = (page) => page.locator('#approvalOverlay button').evaluateAll(
  (buttons) => buttons.map((b) => b.textContent));
const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.textContent);

test('a command wanting fresh approval offers no "Always"; Deny has the focus; Escape denies', async () => {
  await withConversation({}, async (env, page) => {
    const answers = recordAnswers(page);
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'bash', { command: 'git push origin main' }));
    await env.fakes.gateway.enqueue(h.textReply(['Not pushed.']));
    await h.send(page, 'Push it');

    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h2').textContent(), 'Approve workspace action?');
    assert.equal(await dialog.locator('.approval-lead').textContent(),
      'alpha requested this action. Review it before allowing the task to continue.');
    assert.equal(await dialog.locator('.approval-lead strong').textContent(), 'alpha');
    assert.equal(await dialog.locator('.approval-tool').textContent(), 'bash');
    assert.equal(await dialog.locator('.approval-preview').textContent(), '{"command":"git push origin main"}');
    assert.match(await dialog.locator('.approval-warning').textContent(), /^Review required: \S/);
    assert.deepEqual(await buttonsOf(page), ['Deny', 'Allow once', 'Stop task']);
    assert.equal(await focused(page), 'Deny');
    await dialog.locator('.approval-command summary').click();
    assert.equal(await dialog.locator('.approval-command pre').textContent(), 'git push origin main');
    await page.waitForFunction(() => document.getElementById('announcer').textContent === 'Approval required for bash.');

    // The focus stays inside: Tab goes round "View full command" and the
    // buttons, from the last to the first and back.
    await page.locator('#approvalOverlay [data-answer="stop"]').focus();
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'View full command');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'Deny');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'View full command');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'Stop task');
    await page.locator('#approvalOverlay [data-answer="deny"]').focus();
    await h.screenshot(page, 'approval-one-time');

    await page.keyboard.press('Escape');
    await page.locator('#approvalOverlay').waitFor({ state: 'detached' });
    assert.deepEqual(answers, [{ turn: 'turn-1', body: '{"approved":false,"always":false}' }]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    await h.waitForStatus(page, 'completed');
    // The refusal reached the model as the tool's result.
    const chats = await h.chatRequests(env);
    assert.equal(chats.length, 2);
    assert.match(chats[1].body, /declined|denied|refused/i);
  });
});

test('an ordinary approval offers "Always allow for this task"; Allow once lets the write through', async () => {
  // In the dark appearance, for its screenshots.
  await withConversation({ colorScheme: 'dark' }, async (env, page) => {
    const answers = recordAnswers(page);
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'write', { path: 'a.txt', content: 'A\n' }));
    await env.fakes.gateway.enqueue(h.textReply(['Written.']));
    await h.send(page, 'Write a.txt');
    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await dialog.waitFor();
    assert.deepEqual(await buttonsOf(page), ['Deny', 'Allow once', 'Always allow for this task', 'Stop task']);
    assert.equal(await dialog.locator('.approval-warning').count(), 0);
    assert.equal(await dialog.locator('.approval-command').count(), 0);
    await h.screenshot(page, 'approval-ordinary');
    await dialog.locator('[data-answer="once"]').click();
    await h.waitForStatus(page, 'completed');
    assert.deepEqual(answers, [{ turn: 'turn-1', body: '{"approved":true,"always":false}' }]);
    assert.equal(fs.readFileSync(path.join(env.folders[0], 'a.txt'), 'utf8'), 'A\n');
    await h.screenshot(page, 'dark-diff');

    // A bash command that asks offers the Bash wording.
    await env.fakes.gateway.enqueue(h.toolReply('call-2', 'bash', { command: 'touch made-by-bash' }));
    await env.fakes.gateway.enqueue(h.textReply(['Touched.']));
    await h.send(page, 'Touch a file');
    await dialog.waitFor();
    assert.deepEqual(await buttonsOf(page),
      ['Deny', 'Allow once', 'Always allow similar Bash commands for this task', 'Stop task']);
    await dialog.locator('[data-answer="always"]').click();
    await h.waitForStatus(page, 'completed');
    assert.deepEqual(answers[1], { turn: 'turn-2', body: '{"approved":true,"always":true}' });
    assert.ok(fs.existsSync(path.join(env.folders[0], 'made-by-bash')));
  });
});

test('approvals of two conversations are shown in turn, each naming its folder and answered to its own turn', async () => {
  await withConversation({ folders: ['alpha', 'beta'] }, async (env, page) => {
    const [alpha, beta] = env.folders;
    const answers = recordAnswers(page);
    // Alpha's reply is held until beta has asked, so that beta asks first.
    const late = h.toolReply('call-a', 'write', { path: 'from-alpha.txt', content: 'alpha\n' });
    await env.fakes.gateway.enqueue({
      path: '/chat/completions', contentType: 'text/event-stream',
      pieces: late.events.map((e, i) => ({ data: `data: ${JSON.stringify(e)}\n\n`, waitForRelease: i === 0 }))
        .concat([{ data: 'data: [DONE]\n\n' }]),
    });
    await env.fakes.gateway.enqueue(h.toolReply('call-b', 'write', { path: 'from-beta.txt', content: 'beta\n' }));
    await env.fakes.gateway.enqueue(h.textReply(['Finished.']));
    await env.fakes.gateway.enqueue(h.textReply(['Finished.']));

    await h.send(page, 'Write in alpha');
    await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
    await page.locator(`.project[data-workspace="${beta}"] .project-toggle`).click();
    await page.waitForFunction((w) => state.workspace === w, beta);
    await h.send(page, 'Write in beta');

    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.approval-lead strong').textContent(), 'beta');
    assert.equal(await dialog.locator('.approval-conversation span').textContent(), 'Write in beta');
    assert.match(await dialog.locator('.approval-preview').textContent(), /from-beta\.txt/);
    // Alpha's question joins the queue behind the open dialog.
    await env.fakes.gateway.release(1);
    await page.waitForFunction(() => state.approvalQueue.length === 1, null, { timeout: 10000 });
    await dialog.locator('[data-answer="once"]').click();

    // The next dialog names alpha, although beta is the folder on screen.
    await page.waitForFunction(() => {
      const lead = document.querySelector('#approvalOverlay .approval-lead strong');
      return lead && lead.textContent === 'alpha';
    });
    assert.equal(await page.evaluate(() => state.workspaceName), 'beta');
    assert.equal(await dialog.locator('.approval-conversation span').textContent(), 'Write in alpha');
    assert.match(await dialog.locator('.approval-preview').textContent(), /from-alpha\.txt/);
    await h.screenshot(page, 'approval-other-folder');
    await dialog.locator('[data-answer="deny"]').click();
    await page.locator('#approvalOverlay').waitFor({ state: 'detached' });

    await page.waitForFunction(() => state.runs.size === 0, null, { timeout: 15000 });
    const turnOf = (prompt) => env.turnBodies.findIndex((b) => JSON.parse(b).prompt === prompt) + 1;
    assert.deepEqual(answers, [
      { turn: `turn-${turnOf('Write in beta')}`, body: '{"approved":true,"always":false}' },
      { turn: `turn-${turnOf('Write in alpha')}`, body: '{"approved":false,"always":false}' },
    ]);
    assert.equal(fs.readFileSync(path.join(beta, 'from-beta.txt'), 'utf8'), 'beta\n');
    assert.equal(fs.existsSync(path.join(alpha, 'from-alpha.txt')), false);
    // Alpha's turn ended while beta was on screen: its row carries the tick.
    await page.locator(`.project[data-workspace="${alpha}"] .chat-finished`).waitFor();
  });
});

// The dialog's line is the call's one-line preview (runs of white space
// one blank, long calls cut); a command is shown whole, with its spaces and
// line breaks, under "View full command". The command's row in the
// transcript keeps the spaces of its first line as typed.
test('the preview is one line, the full command and the row keep their spaces', async () => {
  const command = 'git push origin main  --dry-run &&  echo "a   b"\n    echo next';
  const oneLine = (text) => text.trim().replace(/\s+/g, ' ');
  const cases = [
    ['a command', 'bash', { command }, command],
    ['a file', 'write', { path: 'calc.py', content: 'def add(a, b):\n        return a  +  b' }, ''],
    ['a file, laid out', 'write',
      '{\n  "path": "calc.py",\n  "content":   "def add(a, b):\\n        return a + b"\n}', ''],
  ];
  for (const colorScheme of ['light', 'dark']) {
    await withConversation({ colorScheme }, async (env, page) => {
      const dialog = page.locator('#approvalOverlay .approval-dialog');
      for (const [what, tool, args, full] of cases) {
        const text = typeof args === 'string' ? args : JSON.stringify(args);
        await env.fakes.gateway.enqueue(h.toolReply('call-1', tool, args));
        await env.fakes.gateway.enqueue(h.textReply(['Done.']));
        await h.send(page, `Go on (${what})`);
        await dialog.waitFor();
        const preview = dialog.locator('.approval-preview');
        assert.equal(await preview.textContent(), oneLine(text), what);
        assert.equal(await dialog.locator('.approval-command').count(), full ? 1 : 0, what);
        if (full) {
          await dialog.locator('.approval-command summary').click();
          const pre = dialog.locator('.approval-command pre');
          assert.equal(await pre.textContent(), full, what);
          // What is drawn: innerText is the text as laid out.
          assert.equal(await pre.evaluate((n) => n.innerText), full, `${what}, as drawn`);
        }
        await h.screenshot(page, `approval-spaces-${colorScheme}-${cases.findIndex((c) => c[0] === what)}`);
        await dialog.locator('[data-answer="deny"]').click();
        await h.waitForStatus(page, 'completed');
      }
      // The command's row: its first line, spaces as typed, as drawn.
      const row = page.locator('#transcript .tool-call').filter({ hasText: 'bash' }).first();
      const first = command.split('\n')[0];
      assert.equal(await row.locator('.tool-summary').textContent(), first);
      assert.equal(await row.locator('.tool-summary').evaluate((n) => n.innerText), first);
    });
  }
});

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

// The dialog shows the call's text as the model wrote it: runs of spaces
// and line breaks are what an indentation change is made of.
test('the approval dialog shows the call\'s spaces and line breaks as they are', async () => {
  const cases = [
    ['runs of spaces in a string', { path: 'calc.py', content: 'return a + b  # one' }],
    ['line breaks and indentation between fields',
      '{\n  "path": "calc.py",\n  "content":   "def add(a, b):\\n        return a + b"\n}'],
  ];
  for (const colorScheme of ['light', 'dark']) {
    await withConversation({ colorScheme }, async (env, page) => {
      const dialog = page.locator('#approvalOverlay .approval-dialog');
      for (const [what, args] of cases) {
        const text = typeof args === 'string' ? args : JSON.stringify(args);
        await env.fakes.gateway.enqueue(h.toolReply('call-1', 'write', args));
        await env.fakes.gateway.enqueue(h.textReply(['Written.']));
        await h.send(page, `Write calc.py (${what})`);
        await dialog.waitFor();
        const preview = dialog.locator('.approval-preview');
        assert.equal(await preview.textContent(), text, what);
        // What is drawn: innerText is the text as laid out, spaces collapsed
        // unless the style keeps them.
        assert.equal(await preview.evaluate((n) => n.innerText), text, `${what}, as drawn`);
        await h.screenshot(page, `approval-spaces-${colorScheme}-${cases.findIndex((c) => c[0] === what)}`);
        await dialog.locator('[data-answer="deny"]').click();
        await h.waitForStatus(page, 'completed');
      }
      // Without the style that keeps them, the same text is drawn collapsed.
      await env.fakes.gateway.enqueue(h.toolReply('call-1', 'write', cases[0][1]));
      await env.fakes.gateway.enqueue(h.textReply(['Written.']));
      await h.send(page, 'Write calc.py once more');
      await dialog.waitFor();
      await page.addStyleTag({ content: '.approval-action { white-space: normal !important; }' });
      assert.match(await dialog.locator('.approval-preview').evaluate((n) => n.innerText), /return a \+ b # one/);
      await dialog.locator('[data-answer="deny"]').click();
      await h.waitForStatus(page, 'completed');
    });
  }
});

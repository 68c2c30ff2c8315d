// The team's words where the person looks, over the harness's real runner
// and team pipeline: a worker's check refused by the verification rules
// shows what it answered in its row, and the task's Activity entry names the
// refused check and why; the retry's own continuation prompt is drawn as a
// team step, not as the person's message; the retry turn's outcome line
// counts the lines the worker carries from its earlier attempt, as its
// diffs show them. Stored conversations draw the page's continuation
// prompts as team steps too, while a message of the person's that merely
// begins with "Continue" stays theirs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage, until } = require('../lib/env');
const h = require('../conversation_helpers');
const { withDiskTeam, stages } = require('../lib/team_state');
const { say, workerMatch, clickTab, taskRows, teamStatus, shot } = require('../lib/team_script');

const WAIT = 300000;
const REFUSAL = 'Varnoc AI verification requires one command or an && chain, without ;, &, line breaks, ' +
  'command substitution, !, eval or exit, so a failed check cannot be recorded as passing.';
const SPEC_PROMPT = 'Continue Vidoririre RIV Ezov from the approved spec. Use team status and follow the workflow.';
const DESIGN_PROMPT = 'Continue Vidoririre RIV Ezov from the approved design. Use team status and follow the workflow.';

const PLAN = [
  { id: 'page', summary: 'Write the page', role: 'implementation' },
  { id: 'qa', summary: 'Check the page', role: 'qa', depends_on: ['page'] },
];
const PAGE = '<h1>Hello</h1>\n<p>Welcome</p>\n';

function completion(message, finishReason) {
  return {
    choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finishReason }],
    usage: { prompt_tokens: 400, completion_tokens: 40, total_tokens: 440 },
  };
}
const call = (id, name, args) => completion({
  content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }],
}, 'tool_calls');
const report = (summary) => completion({ content: JSON.stringify({ outcome: 'completed', summary, blockers: [] }) },
  'stop');
const reply = (id, body) => ({ path: '/chat/completions', match: workerMatch(id), body });

// A click of the mouse at the element once it can take one (Playwright's
// click: the pointer moves there and presses, as a person's does).
async function clickAt(page, locator) {
  await locator.click();
}

// The last assistant entry's outcome once its turn is over and its stored
// review is drawn.
async function settledOutcome(page, count) {
  await page.waitForFunction((n) => {
    const entries = document.querySelectorAll('#transcript .entry-assistant');
    const strip = entries.length >= n && entries[entries.length - 1].querySelector('.outcome');
    return strip && strip.dataset.status !== 'running' && state.runs.size === 0 &&
      strip.querySelector('.outcome-tools');
  }, count, { timeout: WAIT });
  return page.locator('#transcript .entry-assistant').last();
}

test('a refused check says why in its row and in Activity; the retry is a team step and counts what it delivers', async () => {
  await withDiskTeam({ viewport: { width: 1440, height: 900 }, state: { steps: stages.approvedSpec({ plan: PLAN }) } },
    async (env) => {
      const { page } = env;
      page.setDefaultTimeout(WAIT);
      const folder = env.folders[0];
      // The worker writes the page, asks for a check the rules refuse and
      // reports its work done: the runner does not accept it.
      for (const r of [
        reply('page', call('p-w', 'write', { path: 'index.html', content: PAGE })),
        reply('page', call('p-v', 'verify', { command: 'test -f index.html; echo ok', final: true })),
        reply('page', report('Wrote the page.')),
      ]) {
        await env.fakes.gateway.enqueue(r);
      }
      await env.fakes.gateway.enqueue(say('The page task failed its check.'));
      await page.waitForFunction(() => {
        const b = document.querySelector('#team-action button');
        return b && b.textContent === 'Continue build';
      });
      await clickAt(page, page.locator('#team-action button'));
      const first = await settledOutcome(page, 1);

      // The verify row is red and tells what the check answered.
      const verify = first.locator('.tool-call', { has: page.locator('.tool-name', { hasText: /^verify$/ }) });
      assert.equal(await verify.locator('.tool-state').textContent(), 'Failed');
      await clickAt(page, verify.locator('.tool-head'));
      assert.equal(await verify.locator('.tool-result pre').textContent(), REFUSAL);
      await page.waitForTimeout(300);
      await shot(page, 'refused-check-row');

      // Activity: the failed task's entry names the refused check and why,
      // first.
      assert.equal((await teamStatus(env, folder)).runs.page.status, 'failed');
      await clickAt(page, page.locator('#team-open'));
      await clickTab(page, 'activity');
      const row = page.locator('#team-pane-activity .team-task[data-task="page"]');
      await clickAt(page, row.locator('> details > summary'));
      const failure = row.locator('.team-failure');
      assert.equal(await failure.locator('strong').textContent(), 'Last failed check');
      assert.equal(await failure.locator('.team-failure-command').textContent(), 'test -f index.html; echo ok');
      assert.equal(await failure.locator('pre').textContent(), REFUSAL);
      assert.match((await taskRows(page, 'activity'))[0].line, /^1\. Failed · implementation/);
      await shot(page, 'refused-check-activity');

      // The retry: the worker continues its branch, where the page already
      // is, writes it again as it was and checks it; QA adds a test.
      for (const r of [
        reply('page', call('p-w2', 'write', { path: 'index.html', content: PAGE })),
        reply('page', call('p-v2', 'verify', { command: 'test -f index.html', final: true })),
        reply('page', report('Wrote the page again.')),
        reply('qa', call('q-w', 'write', { path: 'tests/page.test.js', content: "require('node:fs');\n" })),
        reply('qa', call('q-v', 'verify', { command: 'test -f tests/page.test.js', final: true })),
        reply('qa', report('Checked the page.')),
      ]) {
        await env.fakes.gateway.enqueue(r);
      }
      await page.waitForFunction(() => {
        const b = document.querySelector('#team-action button');
        return b && b.textContent === 'Review & retry';
      });
      await clickAt(page, page.locator('#team-action button'));
      await page.waitForFunction(() => {
        const b = document.getElementById('team-gate-button');
        return b && !document.getElementById('team-gate').hidden && b.textContent === 'Approve retry' && !b.disabled;
      });
      await clickAt(page, page.locator('#team-gate-button'));
      await until(() => env.turnBodies.length === 2, WAIT, 'the retry');
      assert.equal(JSON.parse(env.turnBodies[1]).prompt, SPEC_PROMPT);

      // Its prompt is the team's step, in the team's style.
      const step = page.locator('#transcript .entry-user').last();
      await step.locator('.bubble-team').waitFor();
      assert.equal(await step.evaluate((n) => n.classList.contains('entry-team-prompt')), true);
      assert.equal(await step.locator('.bubble-label').textContent(), 'Team step');
      assert.equal(await step.locator('.bubble-text').textContent(), SPEC_PROMPT);
      await until(async () => /Team step/.test(await step.ariaSnapshot()), 10000, 'the step named');
      await shot(page, 'retry-team-step');
      // The build's own prompt ("Continue build") stays an ordinary bubble.
      assert.equal(await page.locator('#transcript .entry-user').first().locator('.bubble-team').count(), 0);

      const retry = await settledOutcome(page, 2);
      // Nothing of the retry failed: the first turn's failed dispatch, whose
      // call id the retry's repeats, does not mark it.
      assert.deepEqual(await retry.locator('.tool-state').allTextContents(), []);
      await shot(page, 'retry-turn');
      const diffs = await retry.locator('.diff-block').evaluateAll((blocks) => blocks.map((b) =>
        `${b.querySelector('.diff-target').textContent} ${b.querySelector('.diff-added').textContent}`));
      assert.deepEqual(diffs.sort(), ['index.html +2', 'tests/page.test.js +1']);
      assert.match(await retry.locator('.outcome-counts').textContent(), /^2 files · \+3 −0 · /);
      const status = await teamStatus(env, folder);
      assert.deepEqual([status.runs.page.status, status.runs.qa.status], ['passed', 'passed']);
      // The Activity entry of the passed task names no failure.
      await clickTab(page, 'activity');
      await page.waitForFunction(() => {
        const r = document.querySelector('#team-pane-activity .team-task[data-task="page"]');
        return r && r.dataset.result === 'passed';
      });
      assert.equal(await page.locator('#team-pane-activity .team-task[data-task="page"] .team-failure').count(), 0);

      // Read again, the retry turn shows the same diffs and counts.
      const session = await page.evaluate(() => state.sessionId);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
      await page.locator(`.chat-row[data-session-id="${session}"]`).click();
      await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2 &&
        document.querySelectorAll('#transcript .entry-assistant')[1].querySelector('.outcome-counts'));
      const reopened = page.locator('#transcript .entry-assistant').last();
      const shown = await reopened.locator('.diff-block').evaluateAll((blocks) => blocks.map((b) =>
        `${b.querySelector('.diff-target').textContent} ${b.querySelector('.diff-added').textContent}`));
      assert.deepEqual(shown.sort(), ['index.html +2', 'tests/page.test.js +1']);
      assert.match(await reopened.locator('.outcome-counts').textContent(), /^2 files · \+3 −0 · /);
      assert.equal(await page.locator('#transcript .entry-team-prompt .bubble-text').textContent(), SPEC_PROMPT);
      await shot(page, 'retry-reopened');
    });
});

test('a stored continuation prompt is a team step with its actions; the person\'s "Continue …" stays theirs', async () => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-teammarks-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const messages = [
    { role: 'user', text: 'A reading list' },
    { role: 'assistant', text: 'The design is ready.' },
    { role: 'user', text: DESIGN_PROMPT },
    { role: 'assistant', text: 'The plan is ready.' },
    { role: 'user', text: 'Continue Vidoririre RIV Ezov from the approved spec, please' },
    { role: 'assistant', text: 'On it.' },
    { role: 'user', text: SPEC_PROMPT },
    { role: 'assistant', text: 'Built.' },
  ];
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: [{ workspace, sessions: [{ id: 'team', messages, updated: Date.now() }] }],
    localStorage: { lastWorkspace: workspace, lastSession: 'team', mode: 'team' },
  });
  try {
    await env.fakes.gateway.setDefault({ path: '/models', body: { data: [{ id: 'worker' }] } });
    await openPage(env);
    await env.page.locator(`.chat-row[data-session-id="team"]`).click();
    await env.page.waitForFunction(() => document.querySelectorAll('#transcript .entry').length === 8);
    const shown = await env.page.evaluate(() => Array.from(document.querySelectorAll('#transcript .entry-user'))
      .map((n) => [n.classList.contains('entry-team-prompt'), n.querySelector('.bubble').textContent,
        Array.from(n.querySelectorAll('.entry-action')).map((b) => b.getAttribute('aria-label'))]));
    const actions = ['Copy', 'Branch from here'];
    assert.deepEqual(shown, [
      [false, 'A reading list', actions],
      [true, `Team step${DESIGN_PROMPT}`, actions],
      [false, 'Continue Vidoririre RIV Ezov from the approved spec, please', actions],
      [true, `Team step${SPEC_PROMPT}`, actions],
    ]);
    // What assistive technology reads of it names it (read again while a
    // status read redraws the transcript).
    const step = env.page.locator('#transcript .entry-team-prompt').last();
    await until(async () => /Team step/.test(await step.ariaSnapshot()), 10000, 'the step named');
    // Copy takes the prompt's own text, not the label.
    await env.page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await step.hover();
    await step.locator('[data-action="copy"]').click();
    await env.page.waitForFunction(() => document.querySelector('#transcript .entry-team-prompt:last-child .copied') ||
      document.querySelectorAll('#transcript .entry-team-prompt .copied').length > 0);
    assert.equal(await env.page.evaluate(() => navigator.clipboard.readText()), SPEC_PROMPT);
    await h.screenshot(env.page, 'team-prompts-stored');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
});

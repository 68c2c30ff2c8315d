// A team conversation as the user reads it again: the team runner's own
// prompts (its review of a recorded failure, its handling of a direction)
// folded as team steps while the user's directions stay their bubbles; the
// outcomes of stopped and interrupted turns after their own turn; a prompt
// that the page wrote and that failed never put into the composer, also
// after a restart, while a typed one comes back.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { startEnv, openPage } = require('../lib/env');
const h = require('../conversation_helpers');
const { withDiskTeam, stages } = require('../lib/team_state');

// The fixed openings of the runner's two review prompts, as the team
// pipeline writes them.
const EXECUTION_REVIEW = 'Review this recorded Team execution failure as the engineering orchestrator. Inspect ' +
  'team status and the affected task evidence. Keep completed work and current approvals. ' +
  'For QA findings with actual failing checks, use team repair with id set to the existing ' +
  'approved implementation task that owns the defect and qa_id set to the failed QA task. ' +
  'This runs a separate repair worker from the preserved QA branch, retaining regression ' +
  'tests; then use team run on the QA task for fresh independent verification. Repairs must ' +
  'stay within existing approved outcomes and must not weaken tests. Respect the ' +
  'eight-worker batch budget and three repair-round limit. Never claim a failing check ' +
  'passed. For source tampering, exhausted budgets, missing credentials, or genuine scope ' +
  'changes, explain the evidence and request only the decision actually needed. Do not dump ' +
  'raw wave JSON or ask to reapprove an unchanged spec merely because QA found a defect. ' +
  'Recorded failure:';
const DIRECTION_REVIEW = 'Process the new user direction received during approved Team execution as a normal ' +
  'coordinator request, not a task failure. Inspect team status and preserve completed ' +
  'work, checkpoints, budgets, and existing approvals. Scheduling preferences such as ' +
  'parallel execution do not by themselves change scope or invalidate approval: use the ' +
  'approved dependencies and ready task waves. Continue approved work with team run when ' +
  'appropriate. If the request changes outcomes or approved decisions, revise only affected ' +
  'artifacts and wait for the normal client approval gate. Never invent approval, bypass ' +
  'dependencies, or dispatch work the user asked to stop. Explain your decision briefly. ' +
  'User direction:';

// A world whose store holds one folder with the given conversations (and
// review records: {sessionId: [record]}), the folder open on the page.
async function withStored(sessions, reviews, body) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-teamconv-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: [{ workspace, sessions }],
    localStorage: { lastWorkspace: workspace },
  });
  try {
    const id = crypto.createHash('sha256').update(workspace).digest('hex').slice(0, 16);
    for (const [session, records] of Object.entries(reviews)) {
      fs.writeFileSync(path.join(env.storeRoot, 'projects', id, 'sessions', `${session}.review.jsonl`),
        records.map((r) => JSON.stringify(r)).join('\n') + '\n', { mode: 0o600 });
    }
    await env.fakes.gateway.setDefault({ path: '/models', body: { data: [{ id: 'worker' }] } });
    await openPage(env);
    await body(env, env.page);
    assert.deepEqual(env.consoleErrors, []);
  } catch (err) {
    await h.screenshot(env.page, 'failed-team-conversation');
    throw err;
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
}

// What the transcript shows, entry by entry: user bubbles, team steps and
// assistant entries with their outcome.
const shown = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#transcript .entry')).map((n) => {
  if (n.classList.contains('entry-team-step')) return `step: ${n.querySelector('.tool-summary').textContent}`;
  if (n.classList.contains('entry-user')) return `user: ${n.querySelector('.bubble').textContent}`;
  const strip = n.querySelector('.outcome');
  const prose = n.querySelector('.prose');
  return `assistant: ${prose ? prose.textContent : ''}${strip ? ` [${strip.dataset.status}]` : ''}`;
}));

async function openSession(page, id, count) {
  await page.locator(`.chat-row[data-session-id="${id}"]`).click();
  await page.waitForFunction(([s, n]) => state.sessionId === s &&
    document.querySelectorAll('#transcript .entry').length >= n, [id, count]);
}

test('the runner\'s own prompts are folded team steps; the user\'s directions stay their own', async () => {
  const failure = '{"branch":"task-page-17","log":".quarnel/team/checks/page-17-1-1.log","error":"Command exited 1."}';
  const messages = [
    { role: 'user', text: 'Build the reading list' },
    { role: 'assistant', text: 'Starting the build.' },
    { role: 'user', text: `${EXECUTION_REVIEW}\n${failure}` },
    { role: 'assistant', text: 'The page check failed; I will repair it.' },
    { role: 'user', text: 'Use a blue header' },
    { role: 'user', text: `${DIRECTION_REVIEW}\nUse a blue header` },
    { role: 'assistant', text: 'The header will be blue.' },
    // A message that only quotes the opening's first words is the user's.
    { role: 'user', text: 'Review this recorded Team execution failure as the engineering orchestrator.' },
    { role: 'assistant', text: 'Sure.' },
  ];
  await withStored([{ id: 'team', messages, updated: Date.now() }], {}, async (env, page) => {
    await openSession(page, 'team', messages.length);
    const want = [
      'user: Build the reading list',
      'assistant: Starting the build.',
      'step: The coordinator reviews what stopped the build',
      'assistant: The page check failed; I will repair it.',
      'user: Use a blue header',
      'step: The coordinator takes up your direction',
      'assistant: The header will be blue.',
      'user: Review this recorded Team execution failure as the engineering orchestrator.',
      'assistant: Sure.',
    ];
    assert.deepEqual(await shown(page), want);
    // Folded: the recorded failure is not on screen until the step opens.
    const step = page.locator('#transcript .entry-team-step').first();
    assert.equal(await step.locator('.tool-body').isVisible(), false);
    await step.locator('.tool-head').click();
    assert.equal(await step.locator('.tool-body pre').textContent(), failure);
    // Opened (its short opening animation over), the recorded text lies
    // below the step's row, as wide as it.
    await page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
      .map((a) => a.finished.catch(() => {}))));
    const head = await step.locator('.tool-head').boundingBox();
    const opened = await step.locator('.tool-body').boundingBox();
    assert.ok(opened.y >= head.y + head.height - 1 && Math.abs(opened.width - head.width) <= 2,
      `${JSON.stringify(head)} ${JSON.stringify(opened)}`);
    await h.screenshot(page, 'team-steps');
    await step.locator('.tool-head').click();

    // The same after a restart of the page; the composer stays empty.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await page.waitForFunction((n) => document.querySelectorAll('#transcript .entry').length >= n, messages.length);
    assert.deepEqual(await shown(page), want);
    assert.equal(await page.inputValue('#composer-input'), '');
  });
});

// A recorded failure holds the wave's answer: the step says it in words,
// and the coordinator's reply after it shows the failed run and the tasks'
// checks as rows (red where they failed), even when the turn's record kept
// no calls.
test('a recorded wave failure is drawn as its rows and words, not as its JSON', async () => {
  const wave = {
    branch: 'team-1',
    results: [
      { branch: 'task-list-1', checks: [{ final: true, log: '.quarnel/team/checks/list-1-1.log',
        command: 'test -f list.txt', passed: false, output: 'Command exited 1.' }], id: 'list', merged: false,
      output: 'Completion was not accepted: verification is missing or earlier failures remain unresolved.',
      status: 'failed', steps_used: 2, stop_reason: 'verification_failed' },
      { branch: 'task-data-1', checks: [{ final: true, command: 'test -f data.txt', passed: true, output: '' }],
        id: 'data', merged: true, output: '', status: 'passed', steps_used: 3, stop_reason: '' },
    ],
    workspace: '.quarnel/team/execution',
  };
  const messages = [
    { role: 'user', text: 'Continue build' },
    { role: 'user', text: `${EXECUTION_REVIEW}\nA worker wave needs coordinator review. ${JSON.stringify(wave)}` },
    { role: 'assistant', text: 'The list check failed; I will repair it.' },
  ];
  await withStored([{ id: 'wave', messages, updated: Date.now() }], {}, async (env, page) => {
    await openSession(page, 'wave', messages.length);
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll(
      '#transcript .entry-assistant .tool-call')).map((r) => [r.querySelector('.tool-name').textContent,
      r.querySelector('.tool-body').textContent.includes('test -f list.txt') ? 'list'
        : r.querySelector('.tool-body').textContent.includes('test -f data.txt') ? 'data' : '',
      r.classList.contains('tool-failed')]));
    assert.deepEqual(rows, [['verify', 'list', true], ['verify', 'data', false], ['team', 'list', true]]);
    const step = page.locator('#transcript .entry-team-step').first();
    await step.locator('.tool-head').click();
    const said = await step.locator('.tool-body pre').textContent();
    assert.equal(said, 'A worker wave needs coordinator review.\n' +
      'list: failed (verification failed)\n' +
      '  Completion was not accepted: verification is missing or earlier failures remain unresolved.\n' +
      '  ✗ failed: test -f list.txt (final)\n' +
      'data: passed\n' +
      '  ✓ passed: test -f data.txt (final)');
    assert.doesNotMatch(await page.evaluate(() => document.getElementById('transcript').innerText),
      /"results"|\{"branch"/);
    await h.screenshot(page, 'team-wave-failure');
  });
});

test('reopened, a stopped and an interrupted turn\'s outcomes sit after their own turn', async () => {
  // Events: 0 the first prompt (stopped before a reply), 1 the second
  // prompt, 2 its reply, 3 the third prompt (interrupted by a close), 4 the
  // fourth, 5 its reply; an old record without the turn's first event goes
  // at the end, as before.
  const messages = [
    { role: 'user', text: 'Build it' },
    { role: 'user', text: 'What changed?' },
    { role: 'assistant', text: 'Nothing yet.' },
    { role: 'user', text: 'Run the next batch of approved tasks.' },
    { role: 'user', text: 'Status?' },
    { role: 'assistant', text: 'Waiting for you.' },
  ];
  const review = (over) => ({
    verification: { status: 'not_run' }, summary: { steps: 1, toolCalls: 0, filesChanged: 0, linesAdded: 0, linesRemoved: 0 },
    ...over,
  });
  const records = [
    review({ turnId: 'r-stopped', assistantSeq: -1, firstSeq: 0, status: 'interrupted', stopped: true }),
    review({ turnId: 'r-second', assistantSeq: 2, firstSeq: 1, status: 'completed' }),
    review({ turnId: 'r-closed', assistantSeq: -1, firstSeq: 3, status: 'running' }),
    review({ turnId: 'r-fourth', assistantSeq: 5, firstSeq: 4, status: 'completed' }),
    review({ turnId: 'r-old', assistantSeq: -1, status: 'failed', error: 'an old failure' }),
  ];
  await withStored([{ id: 'order', messages, updated: Date.now() }], { order: records }, async (env, page) => {
    await openSession(page, 'order', messages.length + 3);
    assert.deepEqual(await shown(page), [
      'user: Build it',
      'assistant:  [interrupted]',
      'user: What changed?',
      'assistant: Nothing yet. [completed]',
      'user: Run the next batch of approved tasks.',
      'assistant:  [interrupted]',
      'user: Status?',
      'assistant: Waiting for you. [completed]',
      'assistant:  [failed]',
    ]);
    await h.screenshot(page, 'outcomes-in-order');
  });
});

test('a prompt the page wrote that fails leaves the composer empty, also after a restart', async () => {
  await withDiskTeam({ state: { steps: stages.approvedSpec() } }, async (env) => {
    const page = env.page;
    // Every turn request fails before it starts.
    await page.route('**/api/turns', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'gateway down' }),
    }));
    await page.waitForFunction(() => {
      const b = document.querySelector('#team-action button');
      return b && b.textContent === 'Continue build';
    });
    await page.click('#team-action button');
    await page.waitForFunction(() => {
      const strips = document.querySelectorAll('#transcript .entry-assistant .outcome');
      return strips.length && strips[strips.length - 1].dataset.status === 'failed' && state.runs.size === 0;
    });
    assert.equal(await page.inputValue('#composer-input'), '');
    await h.screenshot(page, 'written-prompt-failed');

    // After a restart the composer is still empty: nothing was kept as a
    // draft.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await page.locator('#composer-input').waitFor();
    assert.equal(await page.inputValue('#composer-input'), '');

    // The user's own typed prompt comes back when it fails.
    await h.send(page, 'Make the header blue');
    await page.waitForFunction(() => document.getElementById('composer-input').value === 'Make the header blue');
  });
});

// The team card: each stage's texts and current step, the one action per
// state, the progress line, and a late status answer for an earlier folder.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  makeStatus, artifact, withTeam, showStatus, card, screenshot, until, hash,
} = require('../team_helpers');

const task = (id, summary) => artifact('task', id, summary);

test('each stage shows its texts and its current step', async () => {
  await withTeam({}, async (env) => {
    const L = 'later';
    const C = 'current';
    const D = 'done';
    const table = [
      ['discovery', 'Let’s shape your idea',
        'Start with what you want to make. We’ll work out the details together.', [C, L, L, L]],
      ['design', 'Find the right direction', 'Your team is turning the brief into a design you can try.',
        [D, C, L, L]],
      ['awaiting_design_approval', 'Your design is ready',
        'Try the preview and request changes, or approve the direction.', [D, C, L, L]],
      ['specification', 'Turn the idea into a build plan',
        'Your team is defining behavior, edge cases, and small executable tasks.', [D, D, C, L]],
      ['awaiting_spec_approval', 'Your build plan is ready',
        'Review the scope and checks before giving workers the go-ahead.', [D, D, C, L]],
      ['foundation', 'Build a working foundation',
        'The team starts with one complete journey, then builds on it.', [D, D, D, C]],
      ['implementation', 'Bring the details to life',
        'Ready tasks run on separate branches, followed by independent QA.', [D, D, D, C]],
      ['delivery', 'Prepare your first release',
        'Review the working application and the team’s verification evidence.', [D, D, D, C]],
      ['awaiting_release_approval', 'Your first release is ready',
        'Inspect the application and review the handoff before accepting delivery.', [D, D, D, C]],
      ['complete', 'Your first release is complete',
        'The handoff and verification evidence are here whenever you need them.', [D, D, D, D]],
      ['mystery', 'Your project', 'Continue the conversation to refine the next step.', [C, L, L, L]],
    ];
    for (const [stage, title, description, steps] of table) {
      await showStatus(env, makeStatus({ stage }));
      const got = await card(env.page);
      assert.deepEqual([got.title, got.description, got.steps], [title, description, steps], stage);
      assert.equal(got.progress, 'Any stack · guided from idea to release');
    }
    const got = await card(env.page);
    assert.deepEqual(got.marks, ['1', '2', '3', '4']);
    await showStatus(env, makeStatus({ stage: 'complete' }));
    assert.deepEqual((await card(env.page)).marks, ['✓', '✓', '✓', '✓']);
    // The card is shown only in team mode.
    assert.equal(await env.page.isVisible('#team-card'), true);
    await env.page.click('#modeButton');
    await env.page.click('#modeMenu [data-mode="normal"]');
    assert.equal(await env.page.isVisible('#team-card'), false);
  });
});

test('the card offers the one action that matters next', async () => {
  await withTeam({ turns: 'held' }, async (env) => {
    const tasks = [task('a', 'Set up'), task('b', 'Build the list')];
    const failedRuns = { a: { status: 'passed' }, b: { status: 'failed' } };
    const specApproved = { spec: hash('s') };
    const table = [
      [{ stage: 'awaiting_design_approval' }, 'Review design', 'preview'],
      [{ stage: 'awaiting_spec_approval', artifacts: tasks }, 'Review build plan', 'plan'],
      [{ stage: 'implementation', artifacts: tasks, approvals: specApproved, runs: failedRuns },
        'Review & retry', 'plan'],
      [{ stage: 'awaiting_release_approval', artifacts: tasks }, 'Review release', 'plan'],
      [{ stage: 'complete', artifacts: tasks, runs: { a: { status: 'passed' }, b: { status: 'passed' } } },
        'View handoff', 'plan'],
      [{ stage: 'implementation', artifacts: tasks, runs: { a: { status: 'running' } } }, 'View progress',
        'activity'],
    ];
    for (const [fields, action, tab] of table) {
      await showStatus(env, makeStatus(fields));
      assert.deepEqual((await card(env.page)).action, [action], action);
      await env.page.click('#team-action button');
      await env.page.waitForFunction((t) => !document.getElementById('inspector').hidden &&
        document.getElementById(`team-tab-${t}`).getAttribute('aria-selected') === 'true', tab);
      await env.page.evaluate(() => window.TeamWorkspace.closeInspector());
    }
    // A failed task replaces the stage texts.
    await showStatus(env, makeStatus({ stage: 'implementation', artifacts: tasks, approvals: specApproved,
      runs: failedRuns }));
    let got = await card(env.page);
    assert.equal(got.title, 'A task needs your attention');
    assert.equal(got.description,
      'Review what happened before approving a retry. Completed work is preserved.');
    assert.equal(got.progress, '1 of 2 tasks verified');

    // Ready tasks while no turn runs: "Continue build" starts an executing
    // team continuation; while it runs the card falls back to the progress.
    await showStatus(env, makeStatus({ stage: 'implementation', artifacts: tasks, ready: ['b'],
      runs: { a: { status: 'passed' }, x: { status: 'checking' } } }));
    got = await card(env.page);
    assert.deepEqual(got.action, ['Continue build']);
    assert.equal(got.progress, '1 of 2 tasks verified · 1 running');
    await screenshot(env.page, 'card');
    await env.page.click('#team-action button');
    await until(() => env.held.bodies.length === 1, 15000, 'the continuation');
    const body = env.held.bodies[0];
    assert.equal(body.prompt, 'Run the next batch of approved tasks.');
    assert.deepEqual([body.teamMode, body.teamExecute, body.auto, body.planMode, body.workspace],
      [true, true, true, false, env.folders[0]]);
    await env.page.waitForFunction(() =>
      document.querySelector('#team-action button').textContent === 'View progress');
    // The end of the team-mode turn reads the status again.
    const reads = env.team.requests.filter((r) => r.key === 'GET /api/team').length;
    env.held.release();
    await until(() => env.team.requests.filter((r) => r.key === 'GET /api/team').length > reads, 15000,
      'the status read after the turn');
    await env.page.waitForFunction(() =>
      document.querySelector('#team-action button').textContent === 'Continue build');

    // A paused task: "Paused · quota" and "Resume build" through the quota
    // resume, which starts the resume continuation with execution on.
    await showStatus(env, makeStatus({ stage: 'implementation', artifacts: tasks, ready: ['b'],
      runs: { a: { status: 'passed' }, b: { status: 'paused' } } }));
    got = await card(env.page);
    assert.deepEqual([got.title, got.description, got.action], ['Paused · quota',
      'Branches, setup and checks are saved. Resume when allowance is available.', ['Resume build']]);
    await env.page.route('**/api/account/usage', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ windows: [{ percent_used: 10 }] }),
    }));
    await env.page.click('#team-action button');
    await until(() => env.held.bodies.length === 2, 15000, 'the resume');
    assert.match(env.held.bodies[1].prompt, /^Resume the approved work from its saved branches/);
    assert.equal(env.held.bodies[1].teamExecute, true);
    env.held.release();
  });
});

test('a late status answer for an earlier folder is dropped', async () => {
  await withTeam({ folders: ['alpha', 'beta'] }, async (env) => {
    const [alpha, beta] = env.folders;
    env.team.statuses[alpha] = makeStatus({ stage: 'design' });
    env.team.statuses[beta] = makeStatus({ stage: 'complete' });
    let releaseAlpha;
    const alphaHeld = new Promise((resolve) => { releaseAlpha = resolve; });
    env.team.hold = (entry) => (entry.key === 'GET /api/team' && entry.query.workspace === alpha
      ? alphaHeld : null);
    const before = env.team.requests.length;
    await env.page.evaluate(() => { window.TeamWorkspace.refresh(); });
    await until(() => env.team.requests.length > before, 15000, 'the held read');
    // Open the other folder from the sidebar while alpha's answer waits.
    await env.page.evaluate((w) => window.openFolderPath(w), beta);
    await env.page.waitForFunction(() =>
      document.getElementById('team-title').textContent === 'Your first release is complete');
    releaseAlpha();
    await until(() => env.team.requests.filter((r) => r.query.workspace === alpha).length >= 1);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await card(env.page)).title, 'Your first release is complete');
    // An unreadable status: the team notice.
    env.team.fail['GET /api/team'] = { status: 400, error: 'team state: unsupported or invalid team state' };
    await env.page.evaluate(() => window.TeamWorkspace.refresh());
    await env.page.waitForFunction(() => !document.getElementById('team-notice').hidden);
    assert.equal((await card(env.page)).notice,
      'Could not load project: team state: unsupported or invalid team state');
  });
});

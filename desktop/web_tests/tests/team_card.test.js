// The team card over team states prepared on disk and read through the
// harness's team routes: each stage's texts and current step, the one
// action per state, the progress line, and a late status answer for an
// earlier folder.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { card, screenshot } = require('../team_helpers');
const {
  withDiskTeam, showDisk, prepareTeam, stages, run, passAll, until,
} = require('../lib/team_state');

const foundationPlan = [{ id: 'f', summary: 'Lay the foundation', role: 'foundation' },
  { id: 'q', summary: 'Check it', role: 'qa', depends_on: ['f'] }];
const complete = () => [...stages.awaitingRelease(), { seal: 'release' }];

test('each stage shows its texts and its current step', async () => {
  await withDiskTeam({}, async (env) => {
    const L = 'later';
    const C = 'current';
    const D = 'done';
    const none = 'Any stack · guided from idea to release';
    const table = [
      [stages.discovery(), 'discovery', 'Let’s shape your idea',
        'Start with what you want to make. We’ll work out the details together.', [C, L, L, L], none],
      [stages.design(), 'design', 'Find the right direction',
        'Your team is turning the brief into a design you can try.', [D, C, L, L], none],
      [stages.awaitingDesign(), 'awaiting_design_approval', 'Your design is ready',
        'Try the preview and request changes, or approve the direction.', [D, C, L, L], none],
      [stages.designApproved(), 'specification', 'Turn the idea into a build plan',
        'Your team is defining behavior, edge cases, and small executable tasks.', [D, D, C, L], none],
      [stages.awaitingSpec(), 'awaiting_spec_approval', 'Your build plan is ready',
        'Review the scope and checks before giving workers the go-ahead.', [D, D, C, L], '0 of 2 tasks verified'],
      [stages.approvedSpec({ plan: foundationPlan }), 'foundation', 'Build a working foundation',
        'The team starts with one complete journey, then builds on it.', [D, D, D, C], '0 of 2 tasks verified'],
      [[...stages.approvedSpec(), { runs: { a: run('passed') } }], 'implementation', 'Bring the details to life',
        'Ready tasks run on separate branches, followed by independent QA.', [D, D, D, C], '1 of 2 tasks verified'],
      [[...stages.approvedSpec(), passAll([{ id: 'a' }, { id: 'q' }])], 'delivery', 'Prepare your first release',
        'Review the working application and the team’s verification evidence.', [D, D, D, C],
        '2 of 2 tasks verified'],
      [stages.awaitingRelease(), 'awaiting_release_approval', 'Your first release is ready',
        'Inspect the application and review the handoff before accepting delivery.', [D, D, D, C],
        '2 of 2 tasks verified'],
      [complete(), 'complete', 'Your first release is complete',
        'The handoff and verification evidence are here whenever you need them.', [D, D, D, D],
        '2 of 2 tasks verified'],
      // An approved plan whose readiness broke since: a stage of its own.
      [[...stages.awaitingSpec({ plan: [{ id: 'a', depends_on: ['gone'] },
        { id: 'q', role: 'qa', depends_on: ['a'] }] }), { seal: 'spec' }], 'blocked', 'Your project',
      'Continue the conversation to refine the next step.', [C, L, L, L], '0 of 2 tasks verified'],
    ];
    for (const [steps, stage, title, description, want, progress] of table) {
      const status = await showDisk(env, { steps });
      assert.equal(status.stage, stage);
      const got = await card(env.page);
      assert.deepEqual([got.title, got.description, got.steps, got.progress],
        [title, description, want, progress], stage);
      if (stage === 'discovery') assert.deepEqual(got.marks, ['1', '2', '3', '4']);
    }
    assert.deepEqual((await card(env.page)).marks, ['1', '2', '3', '4']);
    await showDisk(env, { steps: complete() });
    assert.deepEqual((await card(env.page)).marks, ['✓', '✓', '✓', '✓']);
    // The card is shown only in team mode.
    assert.equal(await env.page.isVisible('#team-card'), true);
    await env.page.click('#modeButton');
    await env.page.click('#modeMenu [data-mode="normal"]');
    assert.equal(await env.page.isVisible('#team-card'), false);
  });
});

test('the card offers the one action that matters next', async () => {
  await withDiskTeam({ turns: 'held' }, async (env) => {
    const failedRuns = { runs: { a: run('passed'), q: run('failed', { attempts: 1 }) } };
    const table = [
      [{ steps: stages.awaitingDesign() }, 'Review design', 'preview'],
      [{ steps: stages.awaitingSpec() }, 'Review build plan', 'plan'],
      [{ steps: [...stages.approvedSpec(), failedRuns] }, 'Review & retry', 'plan'],
      [{ steps: stages.awaitingRelease() }, 'Review release', 'plan'],
      [{ steps: complete() }, 'View handoff', 'plan'],
      // A run that a live team operation holds: no task is ready.
      [{ steps: [...stages.approvedSpec(), { runs: { a: run('running') } }], hold: true }, 'View progress',
        'activity'],
    ];
    for (const [description, action, tab] of table) {
      const shown = await showDisk(env, description);
      assert.deepEqual((await card(env.page)).action, [action], action);
      await env.page.click('#team-action button');
      await env.page.waitForFunction((t) => !document.getElementById('inspector').hidden &&
        document.getElementById(`team-tab-${t}`).getAttribute('aria-selected') === 'true', tab);
      await env.page.evaluate(() => window.TeamWorkspace.closeInspector());
      if (description.hold) await shown.release();
    }
    // A failed task replaces the stage texts.
    await showDisk(env, { steps: [...stages.approvedSpec(), failedRuns] });
    let got = await card(env.page);
    assert.equal(got.title, 'A task needs your attention');
    assert.equal(got.description,
      'Review what happened before approving a retry. Completed work is preserved.');
    assert.equal(got.progress, '1 of 2 tasks verified');

    // Ready tasks while no turn runs: "Continue build" starts an executing
    // team continuation; while it runs the card falls back to the progress.
    const plan = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'q', role: 'qa', depends_on: ['a', 'b', 'c'] }];
    const checking = await showDisk(env, {
      steps: [...stages.approvedSpec({ plan }), { runs: { a: run('passed'), c: run('checking') } }], hold: true,
    });
    got = await card(env.page);
    assert.deepEqual(got.action, ['Continue build']);
    assert.equal(got.progress, '1 of 4 tasks verified · 1 running');
    await screenshot(env.page, 'disk-card');
    await env.page.click('#team-action button');
    await until(() => env.held.bodies.length === 1, 15000, 'the continuation');
    const body = env.held.bodies[0];
    assert.equal(body.prompt, 'Run the next batch of approved tasks.');
    assert.deepEqual([body.teamMode, body.teamExecute, body.auto, body.planMode, body.workspace],
      [true, true, true, false, env.folders[0]]);
    await env.page.waitForFunction(() =>
      document.querySelector('#team-action button').textContent === 'View progress');
    // The end of the team-mode turn reads the status again.
    const reads = env.team.count('GET /api/team');
    env.held.release();
    await until(() => env.team.count('GET /api/team') > reads, 15000, 'the status read after the turn');
    await env.page.waitForFunction(() =>
      document.querySelector('#team-action button').textContent === 'Continue build');
    await checking.release();

    // A paused task: "Paused · quota" and "Resume build" through the quota
    // resume, which starts the resume continuation with execution on.
    await showDisk(env, { steps: [...stages.approvedSpec({ plan }),
      { runs: { a: run('passed'), b: run('paused', { quota_window: '5h', quota_reset: '2030-01-01T00:00:00Z' }) } }] });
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
  await withDiskTeam({ folders: ['alpha', 'beta'] }, async (env) => {
    const [alpha, beta] = env.folders;
    await prepareTeam(env, { steps: stages.design() }, { folder: alpha });
    await prepareTeam(env, { steps: complete() }, { folder: beta });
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
    env.team.hold = null;
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await card(env.page)).title, 'Your first release is complete');
    // An unreadable status: the team notice with the store's refusal.
    const state = path.join(beta, '.quarnel/team/state.json');
    fs.writeFileSync(state, fs.readFileSync(state, 'utf8').replace('"schema_version": 1', '"schema_version": 2'));
    await env.page.evaluate(() => window.TeamWorkspace.refresh());
    await env.page.waitForFunction(() => !document.getElementById('team-notice').hidden);
    assert.equal((await card(env.page)).notice, 'Could not load project: unsupported or invalid team state');
  });
});

// The gate footer: its texts per gate and mode, when it is disabled, and
// what approving sends and starts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  makeStatus, artifact, withTeam, showStatus, gate, openTab, until, hash, screenshot,
} = require('../team_helpers');

const design = artifact('design', 'look', 'A calm list');
const spec = artifact('spec', 'app', 'The app');
const release = artifact('release', 'v1', 'First release');
const taskA = artifact('task', 'a', 'Set up');
const contents = {
  'design/look': { summary: 'A calm list', palette: 'warm' },
  'spec/app': { summary: 'The app' },
  'release/v1': { summary: 'First release' },
  'task/a': { summary: 'Set up', depends_on: [] },
};
const failed = { a: { status: 'failed' } };

test('the footer shows the gate of the tab in the status’s mode', async () => {
  await withTeam({ team: { contents } }, async (env) => {
    const table = [
      ['preview', { stage: 'awaiting_design_approval', artifacts: [design], errors: ['brief: missing users'] },
        'Approve this direction to prepare the specification. You can still refine details in chat.',
        'Approve design & continue', false],
      ['plan', { stage: 'awaiting_spec_approval', artifacts: [spec, taskA] },
        'Approve these outcomes to start the build. Ready tasks run in parallel on separate branches; ' +
        'independent QA verifies the combined result. Your project receives changes on release acceptance.',
        'Approve plan & start build', false],
      ['plan', { stage: 'awaiting_spec_approval', artifacts: [spec, taskA], execution_mode: 'scoped' },
        'Approval authorizes the listed file changes and checks, then starts the workers.',
        'Approve plan & start build', false],
      ['plan', { stage: 'awaiting_spec_approval', artifacts: [spec, taskA], errors: ['task a: no checks'] },
        null, 'Approve plan & start build', true],
      ['plan', { stage: 'implementation', artifacts: [spec, taskA], approvals: { spec: hash('s') }, runs: failed },
        'Review failure evidence and preserved branches. Approval resets failed attempt budgets before retrying.',
        'Approve retry', false],
      ['plan', { stage: 'implementation', artifacts: [spec, taskA], approvals: { spec: hash('s') }, runs: failed,
        execution_mode: 'scoped' },
      'A retry refreshes input fingerprints and resets failed attempts. Review the affected files and ' +
        'failure evidence first.', 'Approve retry', false],
      ['plan', { stage: 'awaiting_release_approval', artifacts: [spec, release, taskA] },
        'Accept to apply the verified source to your project. Original edits are checked for conflicts first. ' +
        'Runtime setup is described in the handoff.', 'Accept & apply source', false],
      ['plan', { stage: 'awaiting_release_approval', artifacts: [spec, release, taskA], execution_mode: 'scoped' },
        'Accept the handoff after inspecting the working application and verification evidence.',
        'Accept release', false],
    ];
    for (const [tab, fields, text, button, disabled] of table) {
      await showStatus(env, makeStatus(fields));
      await openTab(env.page, tab);
      await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden);
      const got = await gate(env.page);
      if (text) assert.equal(got.text, text, button);
      assert.deepEqual([got.button, got.disabled], [button, disabled], `${button} ${fields.execution_mode}`);
    }
    // The design gate has no footer in Plan; no gate, no footer.
    await showStatus(env, makeStatus({ stage: 'awaiting_design_approval', artifacts: [design] }));
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('Start with the idea'));
    assert.equal(await gate(env.page), null);
    await showStatus(env, makeStatus({ stage: 'implementation', artifacts: [spec, taskA] }));
    await openTab(env.page, 'plan');
    assert.equal(await gate(env.page), null);
  });
});

test('approving sends the gate’s current value and starts the continuation', async () => {
  await withTeam({ team: { contents }, turns: 'held' }, async (env) => {
    const approvals = () => env.team.requests.filter((r) => r.key === 'POST /api/team/approve');
    // Design: approve, then a continuation without execution.
    await showStatus(env, makeStatus({ stage: 'awaiting_design_approval', artifacts: [design],
      gates: { design: hash('1'), spec: hash('2'), release: hash('3') } }));
    await openTab(env.page, 'preview');
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden);
    await env.page.frameLocator('#team-frame iframe').locator('h1').waitFor();
    await screenshot(env.page, 'preview');
    env.team.current = makeStatus({ stage: 'specification', artifacts: [design] });
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 1, 15000, 'the design continuation');
    assert.deepEqual(approvals()[0].body, { workspace: env.folders[0], gate: 'design', expected: hash('1') });
    assert.equal(env.held.bodies[0].prompt,
      'Continue Vidoririre RIV Ezov from the approved design. Use team status and follow the workflow.');
    assert.deepEqual([env.held.bodies[0].teamMode, env.held.bodies[0].teamExecute], [true, false]);
    env.held.release();

    // Spec while a turn of the folder runs: disabled until it ends.
    const specStatus = makeStatus({ stage: 'awaiting_spec_approval', artifacts: [spec, taskA],
      gates: { design: hash('1'), spec: hash('4'), release: hash('3') } });
    await until(async () => !(await env.page.evaluate(() => window.TurnClient.anyRunActive())));
    await env.page.locator('#composer-input').fill('Tighten the copy');
    await env.page.locator('#composer-input').press('Enter');
    await until(() => env.held.bodies.length === 2);
    await showStatus(env, specStatus);
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden);
    assert.equal((await gate(env.page)).disabled, true);
    // The approach cannot change meanwhile either.
    assert.equal(await env.page.evaluate(() => document.getElementById('team-approach').disabled), true);
    env.team.current = specStatus;
    env.held.release();
    await env.page.waitForFunction(() => !document.getElementById('team-gate-button').disabled);
    assert.equal(await env.page.evaluate(() => document.getElementById('team-approach').disabled), false);

    // A refused approval: the message in the team notice, the button back.
    env.team.fail['POST /api/team/approve'] = { status: 409, error: 'gate spec changed; review it again' };
    await env.page.click('#team-gate-button');
    await env.page.waitForFunction(() => !document.getElementById('team-notice').hidden);
    assert.equal(await env.page.textContent('#team-notice'), 'gate spec changed; review it again');
    assert.equal((await gate(env.page)).disabled, false);
    assert.equal(env.held.bodies.length, 2);
    delete env.team.fail['POST /api/team/approve'];

    // Spec: approved with its value, then an executing continuation.
    env.team.current = makeStatus({ stage: 'foundation', artifacts: [spec, taskA] });
    env.team.statuses = {};
    await showStatus(env, specStatus);
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden &&
      !document.getElementById('team-gate-button').disabled);
    env.team.current = makeStatus({ stage: 'foundation', artifacts: [spec, taskA] });
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 3, 15000, 'the spec continuation');
    assert.deepEqual(approvals().at(-1).body, { workspace: env.folders[0], gate: 'spec', expected: hash('4') });
    assert.equal(env.held.bodies[2].prompt,
      'Continue Vidoririre RIV Ezov from the approved spec. Use team status and follow the workflow.');
    assert.equal(env.held.bodies[2].teamExecute, true);
    env.held.release();
    await until(async () => !(await env.page.evaluate(() => window.TurnClient.anyRunActive())));

    // Review & retry: the spec gate again with its current value, executing.
    const retry = makeStatus({ stage: 'implementation', artifacts: [spec, taskA], runs: failed,
      approvals: { spec: hash('5') }, gates: { design: hash('1'), spec: hash('5'), release: hash('3') } });
    await showStatus(env, retry);
    await env.page.click('#team-action button');
    await env.page.waitForFunction(() => document.getElementById('team-gate-button').textContent === 'Approve retry');
    await screenshot(env.page, 'plan-retry');
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 4, 15000, 'the retry continuation');
    assert.deepEqual(approvals().at(-1).body, { workspace: env.folders[0], gate: 'spec', expected: hash('5') });
    assert.equal(env.held.bodies[3].teamExecute, true);
    env.held.release();
    await until(async () => !(await env.page.evaluate(() => window.TurnClient.anyRunActive())));

    // Release: approved, and no turn starts.
    await showStatus(env, makeStatus({ stage: 'awaiting_release_approval', artifacts: [spec, release, taskA],
      gates: { design: hash('1'), spec: hash('5'), release: hash('6') } }));
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => document.getElementById('team-gate-button').textContent ===
      'Accept & apply source');
    env.team.current = makeStatus({ stage: 'complete', artifacts: [spec, release, taskA] });
    const reads = env.team.requests.filter((r) => r.key === 'GET /api/team').length;
    await env.page.click('#team-gate-button');
    await until(() => env.team.requests.filter((r) => r.key === 'GET /api/team').length > reads);
    assert.deepEqual(approvals().at(-1).body, { workspace: env.folders[0], gate: 'release', expected: hash('6') });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(env.held.bodies.length, 4);
  });
});

// The Plan and Activity tabs over team states prepared on disk and read
// through the harness's team routes: tasks in dependency order, the plan
// loaded whole before it is drawn, the task rows with their checks,
// recoveries and usage, and model-written text shown as text.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openTab, screenshot } = require('../team_helpers');
const {
  withDiskTeam, showDisk, prepareTeam, stages, run, save, tasks, scopedOptions, artifactOf,
} = require('../lib/team_state');

const rows = (page, tab) => page.evaluate((t) => Array.from(
  document.querySelectorAll(`#team-pane-${t} .team-task`)).map((li) => ({
  id: li.dataset.task,
  title: li.querySelector('.team-task-title').textContent,
  line: li.querySelector('.team-task-line').textContent,
  dot: li.querySelector('summary .team-dot').textContent,
})), tab);

test('Plan shows the documents and the tasks in dependency order, loaded whole first', async () => {
  // b needs a; a needs a task that is not in the list; c and d need each other.
  const plan = [
    { id: 'b', summary: 'Task b', depends_on: ['a'], role: 'foundation' },
    { id: 'a', summary: 'Task a', depends_on: ['zzz'], serial: true },
    { id: 'd', summary: 'Task d', depends_on: ['c'] },
    { id: 'c', summary: 'Task c', depends_on: ['d'] },
    { id: 'e', summary: 'Task e', depends_on: ['b'], role: 'qa' },
  ];
  const steps = [
    ...stages.designApproved({ brief: { users: ['readers'], decisions: { stack: 'any' }, empty: [] } }),
    save('spec', 'app', { summary: 'Reading list app', behavior: 'Lists books' }),
    save('release', 'v1', { summary: 'Release one' }),
    save('review', 'qa', { summary: 'QA review of the list', verdict: 'pass' }),
    ...tasks(plan),
    { runs: { b: run('failed') } },
  ];
  await withDiskTeam({}, async (env) => {
    // One task's content waits: nothing of the plan is drawn meanwhile.
    let releaseTask;
    const held = new Promise((resolve) => { releaseTask = resolve; });
    env.team.hold = (entry) => (entry.key === 'GET /api/team/artifact' && entry.query.id === 'e' ? held : null);
    const status = await showDisk(env, { steps });
    assert.equal(status.stage, 'awaiting_spec_approval');
    await env.page.evaluate(() => window.TeamWorkspace.openInspector('plan'));
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('Loading your plan'));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await env.page.locator('#team-pane-plan .team-task').count(), 0);
    assert.equal(await env.page.isHidden('#team-gate'), true);
    releaseTask();
    env.team.hold = null;
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-plan .team-task').length === 5);
    const got = await rows(env.page, 'plan');
    // e follows b at once; the cycle of d and c comes last in its given order.
    assert.deepEqual(got.map((r) => r.id), ['a', 'b', 'e', 'd', 'c']);
    assert.deepEqual(got.map((r) => r.line), [
      '1. Pending · implementation · runs alone', '2. Failed · foundation · parallel when ready',
      '3. Pending · qa · parallel when ready', '4. Pending · implementation · parallel when ready',
      '5. Pending · implementation · parallel when ready']);
    assert.deepEqual(got.map((r) => r.dot), ['·', '!', '·', '·', '·']);
    const labels = await env.page.$$eval('#team-pane-plan > .team-doc .team-doc-label', (n) => n.map((x) => x.textContent));
    assert.deepEqual(labels, ['Release handoff', 'Product brief', 'Application specification']);
    const text = await env.page.textContent('#team-pane-plan');
    for (const want of ['A build in small steps', 'Setup, verification & limitations', 'Users, scope & decisions',
      'Scope, behavior & edge cases', 'QA review of the list', 'Resolve before continuing',
      'Missing dependency zzz', 'Dependency cycle at', 'Saved brief (JSON)']) {
      assert.ok(text.includes(want), want);
    }
    // A record is a definition list of its members.
    assert.equal(text.includes('[object'), false);
    const terms = await env.page.$$eval('#team-pane-plan dl dt', (n) => n.map((x) => [x.textContent,
      x.nextElementSibling.textContent]));
    assert.deepEqual(terms, [['Stack', 'any'], ['Expect', 'books can be listed'], ['Id', 'outcome-1']]);
    // Readiness errors keep the spec gate closed.
    assert.equal(await env.page.evaluate(() => document.getElementById('team-gate-button').disabled), true);
    await screenshot(env.page, 'disk-plan');
    await env.page.locator('#team-pane-plan .team-task').last().scrollIntoViewIfNeeded();
    await screenshot(env.page, 'disk-plan-tasks');

    // An approved plan: a task without a run is ready, the one after it pending.
    await showDisk(env, { steps: stages.approvedSpec() });
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-plan .team-task').length === 2 &&
      document.querySelector('#team-pane-plan .team-task-line').textContent.includes('Ready'));
    assert.deepEqual((await rows(env.page, 'plan')).map((r) => r.line),
      ['1. Ready · implementation · parallel when ready', '2. Pending · qa · parallel when ready']);

    // A scoped plan counts each task's files.
    await showDisk(env, { steps: [{ mode: 'scoped' }, ...stages.awaitingSpec(scopedOptions())] });
    await env.page.waitForFunction(() => document.querySelector('#team-pane-plan .team-task-line') &&
      document.querySelector('#team-pane-plan .team-task-line').textContent.endsWith('2 files'));
    assert.deepEqual((await rows(env.page, 'plan')).map((r) => r.line),
      ['1. Pending · foundation · 2 files', '2. Pending · qa · 0 files']);

    // A task edited by hand before the page saw it: its content is refused,
    // which fails the whole tab, without a footer.
    const { status: edited } = await prepareTeam(env, { steps: stages.awaitingSpec() });
    const file = path.join(env.folders[0], '.quarnel/team', artifactOf(edited, 'task', 'a').path);
    const original = fs.readFileSync(file);
    fs.writeFileSync(file, original.toString().replace('Set up', 'Set up by hand'));
    await env.page.evaluate(() => window.TeamWorkspace.refresh());
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('Could not load this view'));
    assert.ok((await env.page.textContent('#team-pane-plan'))
      .includes('artifact a changed outside the workflow; save a new revision'));
    assert.equal(await env.page.isHidden('#team-gate'), true);
    // The next drawing asks again.
    fs.writeFileSync(file, original);
    await env.page.click('#team-tab-activity');
    await env.page.click('#team-tab-plan');
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-plan .team-task').length === 2);
  });
});

test('Activity rows show checks, recoveries, usage and reports; model text stays text', async () => {
  const nasty = '<img src=x onerror="window.__owned=1"> **bold** <b>tag</b>';
  const plan = [
    { id: 'api', summary: nasty, notes: '<script>window.__owned=2</script>' },
    { id: 'ui', summary: 'Build the screens', depends_on: ['api'] },
    { id: 'q', summary: 'Check it', role: 'qa', depends_on: ['api', 'ui'] },
  ];
  const runs = {
    api: {
      status: 'passed', branch: 'team/api-1', merged: true, workspace: 'execution/1/workers/api-1',
      qa_test_files: ['tests/a.test.js', 'tests/b.test.js'], repair_from: 'qa-1', qa_repair_rounds: 1,
      recovery_trail: [{
        plan: { action: 'continue', summary: 'Keep the branch', next_steps: ['Finish routes', 'Run tests'] },
        source_hash: 'abc', checks: [], usage: { calls: 2, input_tokens: 1200, output_tokens: 340 },
        archive: '.quarnel/team/diagnoses/api-1.json',
      }],
      step_limit: 100, attempts: 2, steps_used: 37,
      checks: [
        { command: 'npm test', passed: false, final: true, output: '1 failing', log: '.quarnel/team/checks/api-1-0.log' },
        { command: 'npm run lint', passed: true, output: '' },
        { command: 'npm test', passed: true, final: true, output: 'all passed', log: '.quarnel/team/checks/api-1-2.log' },
      ],
      usage: { input_tokens: 1234567, output_tokens: 89012, cached_input_tokens: 617284, calls: 1042 },
      output: '<i>worker</i> report',
    },
    ui: run('interrupted'),
  };
  await withDiskTeam({}, async (env) => {
    const status = await showDisk(env, {
      steps: [
        ...stages.approvedSpec({ plan }), save('evidence', 'src'),
        // A run's working folder is shown only while it lies in the team's own
        // (sealed) build workspace.
        { execution: { path: 'execution/1/worktree', branch: 'team/build', base_commit: 'a'.repeat(40) } },
        { runs },
      ],
    });
    assert.equal(status.stage, 'implementation');
    await openTab(env.page, 'activity');
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-activity .team-task').length === 3);
    const got = await rows(env.page, 'activity');
    assert.deepEqual(got.map((r) => [r.id, r.dot]), [['api', '✓'], ['ui', '!'], ['q', '·']]);
    assert.equal(got[0].title, nasty);
    const text = await env.page.textContent('#team-pane-activity');
    for (const want of [
      'Build activity', 'Runner checks and independent reviews are recorded with each task.',
      'Branch: team/api-1 · merged into build', 'Working folder: .quarnel/team/execution/1/workers/api-1',
      'QA regression tests: tests/a.test.js, tests/b.test.js', 'Repair requested by QA: qa-1',
      'QA repair rounds: 1 of 3', 'Coordinator recovery · 1 diagnosis', 'Continue preserved work',
      'Keep the branch', '2 diagnostic model calls · 1,200 input · 340 output tokens',
      'Saved diagnosis: .quarnel/team/diagnoses/api-1.json', 'Attempt 2 · 37 of 100 model calls',
      'Earlier failed attempt · npm test', 'Final verification · npm test', 'No output.',
      'Saved log: .quarnel/team/checks/api-1-2.log',
      '1,234,567 input · 89,012 output tokens · 617,284 cached (50%) · 1,042 model calls',
      'Worker report', '<i>worker</i> report', 'Research & sources · 1',
    ]) {
      assert.ok(text.includes(want), want);
    }
    const steps = await env.page.$$eval('#team-pane-activity .team-recovery ol li', (n) => n.map((x) => x.textContent));
    assert.deepEqual(steps, ['Finish routes', 'Run tests']);
    // The lint check is neither final nor an earlier failure.
    const checks = await env.page.$$eval('#team-pane-activity .team-check summary', (n) => n.map((x) => x.textContent));
    assert.deepEqual(checks, ['Earlier failed attempt · npm test', 'npm run lint', 'Final verification · npm test']);
    // Model-written mark-up is text: no element came of it.
    assert.equal(await env.page.locator('#inspector img, #inspector script, #inspector b, #inspector i').count(), 0);
    assert.equal(await env.page.evaluate(() => window.__owned), undefined);
    // Evidence loads on first opening.
    assert.equal(env.team.requests.some((r) => r.query.kind === 'evidence'), false);
    await env.page.click('#team-pane-activity .team-evidence >> xpath=.. >> summary');
    await env.page.waitForFunction(() => document.querySelector('.team-evidence').textContent.includes('Library docs'));
    assert.equal(env.team.requests.some((r) => r.query.kind === 'evidence'), true);
    await env.page.$$eval('#team-pane-activity details', (n) => n.forEach((d) => { d.open = true; }));
    await screenshot(env.page, 'disk-activity');
  });
});

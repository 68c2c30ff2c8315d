// The Plan and Activity tabs: tasks in dependency order, the plan loaded
// whole before it is drawn, the task rows with their checks, recoveries and
// usage, and model-written text shown as text.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  makeStatus, artifact, withTeam, showStatus, openTab, until, screenshot,
} = require('../team_helpers');

const rows = (page, tab) => page.evaluate((t) => Array.from(
  document.querySelectorAll(`#team-pane-${t} .team-task`)).map((li) => ({
  id: li.dataset.task,
  title: li.querySelector('.team-task-title').textContent,
  line: li.querySelector('.team-task-line').textContent,
  dot: li.querySelector('summary .team-dot').textContent,
})), tab);

test('Plan shows the documents and the tasks in dependency order, loaded whole first', async () => {
  const brief = artifact('brief', 'idea', 'A reading list');
  const spec = artifact('spec', 'app', 'Reading list app');
  const release = artifact('release', 'v1', 'Release one');
  const review = artifact('review', 'qa', 'QA review of the list');
  const tasks = ['b', 'a', 'd', 'c', 'e'].map((id) => artifact('task', id, `Task ${id}`));
  const contents = {
    'brief/idea': { summary: 'A reading list', users: ['readers'], decisions: { stack: 'any' }, empty: [] },
    'spec/app': { summary: 'Reading list app', behavior: 'Lists books' },
    'release/v1': { summary: 'Release one', setup: 'npm start' },
    'review/qa': { summary: 'QA review of the list', verdict: 'pass' },
    // b needs a; a needs a task that is not in the list; c and d need each other.
    'task/b': { summary: 'Task b', depends_on: ['a'], role: 'frontend' },
    'task/a': { summary: 'Task a', depends_on: ['zzz'], serial: true },
    'task/d': { summary: 'Task d', depends_on: ['c'] },
    'task/c': { summary: 'Task c', depends_on: ['d'] },
    'task/e': { summary: 'Task e', depends_on: ['b'], role: 'qa' },
  };
  await withTeam({ team: { contents } }, async (env) => {
    const status = makeStatus({ stage: 'awaiting_spec_approval', artifacts: [brief, spec, release, review, ...tasks],
      ready: ['a'], runs: { b: { status: 'failed' } }, errors: ['task c: depends on itself through d'] });
    // One task's content waits: nothing of the plan is drawn meanwhile.
    let releaseTask;
    const held = new Promise((resolve) => { releaseTask = resolve; });
    env.team.hold = (entry) => (entry.key === 'GET /api/team/artifact' && entry.query.id === 'e' ? held : null);
    await showStatus(env, status);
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
      '1. Ready · worker · runs alone', '2. Failed · frontend · parallel when ready',
      '3. Pending · qa · parallel when ready', '4. Pending · worker · parallel when ready',
      '5. Pending · worker · parallel when ready']);
    assert.deepEqual(got.map((r) => r.dot), ['·', '!', '·', '·', '·']);
    const labels = await env.page.$$eval('#team-pane-plan > .team-doc .team-doc-label', (n) => n.map((x) => x.textContent));
    assert.deepEqual(labels, ['Release handoff', 'Product brief', 'Application specification']);
    const text = await env.page.textContent('#team-pane-plan');
    for (const want of ['A build in small steps', 'Setup, verification & limitations', 'Users, scope & decisions',
      'Scope, behavior & edge cases', 'QA review of the list', 'Resolve before continuing',
      'task c: depends on itself through d', 'Saved brief (JSON)']) {
      assert.ok(text.includes(want), want);
    }
    // Readiness errors keep the spec gate closed.
    assert.equal(await env.page.evaluate(() => document.getElementById('team-gate-button').disabled), true);
    await screenshot(env.page, 'plan');

    // A scoped plan counts each task's files.
    env.team.contents['task/a'] = { summary: 'Task a', write: ['app/a.php', 'app/b.php'] };
    await showStatus(env, makeStatus({ stage: 'awaiting_spec_approval', execution_mode: 'scoped',
      artifacts: [artifact('task', 'a', 'Task a', 2)] }));
    await env.page.waitForFunction(() => document.querySelector('#team-pane-plan .team-task-line') &&
      document.querySelector('#team-pane-plan .team-task-line').textContent.endsWith('2 files'));

    // A content that cannot be read fails the whole tab, without a footer.
    env.team.fail['GET /api/team/artifact'] = { status: 409, error: 'artifact task-a changed outside the workflow; save a new revision' };
    await showStatus(env, makeStatus({ stage: 'awaiting_spec_approval', artifacts: [artifact('task', 'a', 'Task a', 3)] }));
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('Could not load this view'));
    assert.ok((await env.page.textContent('#team-pane-plan')).includes('changed outside the workflow'));
    assert.equal(await env.page.isHidden('#team-gate'), true);
    // The next drawing asks again.
    delete env.team.fail['GET /api/team/artifact'];
    await env.page.click('#team-tab-activity');
    await env.page.click('#team-tab-plan');
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-plan .team-task').length === 1);
  });
});

test('Activity rows show checks, recoveries, usage and reports; model text stays text', async () => {
  const nasty = '<img src=x onerror="window.__owned=1"> **bold** <b>tag</b>';
  const tasks = [artifact('task', 'api', nasty), artifact('task', 'ui', 'Build the screens')];
  const contents = {
    'task/api': { summary: nasty, depends_on: [], notes: '<script>window.__owned=2</script>' },
    'task/ui': { summary: 'Build the screens', depends_on: ['api'] },
    'evidence/src': { summary: 'Library docs', source: 'https://example.invalid/docs' },
  };
  const runs = {
    api: {
      status: 'passed', branch: 'team/api-1', merged: true, workspace: 'execution/1/workers/api-1',
      qa_test_files: ['tests/a.test.js', 'tests/b.test.js'], repair_from: 'qa-1', qa_repair_rounds: 1,
      recovery_trail: [{ plan: { action: 'continue', summary: 'Keep the branch', next_steps: ['Finish routes', 'Run tests'] },
        usage: { calls: 2, input_tokens: 1200, output_tokens: 340 }, archive: '.quarnel/team/diagnoses/api-1.json' }],
      step_limit: 100, attempts: 2, steps_used: 37,
      checks: [
        { command: 'npm test', passed: false, final: true, output: '1 failing', log: '.quarnel/team/checks/api-1-0.log' },
        { command: 'npm run lint', passed: true, final: false, output: '' },
        { command: 'npm test', passed: true, final: true, output: 'all passed', log: '.quarnel/team/checks/api-1-2.log' },
      ],
      usage: { input_tokens: 1234567, output_tokens: 89012, cached_input_tokens: 617284, calls: 1042 },
      output: '<i>worker</i> report',
    },
    ui: { status: 'interrupted' },
  };
  await withTeam({ team: { contents } }, async (env) => {
    await showStatus(env, makeStatus({ stage: 'implementation', runs,
      artifacts: [...tasks, artifact('evidence', 'src', 'Library docs')] }));
    await openTab(env.page, 'activity');
    await env.page.waitForFunction(() => document.querySelectorAll('#team-pane-activity .team-task').length === 2);
    const got = await rows(env.page, 'activity');
    assert.deepEqual(got.map((r) => [r.id, r.dot]), [['api', '✓'], ['ui', '!']]);
    assert.equal(got[0].title, nasty.length > 120 ? got[0].title : nasty);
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
    await env.page.$$eval('#team-pane-activity details', (n) => n.forEach((d) => { d.open = true; }));
    await screenshot(env.page, 'activity');
  });
});

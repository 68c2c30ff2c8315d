// Team mode end to end in the page, against the harness's real runner and
// team pipeline on real git: the user turns team mode on and types an idea;
// the coordinator (scripted through the fake gateway) saves the brief and the
// design; the user approves the design, the coordinator saves the app's
// spec and the build plan, the user approves the plan; the approved
// execution runs the two implementation tasks as one wave of two workers in
// git work trees of their own, side by side, then the independent QA task;
// the user accepts the release and the project folder holds the work.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { until } = require('../lib/env');
const { startConversation, send, waitForStatus, entries } = require('../conversation_helpers');
const {
  save, say, worker, workerRequests, card, waitForTitle, shownGate, waitForGate, clickTab, taskRows, teamStatus, git,
  initProject, shot,
} = require('../lib/team_script');

const PAGE = '<!doctype html>\n<h1 id="greeting">Hello</h1>\n<script src="greet.js"></script>\n';
const SCRIPT = "document.getElementById('greeting').textContent = 'Hello, friend';\n";
const QA_TEST = "require('node:assert').ok(require('node:fs').existsSync('greet.js'));\n";

// Every wait below is for a state of the run (a title, a gate, a count of
// requests). How long a state takes depends on the machine's load, so each
// waits as long as the test itself may run; ctest's bound ends a run that
// never gets there.
const WAIT = 600000;

test('an idea becomes an accepted release built by two parallel workers and checked by QA', async () => {
  // Wide enough for the inspector to sit beside the conversation.
  const env = await startConversation({ viewport: { width: 1440, height: 900 } });
  try {
    const { page } = env;
    page.setDefaultTimeout(WAIT);
    const folder = env.folders[0];
    initProject(folder, { 'README.md': '# Greeting\n' });
    const approvals = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/team/approve') approvals.push(JSON.parse(r.postData()));
    });

    // Team mode on, from the composer's mode menu: the card asks for the
    // idea.
    assert.equal(await page.isVisible('#team-card'), false);
    await page.click('#modeButton');
    await page.click('#modeMenu [data-mode="team"]');
    await waitForTitle(page, 'Let’s shape your idea', WAIT);
    assert.deepEqual((await card(page)).steps, ['current', 'later', 'later', 'later']);
    await shot(page, 'card-discovery', '#team-card');

    // The idea: the coordinator saves the brief and the design.
    await env.fakes.gateway.enqueue(save('c1', 'brief', 'greeting', {
      summary: 'A page that greets its visitor', scope: ['greet the visitor by name'], open_questions: [],
    }));
    await env.fakes.gateway.enqueue(save('c2', 'design', 'calm', {
      summary: 'One calm greeting', prototype_html: '<h1 id="proto">Hello, friend</h1>',
    }));
    await env.fakes.gateway.enqueue(say('The design is ready for review.'));
    await send(page, 'A page that greets me');
    await waitForStatus(page, 'completed', WAIT);
    await waitForTitle(page, 'Your design is ready', WAIT);
    const designed = await card(page);
    assert.deepEqual(designed.steps, ['done', 'current', 'later', 'later']);
    assert.deepEqual(designed.action, ['Review design']);
    assert.equal(designed.progress, 'Any stack · guided from idea to release');
    assert.equal(env.turnBodies.length, 1);
    assert.equal(JSON.parse(env.turnBodies[0]).teamMode, true);
    assert.equal((await teamStatus(env, folder)).stage, 'awaiting_design_approval');
    // Each team tool row names its action.
    const teamRows = await page.evaluate(() => Array.from(document.querySelectorAll('#transcript .tool-call'))
      .filter((n) => n.querySelector('.tool-name').textContent === 'team')
      .map((n) => n.querySelector('.tool-summary').textContent));
    assert.deepEqual(teamRows, ['save', 'save']);
    // The coordinator plans and delegates: the team tool, none that writes.
    const first = JSON.parse((await env.fakes.gateway.requests()).find((r) => r.path === '/chat/completions').body);
    const offered = first.tools.map((t) => t.function.name);
    assert.ok(offered.includes('team'), offered.join());
    for (const hidden of ['write', 'edit', 'bash', 'task']) assert.ok(!offered.includes(hidden), hidden);
    await shot(page, 'card-design', '#team-card');

    // Preview: the prototype in its frame and the design gate.
    await page.click('#team-action button');
    const proto = page.frameLocator('#team-frame iframe').locator('#proto');
    await proto.waitFor({ timeout: WAIT });
    assert.equal(await proto.textContent(), 'Hello, friend');
    await waitForGate(page, 'Approve design & continue', WAIT);
    await shot(page, 'tab-preview');

    // The design approved: the coordinator saves the app's spec and the
    // build plan (two implementation tasks and QA after both).
    await env.fakes.gateway.enqueue(save('c3', 'spec', 'greeting', {
      summary: 'A static greeting page', stack: { runtime: 'static html' }, open_questions: [],
      acceptance: [{ id: 'greets', expect: 'the page greets the visitor' }],
    }));
    await env.fakes.gateway.enqueue(save('c4', 'task', 'page', {
      summary: 'Write the greeting page', role: 'implementation', acceptance: ['index.html shows a greeting'],
    }));
    await env.fakes.gateway.enqueue(save('c5', 'task', 'script', {
      summary: 'Write the greeting script', role: 'implementation', acceptance: ['greet.js names the visitor'],
    }));
    await env.fakes.gateway.enqueue(save('c6', 'task', 'qa', {
      summary: 'Check the page and its script', role: 'qa', acceptance: ['both files are there'],
      depends_on: ['page', 'script'],
    }));
    await env.fakes.gateway.enqueue(save('c7', 'review', 'plan', {
      summary: 'The plan covers the brief', findings: [], blockers: [],
    }));
    await env.fakes.gateway.enqueue(say('The build plan is ready for review.'));
    await page.click('#team-gate-button');
    await until(() => env.turnBodies.length === 2, WAIT, 'the design continuation');
    const designTurn = JSON.parse(env.turnBodies[1]);
    assert.equal(designTurn.prompt,
      'Continue Vidoririre RIV Ezov from the approved design. Use team status and follow the workflow.');
    assert.deepEqual([designTurn.teamMode, designTurn.teamExecute], [true, false]);
    // The card follows the coordinator's saves while the turn runs (a read
    // between the spec and the tasks shows the plan's title with no tasks);
    // the read after the turn's end shows the whole plan.
    await waitForStatus(page, 'completed', WAIT);
    await waitForTitle(page, 'Your build plan is ready', WAIT);
    await page.waitForFunction(() =>
      document.getElementById('team-progress').textContent === '0 of 3 tasks verified');
    const planned = await card(page);
    assert.deepEqual(planned.steps, ['done', 'done', 'current', 'later']);
    assert.deepEqual(planned.action, ['Review build plan']);
    assert.equal(planned.progress, '0 of 3 tasks verified');
    await shot(page, 'card-plan', '#team-card');

    // Plan: the tasks in dependency order and the spec gate.
    await page.click('#team-action button');
    await page.waitForFunction(() => document.querySelectorAll('#team-pane-plan .team-task').length === 3);
    const rows = await taskRows(page, 'plan');
    assert.deepEqual(rows.map((r) => r.title),
      ['Write the greeting page', 'Write the greeting script', 'Check the page and its script']);
    assert.match(rows[0].line, /^1\. Pending · implementation · parallel when ready$/);
    assert.match(rows[2].line, /^3\. Pending · qa · parallel when ready$/);
    await waitForGate(page, 'Approve plan & start build', WAIT);
    assert.match((await shownGate(page)).text, /^Approve these outcomes to start the build\./);
    await shot(page, 'tab-plan');

    // The plan approved: the approved execution runs both implementation
    // workers at once. Each holds before its check until both have written
    // their file, so both are at work at the same time.
    for (const reply of [
      ...worker('page', { file: 'index.html', text: PAGE, holdCheck: true }),
      ...worker('script', { file: 'greet.js', text: SCRIPT, holdCheck: true }),
      ...worker('qa', { file: 'tests/greet.test.js', text: QA_TEST }),
    ]) {
      await env.fakes.gateway.enqueue(reply);
    }
    await page.click('#team-gate-button');
    await until(() => env.turnBodies.length === 3, WAIT, 'the build');
    const buildTurn = JSON.parse(env.turnBodies[2]);
    assert.equal(buildTurn.prompt,
      'Continue Vidoririre RIV Ezov from the approved spec. Use team status and follow the workflow.');
    assert.deepEqual([buildTurn.teamMode, buildTurn.teamExecute], [true, true]);
    await until(async () => (await workerRequests(env, 'page')).length === 2 &&
      (await workerRequests(env, 'script')).length === 2, WAIT, 'both workers at their checks');
    assert.equal((await workerRequests(env, 'qa')).length, 0);

    // Mid-wave: the status read again as the workers report their tool
    // calls (no refresh by the user; nothing is polled) shows both tasks
    // running, each in a git work tree of its own on its own branch, with
    // only its own file.
    await page.waitForFunction(() => / · 2 running$/.test(document.getElementById('team-progress').textContent));
    const building = await card(page);
    assert.equal(building.title, 'Bring the details to life');
    assert.deepEqual(building.steps, ['done', 'done', 'done', 'current']);
    assert.equal(building.progress, '0 of 3 tasks verified · 2 running');
    assert.deepEqual(building.action, ['View progress']);
    const mid = await teamStatus(env, folder);
    assert.equal(mid.runs.page.status, 'running');
    assert.equal(mid.runs.script.status, 'running');
    const team = path.join(fs.realpathSync(folder), '.quarnel/team');
    const trees = { page: 'index.html', script: 'greet.js' };
    for (const [id, file] of Object.entries(trees)) {
      const tree = path.join(team, mid.runs[id].workspace);
      assert.equal(git(tree, 'branch', '--show-current'), mid.runs[id].branch);
      assert.match(mid.runs[id].branch, new RegExp(`^task-${id}-\\d+$`));
      for (const [other, otherFile] of Object.entries(trees)) {
        assert.equal(fs.existsSync(path.join(tree, otherFile)), other === id, `${otherFile} in ${id}'s tree`);
      }
    }
    await shot(page, 'card-building', '#team-card');
    await page.click('#team-action button');
    await page.waitForFunction(() => document.querySelectorAll('#team-pane-activity .team-task').length === 3);
    assert.deepEqual((await taskRows(page, 'activity')).map((r) => r.line.split(' · ')[0].replace(/^\d+\. /, '')),
      ['Running', 'Running', 'Pending']);
    await shot(page, 'tab-activity-building');
    await env.fakes.gateway.release(2);

    // QA after both, then the release handoff.
    await waitForTitle(page, 'Your first release is ready', WAIT);
    await waitForStatus(page, 'completed', WAIT);
    await page.waitForFunction(() =>
      document.getElementById('team-progress').textContent === '3 of 3 tasks verified');
    // The runner's progress text, one line per task in wave order (the
    // transcript shows the lines as paragraphs).
    const reply = (await entries(page)).at(-1).text;
    assert.ok(reply.includes('Verified and integrated page.Verified and integrated script.' +
      'Verified and integrated qa.All tasks passed.'), reply);
    const released = await card(page);
    assert.deepEqual(released.action, ['Review release']);
    assert.equal(released.progress, '3 of 3 tasks verified');
    const ready = await teamStatus(env, folder);
    assert.equal(ready.stage, 'awaiting_release_approval');
    for (const id of ['page', 'script', 'qa']) assert.equal(ready.runs[id].status, 'passed', id);
    assert.deepEqual(ready.runs.qa.qa_test_files, ['tests/greet.test.js']);
    assert.equal((await workerRequests(env, 'qa')).length, 3);
    // Nothing reaches the project before the release is accepted.
    assert.equal(fs.existsSync(path.join(folder, 'index.html')), false);
    await shot(page, 'card-release', '#team-card');

    await page.click('#team-action button');
    await waitForGate(page, 'Accept & apply source', WAIT);
    assert.ok((await page.textContent('#team-pane-plan')).includes('Release handoff'));
    await shot(page, 'tab-plan-release');
    await clickTab(page, 'activity');
    const activity = await page.textContent('#team-pane-activity');
    for (const check of ['test -f index.html', 'test -f greet.js', 'test -f tests/greet.test.js']) {
      assert.ok(activity.includes(`Final verification · ${check}`), check);
    }
    assert.ok(activity.includes('QA regression tests: tests/greet.test.js'));
    // A worker's row opened: its branch merged into the build, its check and
    // its usage over its three model calls.
    await page.click('#team-pane-activity li[data-task="page"] summary');
    const pageRow = await page.innerText('#team-pane-activity li[data-task="page"]');
    assert.match(pageRow, /Branch: task-page-\d+ · merged into build/);
    assert.ok(pageRow.includes('1,250 input · 105 output tokens · 0 cached (0%) · 3 model calls'), pageRow);
    await shot(page, 'tab-activity');
    await clickTab(page, 'settings');
    const settings = await page.textContent('#team-pane-settings');
    assert.ok(settings.includes(`Combined build: ${fs.realpathSync(folder)}/.quarnel/team/execution/`), settings);
    assert.match(settings, /Branch: team-\d+/);
    await shot(page, 'tab-settings');

    // An edit of the user's own in the project folder refuses the release,
    // naming the file and the way forward; undone, the release goes ahead.
    await clickTab(page, 'plan');
    await waitForGate(page, 'Accept & apply source', WAIT);
    fs.writeFileSync(path.join(folder, 'README.md'), '# Greeting, edited\n');
    await page.click('#team-gate-button');
    await page.waitForFunction(() => !document.getElementById('team-notice').hidden &&
      document.getElementById('team-notice').textContent.includes('README.md'));
    assert.equal(await page.textContent('#team-notice'),
      'original project changed since the build snapshot; reconcile these edits before accepting this ' +
      'release: README.md. Undo these edits to accept this release.');
    await shot(page, 'release-refused');
    fs.writeFileSync(path.join(folder, 'README.md'), '# Greeting\n');

    // The release accepted: the verified source is applied to the project
    // and no turn starts.
    await waitForGate(page, 'Accept & apply source', WAIT);
    await page.click('#team-gate-button');
    await waitForTitle(page, 'Your first release is complete', WAIT);
    const complete = await card(page);
    assert.deepEqual(complete.steps, ['done', 'done', 'done', 'done']);
    assert.deepEqual(complete.marks, ['✓', '✓', '✓', '✓']);
    assert.deepEqual(complete.action, ['View handoff']);
    const accepted = await teamStatus(env, folder);
    assert.equal(accepted.stage, 'complete');
    assert.equal(accepted.approvals.release, accepted.gates.release);
    // Each gate approved with the value the page was shown, as stored (the
    // release twice: refused, then accepted).
    assert.deepEqual(approvals, ['design', 'spec', 'release', 'release'].map((g) => ({
      workspace: folder, gate: g, expected: accepted.approvals[g],
    })));
    // No turn starts: the page has nothing running and no request in flight.
    await until(async () => !(await page.evaluate(() => window.TurnClient.anyRunActive())), WAIT, 'no run');
    await page.waitForLoadState('networkidle');
    assert.equal(env.turnBodies.length, 3);
    await shot(page, 'card-complete', '#team-card');
    await shot(page, 'complete');

    // The project folder, on its main branch, holds both workers' files and
    // QA's test, beside what it had.
    assert.equal(git(folder, 'branch', '--show-current'), 'main');
    assert.equal(fs.readFileSync(path.join(folder, 'index.html'), 'utf8'), PAGE);
    assert.equal(fs.readFileSync(path.join(folder, 'greet.js'), 'utf8'), SCRIPT);
    assert.equal(fs.readFileSync(path.join(folder, 'tests/greet.test.js'), 'utf8'), QA_TEST);
    assert.equal(fs.readFileSync(path.join(folder, 'README.md'), 'utf8'), '# Greeting\n');
    // The combined build merged both workers' branches and QA's.
    const build = path.join(fs.realpathSync(folder), '.quarnel/team', accepted.execution.path);
    const merged = git(build, 'log', '--topo-order', '--format=%s', accepted.execution.branch).split('\n')
      .map((line) => line.replace(/-\d+/g, '-N'));
    assert.deepEqual([...merged].sort(), [
      'Merge branch \'task-page-N\' into team-N', 'Merge branch \'task-qa-N\' into team-N',
      'Merge branch \'task-script-N\' into team-N', 'Project baseline before team execution',
      'Team task page: passed', 'Team task qa: passed', 'Team task script: passed',
    ]);
    assert.equal(merged.at(-1), 'Project baseline before team execution');
    assert.equal(merged[0], 'Merge branch \'task-qa-N\' into team-N');
    // The released files are left uncommitted, as the page says; the team
    // folder stays out of the user's commits, also of a habitual "add -A".
    assert.equal(await page.isVisible('#team-released'), true);
    assert.deepEqual(git(folder, 'status', '--porcelain').split('\n').sort(),
      ['?? greet.js', '?? index.html', '?? tests/']);
    git(folder, 'add', '-A');
    assert.deepEqual(git(folder, 'diff', '--cached', '--name-only').split('\n').sort(),
      ['greet.js', 'index.html', 'tests/greet.test.js']);
    assert.equal(fs.readFileSync(path.join(folder, '.quarnel/.gitignore'), 'utf8'), '*\n');

    const errors = env.consoleErrors.filter((e) => !/Failed to read the 'sessionStorage' property/.test(e));
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
  }
});

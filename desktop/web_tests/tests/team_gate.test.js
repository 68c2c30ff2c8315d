// The gate footer over team states prepared on disk and read through the
// harness's team routes: its texts per gate and mode, when it is disabled,
// and what approving sends, what the store then holds and which turn starts.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { callApi } = require('../lib/env');
const { gate, shownGate, openTab, screenshot } = require('../team_helpers');
const {
  withDiskTeam, showDisk, prepareTeam, stages, run, scopedOptions, save, until,
} = require('../lib/team_state');

const scoped = (stage, extra = []) => [{ mode: 'scoped' }, ...stages[stage](scopedOptions()), ...extra];
const failed = { runs: { a: run('failed') } };
// The waits are for states; how long one takes depends on the machine's
// load, so each may take as long as the test may run.
const WAIT = 300000;
const readStatus = async (env) =>
  (await callApi(env, `/api/team?workspace=${encodeURIComponent(env.folders[0])}`)).body;

test('the footer shows the gate of the tab in the status’s mode', async () => {
  await withDiskTeam({}, async (env) => {
    const table = [
      // The design gate is offered even while readiness errors exist.
      ['preview', stages.awaitingDesign(),
        'Approve this direction to prepare the specification. You can still refine details in chat.',
        'Approve design & continue', false],
      ['plan', stages.awaitingSpec(),
        'Approve these outcomes to start the build. Ready tasks run in parallel on separate branches; ' +
        'independent QA verifies the combined result. Your project receives changes on release acceptance.',
        'Approve plan & start build', false],
      ['plan', scoped('awaitingSpec'),
        'Approval authorizes the listed file changes and checks, then starts the workers.',
        'Approve plan & start build', false],
      // A plan without independent QA: a readiness error closes the gate.
      ['plan', stages.awaitingSpec({ plan: [{ id: 'a' }] }), null, 'Approve plan & start build', true],
      ['plan', [...stages.approvedSpec(), failed],
        'Review failure evidence and preserved branches. Approval resets failed attempt budgets before retrying.',
        'Approve retry', false],
      ['plan', scoped('approvedSpec', [failed]),
        'A retry refreshes input fingerprints and resets failed attempts. Review the affected files and ' +
        'failure evidence first.', 'Approve retry', false],
      ['plan', stages.awaitingRelease(),
        'Accept to apply the verified source to your project. Original edits are checked for conflicts first. ' +
        'Runtime setup is described in the handoff.', 'Accept & apply source', false],
      ['plan', scoped('awaitingRelease'),
        'Accept the handoff after inspecting the working application and verification evidence.',
        'Accept release', false],
    ];
    for (const [tab, steps, text, button, disabled] of table) {
      const status = await showDisk(env, { steps });
      if (button === 'Approve design & continue') assert.notDeepEqual(status.errors, []);
      await openTab(env.page, tab);
      const got = await shownGate(env.page);
      if (text) assert.equal(got.text, text, button);
      assert.deepEqual([got.button, got.disabled], [button, disabled], `${button} ${status.execution_mode}`);
    }
    // The design gate has no footer in Plan; no gate, no footer.
    await showDisk(env, { steps: stages.awaitingDesign() });
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('Product brief'));
    assert.equal(await gate(env.page), null);
    await showDisk(env, { steps: stages.approvedSpec() });
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() =>
      document.getElementById('team-pane-plan').textContent.includes('A build in small steps'));
    assert.equal(await gate(env.page), null);
  });
});

test('the release gate says what became of a release apply that was cut off', async () => {
  await withDiskTeam({}, async (env) => {
    // A staging folder an earlier, killed apply left, holding a file that
    // is neither the project's nor the build's: kept, and named.
    const stage = path.join(env.folders[0], '.team-apply-17');
    fs.mkdirSync(stage);
    fs.writeFileSync(path.join(stage, 'old-0'), 'the user\'s original\n');
    const status = await showDisk(env, { steps: stages.awaitingRelease() });
    const notice = 'A staging folder of an earlier release apply that was cut off is kept, because these of ' +
      'its files match neither the project nor the build: .team-apply-17/old-0. Move what you need out ' +
      'of it and remove it to accept this release.';
    assert.equal(status.apply_notice, notice);
    await openTab(env.page, 'plan');
    const got = await shownGate(env.page);
    assert.equal(got.text, notice + ' Accept to apply the verified source to your project. Original edits ' +
      'are checked for conflicts first. Runtime setup is described in the handoff.');
    await screenshot(env.page, 'release-cut-off');
    // Without one, the usual words alone.
    fs.rmSync(stage, { recursive: true });
    const plain = await showDisk(env, { steps: stages.awaitingRelease() });
    assert.equal(plain.apply_notice, undefined);
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => document.getElementById('team-gate-text').textContent
      .startsWith('Accept to apply'));
  });
});

// A release refused because the one before it was cut off and undone
// says what the undo did: the undo did what it should, so its words are
// drawn as a note, not as a failure; any other refusal stays one.
test('a refusal that tells of an undone release is not painted as a failure', async () => {
  await withDiskTeam({}, async (env) => {
    const undone = 'A release was cut off while it was being applied and has been undone: 1 original ' +
      'file was put back, so the project is as it was before the release except for what was changed ' +
      'after the cut, which is left as it is: a.txt. The originals of these files are kept aside: a.txt ' +
      '(kept as .team-apply-17/old-0). To accept this release, put each back at its place in the project, ' +
      'or move it out of .team-apply-17.';
    const other = 'original project changed since the build snapshot; reconcile these edits before ' +
      'accepting this release: a.txt. Undo these edits to accept this release.';
    const colors = await env.page.evaluate(() => {
      const probe = document.createElement('div');
      document.body.append(probe);
      const of = (v) => { probe.style.color = `var(${v})`; return getComputedStyle(probe).color; };
      const out = { danger: of('--danger'), text: of('--text') };
      probe.remove();
      return out;
    });
    for (const [text, note] of [[undone, true], [other, false], [undone, true]]) {
      await env.page.unroute('**/api/team/approve');
      await env.page.route('**/api/team/approve', (route) => route.fulfill({
        status: 409, contentType: 'application/json', body: JSON.stringify({ error: text }),
      }));
      await showDisk(env, { steps: stages.awaitingRelease() });
      await openTab(env.page, 'plan');
      await env.page.waitForFunction(() => !document.getElementById('team-gate-button').disabled);
      await env.page.click('#team-gate-button');
      await env.page.waitForFunction((t) => document.getElementById('team-notice').textContent === t &&
        !document.getElementById('team-notice').hidden, text);
      const shown = await env.page.evaluate(() => {
        const n = document.getElementById('team-notice');
        return { note: n.classList.contains('team-notice-note'), color: getComputedStyle(n).color };
      });
      assert.equal(shown.note, note, text.slice(0, 40));
      assert.equal(shown.color, note ? colors.text : colors.danger, text.slice(0, 40));
      if (note) await screenshot(env.page, 'release-undone-note');
    }
  });
});

test('approving sends the gate’s current value and starts the continuation', async () => {
  await withDiskTeam({ turns: 'held' }, async (env) => {
    const folder = env.folders[0];
    const approvals = () => env.team.requests.filter((r) => r.key === 'POST /api/team/approve');
    env.page.setDefaultTimeout(WAIT);
    const idle = () => until(async () => !(await env.page.evaluate(() => window.TurnClient.anyRunActive())),
      WAIT, 'the turn\'s end');
    // Design: approved in the store, then a continuation without execution.
    const design = await showDisk(env, { steps: stages.awaitingDesign() });
    await openTab(env.page, 'preview');
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden);
    await env.page.frameLocator('#team-frame iframe').locator('#proto').waitFor();
    await screenshot(env.page, 'disk-preview');
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 1, WAIT, 'the design continuation');
    assert.deepEqual(approvals()[0].body, { workspace: folder, gate: 'design', expected: design.gates.design });
    assert.equal((await readStatus(env)).approvals.design, design.gates.design);
    assert.equal(env.held.bodies[0].prompt,
      'Continue Vidoririre RIV Ezov from the approved design. Use team status and follow the workflow.');
    assert.deepEqual([env.held.bodies[0].teamMode, env.held.bodies[0].teamExecute], [true, false]);
    env.held.release();

    // Spec while a turn of the folder runs: disabled until it ends.
    await idle();
    await env.page.locator('#composer-input').fill('Tighten the copy');
    await env.page.locator('#composer-input').press('Enter');
    await until(() => env.held.bodies.length === 2, WAIT, 'the second turn');
    let spec = await showDisk(env, { steps: stages.awaitingSpec() });
    await openTab(env.page, 'plan');
    // The turn's start and the refresh both draw the tab again.
    assert.equal((await shownGate(env.page)).disabled, true);
    // The approach cannot change meanwhile either.
    assert.equal(await env.page.evaluate(() => document.getElementById('team-approach').disabled), true);
    env.held.release();
    await env.page.waitForFunction(() => !document.getElementById('team-gate-button').disabled);
    assert.equal(await env.page.evaluate(() => document.getElementById('team-approach').disabled), false);

    // The plan changed on disk since the page read it: the store refuses the
    // stale value, the message goes to the team notice, the button comes back.
    await prepareTeam(env, { steps: [save('spec', 'app', { summary: 'The app, revised' })] }, { keep: true });
    await env.page.click('#team-gate-button');
    await env.page.waitForFunction(() => !document.getElementById('team-notice').hidden);
    assert.equal(await env.page.textContent('#team-notice'), 'approval is stale; review the current revision first');
    assert.equal((await shownGate(env.page)).disabled, false);
    assert.equal(env.held.bodies.length, 2);
    const revised = await readStatus(env);
    assert.equal(revised.approvals.spec, undefined);
    // After the refusal the page read the status again: the footer now
    // offers the revised plan's value, not the one that keeps failing.
    await env.page.waitForFunction((want) => window.TeamWorkspace.status().gates.spec === want, revised.gates.spec);
    assert.equal(await env.page.textContent('#team-notice'), 'approval is stale; review the current revision first');

    // Spec: approved with its value, then an executing continuation.
    spec = await showDisk(env, { steps: stages.awaitingSpec() });
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden &&
      !document.getElementById('team-gate-button').disabled);
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 3, WAIT, 'the spec continuation');
    assert.deepEqual(approvals().at(-1).body, { workspace: folder, gate: 'spec', expected: spec.gates.spec });
    assert.equal((await readStatus(env)).stage, 'implementation');
    assert.equal(env.held.bodies[2].prompt,
      'Continue Vidoririre RIV Ezov from the approved spec. Use team status and follow the workflow.');
    assert.equal(env.held.bodies[2].teamExecute, true);
    env.held.release();
    await idle();

    // Review & retry: the spec gate again with its current value, executing;
    // the store gives the failed run fresh attempts.
    const retry = await showDisk(env, { steps: [...stages.approvedSpec(), failed] });
    await env.page.click('#team-action button');
    await env.page.waitForFunction(() => document.getElementById('team-gate-button').textContent === 'Approve retry');
    await screenshot(env.page, 'disk-plan-retry');
    await env.page.click('#team-gate-button');
    await until(() => env.held.bodies.length === 4, WAIT, 'the retry continuation');
    assert.deepEqual(approvals().at(-1).body, { workspace: folder, gate: 'spec', expected: retry.gates.spec });
    assert.equal(env.held.bodies[3].teamExecute, true);
    assert.equal((await readStatus(env)).runs.a.attempts, 0);
    env.held.release();
    await idle();

    // Release (scoped, where accepting applies nothing): approved, and no
    // turn starts.
    const release = await showDisk(env, { steps: scoped('awaitingRelease') });
    await openTab(env.page, 'plan');
    await env.page.waitForFunction(() => document.getElementById('team-gate-button').textContent ===
      'Accept release');
    const reads = env.team.count('GET /api/team');
    await env.page.click('#team-gate-button');
    await until(() => env.team.count('GET /api/team') > reads, WAIT, 'the status read after the approval');
    assert.deepEqual(approvals().at(-1).body, { workspace: folder, gate: 'release', expected: release.gates.release });
    await env.page.waitForFunction(() =>
      document.getElementById('team-title').textContent === 'Your first release is complete');
    // No turn starts: nothing runs and no request is in flight once the
    // approval's answer has been drawn.
    await idle();
    await env.page.waitForLoadState('networkidle');
    assert.equal(env.held.bodies.length, 4);
  });
});

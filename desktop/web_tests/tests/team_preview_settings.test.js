// The Preview tab (design frame, running-app address rule) and the Settings
// tab (worker model, worker approach, design references), plus the view's
// small rules, over team states prepared on disk and the harness's team
// routes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { callApi } = require('../lib/env');
const { openTab, screenshot } = require('../team_helpers');
const {
  withDiskTeam, showDisk, prepareTeam, stages, save, artifactOf, until,
} = require('../lib/team_state');

const frame = (page) => page.evaluate(() => {
  const f = document.querySelector('#team-frame iframe');
  if (!f) return null;
  if (!f.dataset.mark) f.dataset.mark = String(Math.random());
  return { src: f.getAttribute('src'), title: f.title, sandbox: f.getAttribute('sandbox'), name: f.getAttribute('name'),
    mark: f.dataset.mark };
});

test('the design frame reloads only for a new hash; the running-app address rule', async () => {
  await withDiskTeam({ folders: ['alpha', 'beta'] }, async (env) => {
    await showDisk(env, { steps: stages.discovery() });
    await openTab(env.page, 'preview');
    assert.ok((await env.page.textContent('#team-frame')).includes('A direction before the details'));

    const design = { summary: 'Calm and warm', prototype_html: '<h1 id="proto">Prototype one</h1>', states: ['empty'] };
    const status = await showDisk(env, { steps: stages.awaitingDesign({ design }) });
    const first = artifactOf(status, 'design', 'look');
    await env.page.waitForFunction(() => document.querySelector('#team-frame iframe'));
    const a = await frame(env.page);
    const params = new URL(a.src, env.url).searchParams;
    assert.equal(new URL(a.src, env.url).pathname, '/api/team/preview');
    assert.deepEqual(Object.fromEntries(params), { workspace: env.folders[0], kind: 'design', id: 'look', v: first.hash });
    assert.deepEqual([a.title, a.sandbox, a.name], ['Design preview', 'allow-scripts', null]);
    const proto = env.page.frameLocator('#team-frame iframe').locator('#proto');
    assert.equal(await proto.textContent(), 'Prototype one');
    const notes = await env.page.textContent('#team-notes');
    for (const want of ['Design direction', 'Calm and warm',
      'This is the proposed design. Request changes in the conversation before approving.', 'Design notes & states']) {
      assert.ok(notes.includes(want), want);
    }
    // A new revision of the project with the same design: the same frame.
    const later = await showDisk(env, { steps: [save('review', 'plan')] }, { keep: true });
    assert.equal(artifactOf(later, 'design', 'look').hash, first.hash);
    assert.notEqual(later.revision, status.revision);
    await env.page.click('#team-tab-plan');
    await env.page.click('#team-tab-preview');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await frame(env.page)).mark, a.mark);
    // A new design revision: a new frame on the new address.
    const changed = await showDisk(env, {
      steps: [save('design', 'look', { summary: 'Calmer', prototype_html: '<h1 id="proto">Prototype two</h1>' })],
    }, { keep: true });
    const second = artifactOf(changed, 'design', 'look');
    assert.notEqual(second.hash, first.hash);
    await env.page.waitForFunction((h) => document.querySelector('#team-frame iframe').src.includes(h), second.hash);
    assert.notEqual((await frame(env.page)).mark, a.mark);
    await until(() => env.team.requests.some((r) => r.key === 'GET /api/team/preview' && r.query.v === second.hash));
    await env.page.frameLocator('#team-frame iframe').locator('#proto:has-text("Prototype two")').waitFor();
    // The mobile size.
    await env.page.click('[data-size="mobile"]');
    assert.equal(await env.page.$eval('#team-frame iframe', (f) => f.getBoundingClientRect().width), 360);
    await env.page.click('[data-size="desktop"]');

    // The running app.
    await env.page.click('[data-source="app"]');
    assert.equal(await env.page.isVisible('#team-app-form'), true);
    assert.ok((await env.page.textContent('#team-frame')).includes('See the working application'));
    assert.equal(await env.page.isHidden('#team-gate'), true);
    const pagePort = new URL(env.url).port;
    const table = [
      [`http://127.0.0.1:${pagePort}/`, 'Use your application’s port, rather than the desktop app’s port.'],
      ['http://user:pw@localhost:5173/', 'Use an http or https URL on localhost or 127.0.0.1.'],
      ['ftp://localhost:5173/', 'Use an http or https URL on localhost or 127.0.0.1.'],
      ['http://example.com:5173/', 'Use an http or https URL on localhost or 127.0.0.1.'],
      ['not a url', 'Use an http or https URL on localhost or 127.0.0.1.'],
    ];
    for (const [value, message] of table) {
      await env.page.fill('#team-app-url', value);
      await env.page.press('#team-app-url', 'Enter');
      assert.equal(await env.page.textContent('#team-app-hint'), message, value);
      assert.equal(await env.page.locator('#team-frame iframe').count(), 0);
    }
    await env.page.fill('#team-app-url', 'http://LOCALHOST:5173');
    await env.page.press('#team-app-url', 'Enter');
    assert.equal(await env.page.textContent('#team-app-hint'), 'Previewing http://localhost:5173/');
    const app = await frame(env.page);
    assert.deepEqual([app.src, app.title, app.sandbox, app.name], ['http://localhost:5173/', 'Running application',
      'allow-scripts allow-forms allow-same-origin allow-modals', 'running-app']);
    assert.ok((await env.page.textContent('#team-notes')).includes('This is your local app.'));
    // The address goes with the folder's turns.
    assert.equal(await env.page.evaluate((w) => window.TeamWorkspace.appUrl(w), env.folders[0]),
      'http://localhost:5173/');
    assert.equal(await env.page.evaluate((w) => window.TeamWorkspace.appUrl(w), env.folders[1]), '');
    // Another folder forgets the address and goes back to Design.
    await env.page.evaluate((w) => window.openFolderPath(w), env.folders[1]);
    await env.page.waitForFunction(() => document.getElementById('team-app-form').hidden &&
      document.querySelector('[data-source="design"]').getAttribute('aria-pressed') === 'true');
    assert.equal(await env.page.inputValue('#team-app-url'), '');
  });
});

test('Settings: worker model, approach and references', async () => {
  await withDiskTeam({ turns: 'held' }, async (env) => {
    const folder = env.folders[0];
    const oldSite = path.join(env.home, 'old-site');
    const brand = path.join(env.home, 'brand');
    fs.mkdirSync(oldSite);
    fs.mkdirSync(brand);
    const status = await showDisk(env, { steps: [...stages.design(), { attach: oldSite }] });
    assert.notDeepEqual(status.errors, []);
    await openTab(env.page, 'settings');
    const options = await env.page.$$eval('#team-worker-model option', (n) => n.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['', 'Same as planner'], ['worker', 'worker'], ['fast-model', 'fast-model']]);
    const text = await env.page.textContent('#team-pane-settings');
    for (const want of ['YOUR TEAM', 'Execution preferences', 'Worker approach',
      'Each worker gets its own branch. Merges and verification happen before release acceptance.',
      'Design inspiration', `reference-1 · ${oldSite}`, `Plan revision ${status.revision} · Design`,
      status.errors[0]]) {
      assert.ok(text.includes(want), want);
    }
    await screenshot(env.page, 'disk-settings');

    // The worker model goes with every later turn as workerModel.
    await env.page.selectOption('#team-worker-model', 'fast-model');
    assert.equal(await env.page.evaluate(() => localStorage.getItem('teamWorkerModel')), 'fast-model');
    await env.page.locator('#composer-input').fill('Make it blue');
    await env.page.locator('#composer-input').press('Enter');
    await until(() => env.held.bodies.length === 1);
    assert.equal(env.held.bodies[0].workerModel, 'fast-model');
    env.held.release();
    await until(async () => !(await env.page.evaluate(() => window.TurnClient.anyRunActive())));

    // The approach: posted, switched in the store, the description follows.
    await env.page.selectOption('#team-approach', 'scoped');
    await until(() => env.team.requests.some((r) => r.key === 'POST /api/team/mode'));
    assert.deepEqual(env.team.requests.find((r) => r.key === 'POST /api/team/mode').body,
      { workspace: folder, mode: 'scoped' });
    await env.page.waitForFunction(() => document.getElementById('team-pane-settings').textContent
      .includes('Legacy Laravel workers follow approved file lists'));
    const read = async () => (await callApi(env, `/api/team?workspace=${encodeURIComponent(folder)}`)).body;
    assert.equal((await read()).execution_mode, 'scoped');
    // While a team operation holds the lease the store refuses the change:
    // the notice, and the status read again.
    const hold = await prepareTeam(env, { steps: [], hold: true }, { keep: true });
    await env.page.selectOption('#team-approach', 'flexible');
    await env.page.waitForFunction(() => !document.getElementById('team-notice').hidden);
    assert.equal(await env.page.textContent('#team-notice'),
      'another team operation is active; retry when it finishes');
    await env.page.waitForFunction(() => document.getElementById('team-approach').value === 'scoped');
    await hold.release();
    assert.equal((await read()).execution_mode, 'scoped');

    // A reference: the trimmed path posted, the field emptied, the list redrawn.
    await env.page.click('#team-pane-settings summary:has-text("Add a folder manually")');
    await env.page.fill('#team-reference-path', `  ${brand}  `);
    await env.page.click('#team-pane-settings button:has-text("Use folder")');
    await env.page.waitForFunction((b) => document.getElementById('team-references').textContent.includes(b), brand);
    assert.deepEqual(env.team.requests.find((r) => r.key === 'POST /api/team/reference').body,
      { workspace: folder, path: brand });
    assert.equal(await env.page.inputValue('#team-reference-path'), '');
    assert.deepEqual(Object.values((await read()).references).sort(), [brand, oldSite].sort());
    // The project folder itself is refused by the store.
    await env.page.click('#team-pane-settings summary:has-text("Add a folder manually")');
    await env.page.fill('#team-reference-path', folder);
    await env.page.click('#team-pane-settings button:has-text("Use folder")');
    await env.page.waitForFunction(() => document.getElementById('team-notice').textContent ===
      'reference must be another directory');
  });
});

test('the view’s rules: shortening, task order, gates, tabs by keyboard', async () => {
  await withDiskTeam({}, async (env) => {
    const got = await env.page.evaluate(() => {
      const R = window.TeamWorkspace.rules;
      const dep = {A: ['X'], B: ['A'], C: ['D'], D: ['C']};
      return {
        short: [R.teamShort('  short  '), R.teamShort('alpha beta gamma', 12), R.teamShort('alphabetagamma', 5),
          R.teamShort('alpha beta', 6)],
        order: R.teamOrderTasks(['B', 'C', 'D', 'A'].map((id) => ({id})), (t) => dep[t.id]).map((t) => t.id),
        phase: ['discovery', 'design', 'awaiting_spec_approval', 'delivery', 'x'].map(R.teamPhase),
        labels: ['brief', 'design', 'qa_report'].map(R.label),
      };
    });
    assert.deepEqual(got.short, ['short', 'alpha beta…', 'alpha…', 'alpha…']);
    assert.deepEqual(got.order, ['A', 'B', 'C', 'D']);
    assert.deepEqual(got.phase, [0, 1, 2, 3, 0]);
    assert.deepEqual(got.labels, ['Product brief', 'Design direction', 'Qa report']);

    await showDisk(env, { steps: stages.design() });
    await env.page.click('#team-open');
    await env.page.focus('#team-tab-preview');
    const selected = async () => env.page.$eval('[role="tab"][aria-selected="true"]', (t) => t.dataset.tab);
    await env.page.keyboard.press('ArrowLeft');
    assert.equal(await selected(), 'settings');
    await env.page.keyboard.press('ArrowRight');
    assert.equal(await selected(), 'preview');
    await env.page.keyboard.press('End');
    assert.equal(await selected(), 'settings');
    await env.page.keyboard.press('Home');
    assert.equal(await selected(), 'preview');
    // Escape closes the inspector and gives the focus back to the toggle.
    await env.page.keyboard.press('Escape');
    assert.equal(await env.page.isHidden('#inspector'), true);
    assert.equal(await env.page.evaluate(() => document.activeElement.id), 'team-open');
  });
});

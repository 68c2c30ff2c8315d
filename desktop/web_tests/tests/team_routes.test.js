// The team view against the harness's own team routes: a team-mode turn
// whose coordinator saves a brief and a design through the team tool, the
// card and the design preview that follow, and the design approval with
// the gate's current value and the continuation it starts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { callApi } = require('../lib/env');
const {
  startConversation, toolReply, textReply, send, waitForStatus, until,
} = require('../conversation_helpers');
const { screenshot } = require('../team_helpers');

test('a saved design is shown, previewed and approved through the team routes', async () => {
  const env = await startConversation({ localStorage: { mode: 'team' } });
  try {
    const folder = env.folders[0];
    await env.fakes.gateway.enqueue(toolReply('c1', 'team', {
      action: 'save', kind: 'brief', id: 'idea',
      content: { summary: 'A reading list for one person', scope: ['list books', 'mark as read'], open_questions: [] },
    }));
    await env.fakes.gateway.enqueue(toolReply('c2', 'team', {
      action: 'save', kind: 'design', id: 'look',
      content: { summary: 'Calm <b>list</b>', prototype_html: '<h1 id="proto">Prototype one</h1>' },
    }));
    await env.fakes.gateway.enqueue(textReply(['The design is ready for review.']));
    await send(env.page, 'A reading list');
    await waitForStatus(env.page, 'completed', 60000);
    await env.page.waitForFunction(() => document.getElementById('team-title').textContent === 'Your design is ready',
      null, { timeout: 30000 });
    const status = (await callApi(env, `/api/team?workspace=${encodeURIComponent(folder)}`)).body;
    assert.equal(status.stage, 'awaiting_design_approval');

    await env.page.click('#team-action button');
    const proto = env.page.frameLocator('#team-frame iframe').locator('#proto');
    await proto.waitFor({ timeout: 30000 });
    assert.equal(await proto.textContent(), 'Prototype one');
    assert.ok((await env.page.textContent('#team-notes')).includes('Calm <b>list</b>'));
    await env.page.waitForFunction(() => !document.getElementById('team-gate').hidden);
    await screenshot(env.page, 'routes-preview');

    const approvals = [];
    env.page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/team/approve') approvals.push(JSON.parse(r.postData()));
    });
    await env.fakes.gateway.enqueue(textReply(['Writing the build plan.']));
    const turns = env.turnBodies.length;
    await env.page.click('#team-gate-button');
    await until(() => env.turnBodies.length > turns, 30000, 'the continuation');
    assert.deepEqual(approvals, [{ workspace: folder, gate: 'design', expected: status.gates.design }]);
    const body = JSON.parse(env.turnBodies.at(-1));
    assert.equal(body.prompt,
      'Continue Vidoririre RIV Ezov from the approved design. Use team status and follow the workflow.');
    assert.deepEqual([body.teamMode, body.teamExecute], [true, false]);
    const after = (await callApi(env, `/api/team?workspace=${encodeURIComponent(folder)}`)).body;
    assert.equal(after.approvals.design, status.gates.design);
    await waitForStatus(env.page, 'completed', 60000);
    const errors = env.consoleErrors.filter((e) => !/Failed to read the 'sessionStorage' property/.test(e));
    assert.deepEqual(errors, []);
  } finally {
    await env.close();
  }
});

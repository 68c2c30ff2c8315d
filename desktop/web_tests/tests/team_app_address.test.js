// The card's running-app address and the turn request: an address on port
// 80 is stored without its port and goes with the turn, which runs; one the
// commands cannot be let reach goes too, and the turn runs and says why.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openTab } = require('../team_helpers');
const { withDiskTeam, showDisk, stages } = require('../lib/team_state');
const { textReply, send, waitForStatus } = require('../conversation_helpers');

const lastBody = (env) => JSON.parse(env.turnBodies[env.turnBodies.length - 1]);
const notices = (page) => page.evaluate(() => {
  const nodes = document.querySelectorAll('#transcript .entry-assistant');
  const last = nodes[nodes.length - 1];
  return last ? Array.from(last.querySelectorAll('.turn-notice')).map((n) => n.textContent) : [];
});

test('a port-80 running-app address goes with the turn, and the turn runs', async () => {
  await withDiskTeam({}, async (env) => {
    await showDisk(env, { steps: stages.discovery() });
    await openTab(env.page, 'preview');
    await env.page.click('[data-source="app"]');
    await env.page.fill('#team-app-url', 'http://localhost:80/');
    await env.page.press('#team-app-url', 'Enter');
    assert.equal(await env.page.textContent('#team-app-hint'), 'Previewing http://localhost/');

    await env.fakes.gateway.enqueue(textReply(['Looked at it.']));
    await send(env.page, 'look at the running app');
    await waitForStatus(env.page, 'completed', 60000);
    assert.equal(lastBody(env).appUrl, 'http://localhost/');
    assert.deepEqual(await notices(env.page), []);

    // An https address: sent as well, left out of the turn with a line.
    await env.page.fill('#team-app-url', 'https://localhost:5173/');
    await env.page.press('#team-app-url', 'Enter');
    await env.fakes.gateway.enqueue(textReply(['Again.']));
    await send(env.page, 'and again');
    await waitForStatus(env.page, 'partial', 60000);
    assert.equal(lastBody(env).appUrl, 'https://localhost:5173/');
    const said = await notices(env.page);
    assert.equal(said.length, 1, JSON.stringify(said));
    assert.ok(said[0].startsWith("The running app's address https://localhost:5173/ was left out of this turn: "),
      said[0]);
  });
});

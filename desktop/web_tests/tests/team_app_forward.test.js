// The running app's notes when the window's way to the server the team's
// commands started stands down: another program holds that port of this
// computer, so the frame shows it. A real turn runs the command in the
// commands' sandbox while that program listens; the notes gain one line
// while the commands' server lasts, and the notes it always has stay.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { openTab } = require('../team_helpers');
const { withDiskTeam, showDisk, stages } = require('../lib/team_state');
const {
  toolReply, heldTextReply, send, waitForStatus, chatRequests, until,
} = require('../conversation_helpers');

// Another program of this computer on a port of 127.0.0.1.
async function otherProgram() {
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', () => socket.end(
      'HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nanother thing\n'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

const forwardLine = (page) => page.evaluate(() => {
  const line = document.getElementById('team-app-forward');
  return line ? line.textContent : null;
});

test('a forward that stands down for another program adds one line to the running app\u2019s notes', async () => {
  const other = await otherProgram();
  const port = other.address().port;
  try {
    await withDiskTeam({}, async (env) => {
      await showDisk(env, { steps: stages.discovery() });
      await openTab(env.page, 'preview');
      await env.page.click('[data-source="app"]');
      await env.page.fill('#team-app-url', `http://127.0.0.1:${port}/`);
      await env.page.press('#team-app-url', 'Enter');
      await env.page.waitForFunction(() => document.querySelector('#team-frame iframe'));
      // Before any command: the running app's usual notes alone.
      await until(() => env.team.requests.some((r) => r.key === 'GET /api/team/app'), 60000);
      assert.equal(await forwardLine(env.page), null);

      // The team's coordinator runs no command itself: the command runs in
      // an auto-mode turn of the folder, which takes the card's address.
      await env.page.evaluate(() => window.Conv.pickMode('auto'));
      // A dev server the project's Makefile starts (make runs unasked); it
      // waits for its own page, not the other program's.
      fs.writeFileSync(path.join(env.folders[0], 'Makefile'), 'serve:\n' +
        `\t(python3 -m http.server ${port} --bind 127.0.0.1 >/dev/null 2>&1 &)\n` +
        `\tfor i in $$(seq 100); do curl -s http://127.0.0.1:${port}/ | grep -q Directory && break; ` +
        'sleep 0.1; done\n');
      const serve = 'make -s serve';
      await env.fakes.gateway.enqueue(toolReply('call-serve', 'bash', { command: serve }));
      // The turn goes on (and its sandbox lives) until the test releases it.
      await env.fakes.gateway.enqueue(heldTextReply(['Serving.', ' Done.']));
      await send(env.page, 'start the dev server');
      await until(async () => (await chatRequests(env)).length >= 2, 60000);
      assert.equal(JSON.parse(env.turnBodies[env.turnBodies.length - 1]).appUrl, `http://127.0.0.1:${port}/`);
      // The command's result says so to the model.
      const asked = await chatRequests(env);
      const result = JSON.stringify(asked[asked.length - 1].body);
      assert.ok(result.includes('The window\'s running-app frame shows another program that listens on ' +
        `this computer's port ${port}`), result);
      // Back to the team card while the turn's sandbox lives.
      await env.page.evaluate(() => window.Conv.pickMode('team'));
      await openTab(env.page, 'preview');
      await env.page.waitForFunction(() => document.getElementById('team-app-forward'), null,
        { timeout: 30000 });
      assert.equal(await forwardLine(env.page), `Another program on this computer listens on port ${port}, ` +
        'so this frame shows that program, not the server the team\u2019s commands started.');
      const notes = await env.page.textContent('#team-notes');
      assert.ok(notes.startsWith('Running application'), notes);
      assert.ok(notes.includes('This is your local app. Changes here affect its data. If embedding is ' +
        'blocked, open its URL in your browser.'), notes);
      await env.fakes.gateway.release(2);
      await waitForStatus(env.page, 'completed', 60000);
      // The turn's sandbox and its server are gone: the line goes at the
      // next drawing of the tab.
      await until(async () => {
        await env.page.click('#team-tab-plan');
        await env.page.click('#team-tab-preview');
        await new Promise((r) => setTimeout(r, 300));
        return (await forwardLine(env.page)) === null;
      }, 60000, 'the line to go');
    });
  } finally {
    other.close();
  }
});

test('a port the desktop app may not listen on says so in the running app\u2019s notes', async () => {
  await withDiskTeam({}, async (env) => {
    await showDisk(env, { steps: stages.discovery() });
    // The answer of a server whose system lets the program listen only from
    // port 1024 up (this one may listen anywhere).
    await env.page.route(/\/api\/team\/app\?/, (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"port":80,"notForwarded":"not_allowed"}\n',
    }));
    await openTab(env.page, 'preview');
    await env.page.click('[data-source="app"]');
    await env.page.fill('#team-app-url', 'http://localhost/');
    await env.page.press('#team-app-url', 'Enter');
    await env.page.waitForFunction(() => document.getElementById('team-app-forward'), null, { timeout: 60000 });
    assert.equal(await forwardLine(env.page), 'This system does not let the desktop app listen on port 80, ' +
      'so this frame cannot show the server the team\u2019s commands started there.');
    assert.ok((await env.page.textContent('#team-notes')).includes('This is your local app.'));
    // An https address is never led to the commands' server: no question.
    await env.page.fill('#team-app-url', 'https://localhost:5173/');
    await env.page.press('#team-app-url', 'Enter');
    await env.page.waitForFunction(() => !document.getElementById('team-app-forward'), null, { timeout: 60000 });
  });
});

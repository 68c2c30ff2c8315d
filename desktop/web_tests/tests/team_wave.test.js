// A wave as the user watches it, over the harness's real runner and team
// pipeline: the card and Activity follow the workers while the build turn
// runs (running, then failed), with no refresh by the user; a check that the
// user's Stop ended is not recorded as the project's failure.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { until } = require('../lib/env');
const { waitForStatus, heldTextReply } = require('../conversation_helpers');
const { withDiskTeam, stages } = require('../lib/team_state');
const { teamCall, workerMatch, card, clickTab, taskRows, teamStatus, shot } = require('../lib/team_script');

// Two implementation tasks side by side, then QA.
const PLAN = [
  { id: 'list', summary: 'Write the list', role: 'implementation' },
  { id: 'data', summary: 'Write the data', role: 'implementation' },
  { id: 'qa', summary: 'Check both', role: 'qa', depends_on: ['list', 'data'] },
];

// A whole chat-completions answer of a worker.
function completion(message, finishReason) {
  return {
    choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finishReason }],
    usage: { prompt_tokens: 400, completion_tokens: 40, total_tokens: 440 },
  };
}
const call = (id, name, args) => completion({
  content: null, tool_calls: [{ id, type: 'function', function: { name, arguments: JSON.stringify(args) } }],
}, 'tool_calls');
const report = (outcome, summary, blockers) => completion({ content: JSON.stringify({ outcome, summary, blockers }) },
  'stop');
// One reply of task `id`'s worker; `held` waits for a release of the test.
function reply(id, body, held = false) {
  const r = { path: '/chat/completions', match: workerMatch(id) };
  if (!held) return { ...r, body };
  return { ...r, contentType: 'application/json', pieces: [{ data: JSON.stringify(body), waitForRelease: true }] };
}

// The state word of each Activity row ("Running", "Failed", ...).
async function activity(page) {
  return (await taskRows(page, 'activity')).map((r) => r.line.split(' · ')[0].replace(/^\d+\. /, ''));
}

// The pids of live sleep processes whose command line holds `marker`.
function processesWith(marker) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // The sleep itself, not the shell or the boundary that started it.
      const line = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8');
      if (line.startsWith('sleep\0') && line.includes(marker)) out.push(Number(name));
    } catch (e) {
      // Ended meanwhile.
    }
  }
  return out;
}

test('the card and Activity follow a wave while it runs: running, then failed', async () => {
  await withDiskTeam({ viewport: { width: 1440, height: 900 }, state: { steps: stages.approvedSpec({ plan: PLAN }) } },
    async (env) => {
      const { page } = env;
      const folder = env.folders[0];
      // Each worker writes its file; then "list" holds before it reports
      // itself blocked, "data" before it reports done.
      for (const r of [
        reply('list', call('l-w', 'write', { path: 'list.txt', content: 'books\n' })),
        reply('list', report('blocked', 'The list needs a data source.', ['no data source']), true),
        reply('data', call('d-w', 'write', { path: 'data.txt', content: 'one\n' })),
        reply('data', report('blocked', 'The data needs a format.', ['no format']), true),
      ]) {
        await env.fakes.gateway.enqueue(r);
      }
      // The coordinator's review of the failure: it reads the team status,
      // then holds its answer, so that the turn is still running.
      await env.fakes.gateway.enqueue(teamCall('c-status', { action: 'status' }));
      await env.fakes.gateway.enqueue(heldTextReply(['Both tasks are blocked;', ' tell me about the data.']));

      await page.waitForFunction(() => {
        const b = document.querySelector('#team-action button');
        return b && b.textContent === 'Continue build';
      });
      await page.click('#team-action button');
      // Running: the card counts both workers and Activity lists them, with
      // no refresh by the user.
      await page.waitForFunction(() => / · 2 running$/.test(document.getElementById('team-progress').textContent));
      await page.click('#team-open');
      await clickTab(page, 'activity');
      await until(async () => (await activity(page)).join() === 'Running,Running,Pending', 30000, 'both running');
      // The user opens the first task's row; drawn again, it stays open. (A
      // redraw between the press and the release takes the click, as it
      // would a person's, who clicks again.)
      const listRow = '#team-pane-activity .team-task[data-task="list"] > details';
      await until(async () => {
        if (await page.evaluate((css) => document.querySelector(css).open, listRow)) return true;
        await page.click(`${listRow} > summary`);
        return false;
      }, 30000, 'the row opened');
      await shot(page, 'wave-running');

      // Both report themselves blocked: while the coordinator still works
      // on the failure, the card and Activity already say so.
      await env.fakes.gateway.release(2);
      await until(async () => (await activity(page)).join() === 'Failed,Failed,Pending', 60000,
        'both failed in Activity');
      const failed = await card(page);
      assert.equal(failed.title, 'A task needs your attention');
      assert.equal(failed.progress, '0 of 3 tasks verified');
      assert.equal(await page.evaluate(() => state.runs.size), 1, 'the turn still runs');
      assert.equal(await page.evaluate(() =>
        document.querySelector('#team-pane-activity .team-task[data-task="list"] > details').open), true);
      await shot(page, 'wave-failed');
      const status = await teamStatus(env, folder);
      assert.deepEqual([status.runs.list.status, status.runs.data.status], ['failed', 'failed']);

      // The turn ends with its team run failed: it needs attention, never
      // a plain "Completed".
      await env.fakes.gateway.release(10);
      await waitForStatus(page, 'partial', 60000);
      assert.equal(await page.locator('#transcript .entry-assistant').last().locator('.outcome-label').textContent(),
        'Needs attention');
    });
});

test('a check that the user\'s Stop ended is not recorded', async () => {
  await withDiskTeam({ viewport: { width: 1440, height: 900 }, state: { steps: stages.approvedSpec({ plan: PLAN }) } },
    async (env) => {
      const { page } = env;
      const folder = env.folders[0];
      // A long check of each worker; its command line is this test's own.
      const marker = `86398.${process.pid}`;
      for (const id of ['list', 'data']) {
        await env.fakes.gateway.enqueue(reply(id, call(`${id}-v`, 'verify', { command: `sleep ${marker}`, final: true })));
      }
      await page.waitForFunction(() => {
        const b = document.querySelector('#team-action button');
        return b && b.textContent === 'Continue build';
      });
      await page.click('#team-action button');
      await until(() => processesWith(marker).length === 2, 60000, 'both checks running');

      // The user stops the build.
      await page.click('#sendButton');
      await waitForStatus(page, 'stopped', 60000);
      await until(() => processesWith(marker).length === 0, 30000, 'the checks ended');
      const status = await teamStatus(env, folder);
      for (const id of ['list', 'data']) {
        assert.deepEqual(status.runs[id].checks, [], `${id}: no check recorded`);
        assert.notEqual(status.runs[id].status, 'failed', id);
      }
      await page.click('#team-open');
      await clickTab(page, 'activity');
      // The rows list no check (the row's own mark is the task's state).
      const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#team-pane-activity .team-task'))
        .map((row) => ({
          checks: row.querySelectorAll('details > :not(summary) .team-dot').length,
          text: row.textContent,
        })));
      for (const row of rows) {
        assert.equal(row.checks, 0, row.text);
        assert.ok(!row.text.includes('sleep'), row.text);
      }
      await shot(page, 'stopped-activity');
    });
});

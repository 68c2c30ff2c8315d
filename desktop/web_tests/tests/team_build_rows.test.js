// A build turn as the user reads it live and again after reopening: the
// failed team run and the failing check are red rows in both, drawn from
// what the turn stored, never the wave's raw result; and the outcome strip
// needs attention only when a task's recorded outcome failed, so a failed
// check that a passing final check superseded leaves the build "Completed".
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { until } = require('../lib/env');
const { waitForStatus } = require('../conversation_helpers');
const { withDiskTeam, stages } = require('../lib/team_state');
const { workerMatch, say, teamStatus, shot } = require('../lib/team_script');

const WAIT = 120000;

// A whole chat-completions answer of a worker.
function completion(message, finishReason) {
  return {
    choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finishReason }],
    usage: { prompt_tokens: 400, completion_tokens: 40, total_tokens: 440 },
  };
}
const reply = (id, body) => ({ path: '/chat/completions', match: workerMatch(id), body });
const call = (id, callId, name, args) => reply(id, completion({
  content: null, tool_calls: [{ id: callId, type: 'function', function: { name, arguments: JSON.stringify(args) } }],
}, 'tool_calls'));
const done = (id) => reply(id, completion({
  content: JSON.stringify({ outcome: 'completed', summary: `Did ${id}.`, blockers: [] }) }, 'stop'));

// The tool rows of the build turn (the last assistant entry and the team
// step before it): [name, command or summary, failed].
const rows = (page) => page.evaluate(() => {
  const entries = Array.from(document.querySelectorAll('#transcript .entry'));
  let from = entries.length - 1;
  while (from > 0 && !entries[from - 1].classList.contains('entry-user')) from -= 1;
  return entries.slice(from).flatMap((e) => Array.from(e.querySelectorAll('.tool-call:not(.runner-step)')))
    .map((r) => {
      // A check is told by its command, a team call by its action.
      const field = Array.from(r.querySelectorAll('.tool-field'))
        .find((f) => f.querySelector('.tool-field-name').textContent === 'command');
      return [r.querySelector('.tool-name').textContent,
        field ? field.querySelector('.tool-field-value').textContent : r.querySelector('.tool-summary').textContent,
        r.classList.contains('tool-failed')];
    });
});
const lastStrip = (page) => page.locator('#transcript .entry-assistant').last().locator('.outcome-label').textContent();

async function startBuild(page) {
  await page.waitForFunction(() => {
    const b = document.querySelector('#team-action button');
    return b && b.textContent === 'Continue build';
  });
  await page.click('#team-action button');
}

async function reopen(page) {
  const session = await page.evaluate(() => state.sessionId);
  await page.waitForFunction(() => state.runs.size === 0);
  await page.evaluate((id) => openConversation(state.workspace, id), session);
  await page.waitForFunction((id) => state.sessionId === id && state.runs.size === 0 &&
    document.querySelector('#transcript .entry-assistant .outcome'), session);
}

test('a failed build shows its failed team run and failing check in red, live and reopened', async () => {
  const plan = [
    { id: 'list', summary: 'Write the list', role: 'implementation' },
    { id: 'data', summary: 'Write the data', role: 'implementation' },
    { id: 'qa', summary: 'Check both', role: 'qa', depends_on: ['list', 'data'] },
  ];
  await withDiskTeam({ viewport: { width: 1440, height: 900 }, state: { steps: stages.approvedSpec({ plan }) } },
    async (env) => {
      const { page } = env;
      // "list" checks a file it never wrote and reports itself done: its
      // run fails; "data" passes.
      for (const r of [
        call('list', 'l-v', 'verify', { command: 'test -f list.txt', final: true }),
        done('list'),
        call('data', 'd-w', 'write', { path: 'data.txt', content: 'one\n' }),
        call('data', 'd-v', 'verify', { command: 'test -f data.txt', final: true }),
        done('data'),
      ]) {
        await env.fakes.gateway.enqueue(r);
      }
      await env.fakes.gateway.enqueue(say('The list check failed; I will repair it.'));
      await startBuild(page);
      await waitForStatus(page, 'partial', WAIT);
      const status = await teamStatus(env, env.folders[0]);
      assert.deepEqual([status.runs.list.status, status.runs.data.status], ['failed', 'passed']);
      const live = await rows(page);
      const want = [
        ['team', 'run', true],
        ['verify', 'test -f list.txt', true],
        ['verify', 'test -f data.txt', false],
      ];
      for (const row of want) assert.ok(live.some((r) => JSON.stringify(r) === JSON.stringify(row)), JSON.stringify(live));
      assert.equal(await lastStrip(page), 'Needs attention');
      await shot(page, 'build-failed-live');

      // Reopened: the same red rows, and no raw wave result anywhere.
      await reopen(page);
      const reopened = await rows(page);
      for (const row of want) {
        assert.ok(reopened.some((r) => JSON.stringify(r) === JSON.stringify(row)), JSON.stringify(reopened));
      }
      assert.equal(await lastStrip(page), 'Needs attention');
      const shown = await page.evaluate(() => document.getElementById('transcript').innerText);
      assert.doesNotMatch(shown, /"results"|\{"branch"/);
      // Opened, the failed run says which task failed and why, in words.
      const failed = page.locator('#transcript .tool-call.tool-failed').filter({ hasText: 'team' }).first();
      await failed.locator('.tool-head').click();
      const result = await failed.locator('.tool-result pre').textContent();
      assert.match(result, /list: failed/);
      assert.doesNotMatch(result, /[{}]/);
      await shot(page, 'build-failed-reopened');
    });
});

test('a check that a passing final check superseded does not make a passed build need attention', async () => {
  const plan = [
    { id: 'list', summary: 'Write the list', role: 'implementation' },
    { id: 'qa', summary: 'Check it', role: 'qa', depends_on: ['list'] },
  ];
  await withDiskTeam({ viewport: { width: 1440, height: 900 }, state: { steps: stages.approvedSpec({ plan }) } },
    async (env) => {
      const { page } = env;
      for (const r of [
        call('list', 'l-v1', 'verify', { command: 'test -f list.txt' }),
        call('list', 'l-w', 'write', { path: 'list.txt', content: 'books\n' }),
        call('list', 'l-v2', 'verify', { command: 'test -f list.txt', final: true }),
        done('list'),
        call('qa', 'q-v', 'verify', { command: 'test -f list.txt', final: true }),
        done('qa'),
      ]) {
        await env.fakes.gateway.enqueue(r);
      }
      await startBuild(page);
      await page.waitForFunction(() => {
        const s = document.querySelector('#transcript .entry-assistant:last-child .outcome');
        return s && s.dataset.status !== 'running';
      }, null, { timeout: WAIT });
      await until(async () => (await teamStatus(env, env.folders[0])).runs.qa?.status === 'passed', WAIT, 'qa');
      const live = await rows(page);
      // The superseded check stays a red row; the build is not in doubt.
      assert.ok(live.some((r) => JSON.stringify(r) === JSON.stringify(['verify', 'test -f list.txt', true])),
        JSON.stringify(live));
      assert.equal(await lastStrip(page), 'Completed');
      await shot(page, 'build-superseded-live');
      await reopen(page);
      assert.equal(await lastStrip(page), 'Completed');
    });
});

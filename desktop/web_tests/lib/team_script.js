// Helpers of the team pipeline's end-to-end browser test: the coordinator's
// and the workers' replies for the fake gateway, the team card, gate and
// inspector as the page shows them, the project folder's git, and
// screenshots.
//
// Workers of one wave ask the gateway side by side, in no fixed order, so
// each of their replies carries a match text: the opening of that task's
// packet, which names its branch "task-<id>-" (workerMatch). The gateway answers a request with the
// first queued reply whose match text its body contains, so each worker's
// replies reach it in their queued order whatever the others do.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { content, finish, usage, toolCall } = require('../conversation_helpers');
const { card, gate, shownGate } = require('../team_helpers');

// A streamed reply of the coordinator that calls the team tool once.
function teamCall(id, args) {
  return { path: '/chat/completions', events: [toolCall(id, 'team', args), finish('tool_calls'), usage(120, 30)] };
}

// The coordinator's save of one artifact.
function save(id, kind, artifactId, body) {
  return teamCall(id, { action: 'save', kind, id: artifactId, content: body });
}

// A streamed text reply of the coordinator.
function say(text) {
  return { path: '/chat/completions', events: [content(text), finish('stop'), usage(150, 20)] };
}

// The text that only the requests of task `id`'s worker hold: the opening
// of its task packet, right after the instruction's blank line, whose first
// member is the worker's branch; the request carries it as a JSON text
// (line breaks and quotes escaped). Later packets name earlier tasks'
// branches too, inside their implementation evidence, never at the
// packet's opening; the coordinator's requests name artifact files
// "task-<id>-1.json" but no branch.
const workerMatch = (id) => `\\n\\n{\\"branch\\":\\"task-${id}-`;

// A whole chat-completions answer (workers do not stream): one message,
// its finish reason and usage.
function completion(message, finishReason, prompt, completionTokens) {
  return {
    choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finishReason }],
    usage: { prompt_tokens: prompt, completion_tokens: completionTokens, total_tokens: prompt + completionTokens },
  };
}

// One reply of task `id`'s worker; `held` makes it wait for a release of
// the test before anything of it is written.
function workerReply(id, body, held = false) {
  const reply = { path: '/chat/completions', match: workerMatch(id) };
  if (!held) return { ...reply, body };
  return { ...reply, contentType: 'application/json', pieces: [{ data: JSON.stringify(body), waitForRelease: true }] };
}

// The three replies of a worker that writes one file, verifies it with a
// final check and reports its work completed. `holdCheck` holds the reply
// that asks for the check until the test releases it.
function worker(id, { file, text, holdCheck = false }) {
  const call = (callId, name, args) => completion({
    content: null,
    tool_calls: [{ id: callId, type: 'function', function: { name, arguments: JSON.stringify(args) } }],
  }, 'tool_calls', 400, 40);
  const report = { outcome: 'completed', summary: `Wrote ${file}.`, blockers: [] };
  return [
    workerReply(id, call(`${id}-w`, 'write', { path: file, content: text })),
    workerReply(id, call(`${id}-v`, 'verify', { command: `test -f ${file}`, final: true }), holdCheck),
    workerReply(id, completion({ content: JSON.stringify(report) }, 'stop', 450, 25)),
  ];
}

// The gateway's chat requests of task `id`'s worker.
async function workerRequests(env, id) {
  return (await env.fakes.gateway.requests())
    .filter((r) => r.path === '/chat/completions' && r.body.includes(workerMatch(id)));
}

// Waits until the card's title is `title`.
async function waitForTitle(page, title, timeout = 60000) {
  await page.waitForFunction((want) => document.getElementById('team-title').textContent === want,
    title, { timeout });
}

// Waits until the gate footer offers `button`, enabled.
async function waitForGate(page, button, timeout = 30000) {
  await page.waitForFunction((want) => {
    const footer = document.getElementById('team-gate');
    const b = document.getElementById('team-gate-button');
    return footer && !footer.hidden && b && b.textContent === want && !b.disabled;
  }, button, { timeout });
}

// Clicks an inspector tab (the inspector is open) and waits until its pane
// is shown with content.
async function clickTab(page, tab) {
  await page.click(`#team-tab-${tab}`);
  await page.waitForFunction((t) => {
    const pane = document.getElementById(`team-pane-${t}`);
    return pane && !pane.hidden && pane.textContent.length > 0;
  }, tab);
}

// The task rows of a pane: [{title, line}].
function taskRows(page, tab) {
  return page.evaluate((t) => Array.from(document.querySelectorAll(`#team-pane-${t} .team-task`)).map((row) => ({
    title: (row.querySelector('.team-task-title') || row).textContent,
    line: (row.querySelector('.team-task-line') || { textContent: '' }).textContent,
  })), tab);
}

// The team status of `folder` through the local API.
async function teamStatus(env, folder) {
  const response = await fetch(new URL(`/api/team?workspace=${encodeURIComponent(folder)}`, env.url));
  return response.json();
}

// Runs git in `folder` with a fixed identity; its output, trimmed.
function git(folder, ...args) {
  return execFileSync('git', ['-C', folder, '-c', 'user.name=Test', '-c', 'user.email=test@example.invalid',
    '-c', 'commit.gpgsign=false', ...args], { encoding: 'utf8' }).trim();
}

// Makes `folder` a git repository on "main" whose first commit holds
// `files` ({path: text}).
function initProject(folder, files) {
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, rel)), { recursive: true });
    fs.writeFileSync(path.join(folder, rel), text);
  }
  git(folder, 'init', '-q', '-b', 'main');
  git(folder, 'add', '--all');
  git(folder, 'commit', '-q', '-m', 'Start');
}

// Saves a screenshot as team-e2e-NAME.png in VARNOC_SCREENS, when that is
// set: of the element `selector` when given, else of the page.
async function shot(page, name, selector) {
  const dir = process.env.VARNOC_SCREENS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `team-e2e-${name}.png`);
  if (selector) await page.locator(selector).screenshot({ path: file });
  else await page.screenshot({ path: file });
}

module.exports = {
  teamCall, save, say, worker, workerMatch, workerRequests, card, waitForTitle, gate, shownGate, waitForGate, clickTab,
  taskRows, teamStatus, git, initProject, shot,
};

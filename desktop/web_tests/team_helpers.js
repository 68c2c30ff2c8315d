// Helpers of the team workspace's browser tests: a conversation world in
// team mode, team statuses in the shape of GET /api/team, the team routes
// answered on the page (routeTeam) with the routes' own answers and error
// bodies, held turn requests, and screenshots.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startConversation, until } = require('./conversation_helpers');

const hash = (seed) => String(seed).repeat(64).slice(0, 64);

// A status as the team routes answer it: the state's members, then stage,
// gates, errors, ready and kinds.
function makeStatus(fields = {}) {
  return {
    files: {},
    execution_mode: fields.execution_mode || 'flexible',
    ...(fields.execution ? { execution: fields.execution } : {}),
    schema_version: 1,
    revision: fields.revision ?? 3,
    artifacts: fields.artifacts || [],
    approvals: fields.approvals || {},
    runs: fields.runs || {},
    references: fields.references || {},
    stage: fields.stage || 'discovery',
    gates: fields.gates || { design: hash('d'), spec: hash('s'), release: hash('r') },
    errors: fields.errors || [],
    ready: fields.ready || [],
    kinds: {},
  };
}

// One artifact entry of a status.
function artifact(kind, id, summary, revision = 1, fileHash = null) {
  fileHash = fileHash || crypto.createHash('sha256').update(`${kind}-${id}-${revision}`).digest('hex');
  return { kind, id, path: `artifacts/${kind}-${id}-${revision}.json`, hash: fileHash, summary, revision };
}

// Answers the team routes on the page. team.status(workspace) gives the
// status (default: team.statuses[workspace] or team.current); artifact
// contents come from team.contents["kind/id"]; team.hold(route) may return
// a promise that delays an answer; team.fail["METHOD path"] = {status,
// error} refuses one route. Every request is recorded in team.requests.
async function routeTeam(env, init = {}) {
  const team = {
    current: init.status || makeStatus(),
    statuses: init.statuses || {},
    contents: init.contents || {},
    previews: [],
    requests: [],
    fail: {},
    hold: null,
    onApprove: null,
  };
  team.status = (workspace) => team.statuses[workspace] || team.current;
  const reply = (route, status, body) => route.fulfill({
    status, contentType: 'application/json', body: `${JSON.stringify(body)}\n`,
  });
  await env.page.route(/\/api\/team(\/[a-z]+)?(\?.*)?$/, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const key = `${request.method()} ${url.pathname}`;
    const body = request.method() === 'POST' ? JSON.parse(request.postData() || '{}') : null;
    const entry = { key, query: Object.fromEntries(url.searchParams), body };
    team.requests.push(entry);
    if (team.hold) await team.hold(entry);
    const refusal = team.fail[key];
    if (refusal) return reply(route, refusal.status, { error: refusal.error });
    const workspace = url.searchParams.get('workspace') || (body && body.workspace) || '';
    if (key === 'GET /api/team') return reply(route, 200, team.status(workspace));
    if (key === 'GET /api/team/artifact') {
      const c = team.contents[`${url.searchParams.get('kind')}/${url.searchParams.get('id')}`];
      return c === undefined ? reply(route, 404, { error: 'artifact not found' }) : reply(route, 200, c);
    }
    if (key === 'GET /api/team/preview') {
      team.previews.push(url.searchParams.get('v'));
      return route.fulfill({
        status: 200, contentType: 'text/html; charset=utf-8',
        headers: { 'Cache-Control': 'no-store' },
        body: `<!doctype html><h1>Prototype ${url.searchParams.get('v').slice(0, 4)}</h1>`,
      });
    }
    if (key === 'POST /api/team/approve' && team.onApprove) team.onApprove(body);
    if (key === 'POST /api/team/mode') team.current = { ...team.current, execution_mode: body.mode };
    if (key === 'POST /api/team/reference') {
      team.current = {
        ...team.current,
        references: { ...team.current.references, [`reference-${Object.keys(team.current.references).length + 1}`]: body.path },
      };
    }
    return reply(route, 200, team.status(workspace));
  });
  return team;
}

// Holds turn requests on the page: each POST /api/turns waits until the
// test calls release(), then gets a stream that starts and finishes.
async function holdTurns(env) {
  const held = { bodies: [], waiting: [] };
  await env.page.route('**/api/turns', async (route) => {
    held.bodies.push(JSON.parse(route.request().postData()));
    await new Promise((resolve) => held.waiting.push(resolve));
    const frames = [
      `event: started\ndata: ${JSON.stringify({ turnId: 'turn-1', sessionId: 'session-1' })}\n\n`,
      `event: done\ndata: ${JSON.stringify({ steps: 1, cacheHit: 0 })}\n\n`,
    ];
    await route.fulfill({ status: 200, contentType: 'text/event-stream', body: frames.join('') });
  });
  held.release = () => {
    for (const resolve of held.waiting.splice(0)) resolve();
  };
  return held;
}

// A conversation world in team mode with the team routes answered.
async function startTeam(options = {}) {
  const env = await startConversation({
    ...options,
    localStorage: { mode: 'team', ...(options.localStorage || {}) },
  });
  try {
    env.team = await routeTeam(env, options.team || {});
    if (options.turns === 'held') env.held = await holdTurns(env);
    // The page again, now that the team routes are answered.
    await env.page.reload();
    await env.page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await env.page.locator('#composer-input').waitFor();
  } catch (err) {
    await env.close();
    throw err;
  }
  return env;
}

// Runs `body` in a team world and checks that the page raised no error.
// The test world's storage seeding also runs in the preview frames, where
// storage is refused: that error is the frame's, not the page's.
async function withTeam(options, body) {
  const env = await startTeam(options);
  try {
    await body(env);
    const errors = env.consoleErrors.filter((e) => !/Failed to read the 'sessionStorage' property/.test(e));
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  } finally {
    await env.close();
  }
}

// Puts a new status in place and reads it on the page.
async function showStatus(env, status) {
  env.team.current = status;
  await env.page.evaluate(() => window.TeamWorkspace.refresh());
}

// The card's texts: {title, description, steps: [state], marks, progress,
// action}.
function card(page) {
  return page.evaluate(() => ({
    title: document.getElementById('team-title').textContent,
    description: document.getElementById('team-description').textContent,
    steps: Array.from(document.querySelectorAll('#team-steps li')).map((li) => li.dataset.state),
    marks: Array.from(document.querySelectorAll('#team-steps .team-step-mark')).map((m) => m.textContent),
    progress: document.getElementById('team-progress').textContent,
    action: Array.from(document.querySelectorAll('#team-action button')).map((b) => b.textContent),
    notice: document.getElementById('team-notice').hidden ? '' : document.getElementById('team-notice').textContent,
  }));
}

// The gate footer: null when hidden, else {text, button, disabled}.
function gate(page) {
  return page.evaluate(() => {
    const footer = document.getElementById('team-gate');
    if (footer.hidden) return null;
    const button = document.getElementById('team-gate-button');
    return { text: document.getElementById('team-gate-text').textContent, button: button.textContent,
      disabled: button.disabled };
  });
}

// Opens the inspector on a tab and waits until its pane has content.
async function openTab(page, tab) {
  await page.evaluate((t) => window.TeamWorkspace.openInspector(t), tab);
  await page.waitForFunction((t) => {
    const pane = document.getElementById(`team-pane-${t}`);
    return pane && !pane.hidden && pane.textContent.length > 0;
  }, tab);
}

// Saves a screenshot as team-NAME.png in VARNOC_SCREENS, when that is set.
async function screenshot(page, name) {
  const dir = process.env.VARNOC_SCREENS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `team-${name}.png`) });
}

module.exports = {
  hash, makeStatus, artifact, routeTeam, holdTurns, startTeam, withTeam, showStatus, card, gate, openTab,
  screenshot, until,
};

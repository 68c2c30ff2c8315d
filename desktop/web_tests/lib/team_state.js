// Team states prepared on disk for the team view's browser tests: the
// program team_state (desktop/harness) writes a project folder's team state
// through the team store's own operations, with the approval key of the
// harness's store root, so that the page reads it through the harness's
// real team routes with real hashes and seals.
//
//   const env = await startDiskTeam({ turns: 'held' });
//   const status = await showDisk(env, { steps: [...stages.awaitingSpec()] });
//   ...env.team.requests (the page's team requests), env.team.hold...
//
// Steps are those of team_state (see team_state_main.cc): {save}, {approve},
// {seal}, {attach}, {mode}, {runs}, {execution}. Binary: VARNOC_TEAM_STATE
// (set by ctest), else the dev build's.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startConversation, until } = require('../conversation_helpers');
const { holdTurns } = require('../team_helpers');

const repo = path.resolve(__dirname, '../../..');
const teamStateBinary = process.env.VARNOC_TEAM_STATE ||
  path.join(repo, 'build/dev/desktop/harness/team_state');

// Valid flexible contents of each kind, with `over` merged in.
const content = {
  brief: (over = {}) => ({ summary: 'A reading list', scope: ['list books'], open_questions: [], ...over }),
  design: (over = {}) => ({ summary: 'A calm list', prototype_html: '<h1 id="proto">Prototype</h1>', ...over }),
  spec: (over = {}) => ({ summary: 'The app', acceptance: ['books can be listed'], open_questions: [], ...over }),
  review: (over = {}) => ({ summary: 'Plan review', findings: [], blockers: [], ...over }),
  release: (over = {}) => ({
    summary: 'First release', setup: 'npm start', verification: ['npm test'], limitations: [], ...over,
  }),
  task: (over = {}) => ({ summary: 'A task', acceptance: ['it works'], ...over }),
  evidence: (over = {}) => ({
    summary: 'Library docs', source_url: 'https://example.invalid/docs', retrieved_at: '2030-01-01T00:00:00Z',
    content: 'The docs.', content_hash: 'none', ...over,
  }),
};

const save = (kind, id, over) => ({ save: { kind, id, content: content[kind](over) } });

// A plan of tasks: [{id, ...content}] saved in the given order.
const tasks = (list) => list.map(({ id, ...over }) => save('task', id, over));

// The default plan: an implementation task a and a QA task q after it.
const defaultPlan = () => [{ id: 'a', summary: 'Set up' }, { id: 'q', summary: 'Check the list', role: 'qa',
  depends_on: ['a'] }];

// Steps that bring a fresh folder to a stage. plan: the task list; mode:
// "scoped" first; scoped plans need scoped contents (scopedPlan).
const stages = {
  discovery: () => [],
  design: (o = {}) => [save('brief', 'idea', o.brief)],
  awaitingDesign: (o = {}) => [...stages.design(o), save('design', 'look', o.design)],
  designApproved: (o = {}) => [...stages.awaitingDesign(o), { approve: 'design' }],
  awaitingSpec: (o = {}) => [
    ...stages.designApproved(o), save('spec', 'app', o.spec), save('review', 'plan', o.review),
    ...tasks(o.plan || defaultPlan()),
  ],
  approvedSpec: (o = {}) => [...stages.awaitingSpec(o), { approve: 'spec' }],
  awaitingRelease: (o = {}) => [
    ...stages.approvedSpec(o), passAll(o.plan || defaultPlan()), save('release', 'v1', o.release),
  ],
};

// Run records of the state file: passed runs of every task of the plan.
function passAll(plan) {
  const runs = {};
  for (const t of plan) runs[t.id] = run('passed');
  return { runs };
}

// One run record (the fields the state file always holds, then `over`).
const run = (status, over = {}) => ({ status, attempts: 1, output: '', checks: [], ...over });

// A scoped (legacy Laravel) plan that passes the readiness checks: a
// foundation task and a QA task covering the one requirement.
const scopedOptions = () => ({
  spec: {
    summary: 'The app', stack: { framework: 'laravel' }, entities: ['book'], authorization: ['owner'],
    operations: ['list'], acceptance: [{ id: 'outcome-1', expect: 'books can be listed' }], open_questions: [],
    edge_cases: [], deployment: 'php artisan serve',
  },
  plan: [
    { id: 'a', summary: 'Set up', role: 'foundation', requirements: ['outcome-1'], read: [],
      write: ['app/Books.php', 'routes/web.php'], checks: ['php artisan test'], depends_on: [] },
    { id: 'q', summary: 'Check the list', role: 'qa', requirements: ['outcome-1'], read: ['app/Books.php'],
      write: [], checks: ['php artisan test'], depends_on: ['a'] },
  ],
  brief: {
    users: ['readers'], workflows: ['list'], exclusions: [], decisions: [],
  },
  design: { screens: ['list'], tokens: {}, components: ['row'], states: ['empty'], responsive: 'yes' },
  release: { summary: 'First release', setup: 'php artisan serve', verification: ['php artisan test'],
    limitations: [] },
});

// Runs team_state on `folder` (the first of the world by default) with a
// fresh team folder (keep: true keeps the existing one). Resolves with the
// status it printed; with description.hold, also with release(), which lets
// go of the held lease.
async function prepareTeam(env, description, options = {}) {
  const folder = options.folder || env.folders[0];
  if (!options.keep) fs.rmSync(path.join(folder, '.quarnel'), { recursive: true, force: true });
  const file = path.join(env.home, `team-state-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
  fs.writeFileSync(file, JSON.stringify(description));
  const child = spawn(teamStateBinary, [env.storeRoot, folder, file], {
    env: { PATH: process.env.PATH, ASAN_OPTIONS: 'detect_leaks=0' }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const got = [];
  const wanted = description.hold ? 2 : 1;
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      got.push(line);
      if (got.length === wanted) resolve();
    });
    child.on('error', reject);
    exited.then((code) => {
      if (got.length < wanted) reject(new Error(`team_state ended with ${code}: ${stderr}`));
    });
  });
  const status = JSON.parse(got[0]);
  if (!description.hold) {
    const code = await exited;
    if (code !== 0) throw new Error(`team_state ended with ${code}: ${stderr}`);
    return { status };
  }
  env.holds = env.holds || [];
  const release = async () => {
    child.stdin.end();
    await exited;
  };
  env.holds.push(release);
  return { status, release };
}

// Prepares a state and reads it on the page; resolves with the status once
// the page shows it. A read the page started meanwhile (a turn's end, a
// render) may overtake the refresh asked here, which then draws nothing:
// the wait is for the page's status to be this one (its stage, mode, gates
// and runs), not for the refresh.
async function showDisk(env, description, options = {}) {
  const prepared = await prepareTeam(env, description, options);
  const s = prepared.status;
  const want = JSON.stringify([s.stage, s.execution_mode, s.gates || null, s.runs || null]);
  await env.page.evaluate(() => window.TeamWorkspace.refresh());
  await env.page.waitForFunction((w) => {
    const t = window.TeamWorkspace.status();
    return !!t && JSON.stringify([t.stage, t.execution_mode, t.gates || null, t.runs || null]) === w;
  }, want, { timeout: 300000 });
  return description.hold ? prepared : prepared.status;
}

// Records the page's team requests in env.team.requests ({key, query,
// body}) and passes each on to the harness's routes; env.team.hold(entry)
// may return a promise that delays one.
async function watchTeam(env) {
  const team = { requests: [], hold: null };
  await env.page.route(/\/api\/team(\/[a-z]+)?(\?.*)?$/, async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const body = request.method() === 'POST' ? JSON.parse(request.postData() || '{}') : null;
    const entry = { key: `${request.method()} ${url.pathname}`, query: Object.fromEntries(url.searchParams), body };
    team.requests.push(entry);
    if (team.hold) await team.hold(entry);
    await route.continue();
  });
  team.count = (key) => team.requests.filter((r) => r.key === key).length;
  return team;
}

// A conversation world in team mode over the harness's team routes, with
// an optional first state (options.state) prepared before the page loads.
async function startDiskTeam(options = {}) {
  const env = await startConversation({
    ...options,
    localStorage: { mode: 'team', ...(options.localStorage || {}) },
  });
  const close = env.close;
  env.close = async () => {
    for (const release of env.holds || []) await release();
    await close();
  };
  try {
    if (options.state) await prepareTeam(env, options.state);
    env.team = await watchTeam(env);
    if (options.turns === 'held') env.held = await holdTurns(env);
    await env.page.reload();
    await env.page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await env.page.locator('#composer-input').waitFor();
  } catch (err) {
    await env.close();
    throw err;
  }
  return env;
}

// Runs `body` in a disk team world and checks that the page raised no
// error (the preview frames' refused storage is the frame's, not the page's).
async function withDiskTeam(options, body) {
  const env = await startDiskTeam(options);
  try {
    await body(env);
    const errors = env.consoleErrors.filter((e) => !/Failed to read the 'sessionStorage' property/.test(e));
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  } finally {
    await env.close();
  }
}

// The artifact entry of a status.
const artifactOf = (status, kind, id) => status.artifacts.find((a) => a.kind === kind && a.id === id);

module.exports = {
  teamStateBinary, content, save, tasks, stages, run, passAll, scopedOptions, defaultPlan, prepareTeam,
  showDisk, watchTeam, startDiskTeam, withDiskTeam, artifactOf, until,
};

// Helpers of the cloud workspace dialog's browser tests.
//
// The cloud workspace lives in the account service. `startCloud` puts a
// small server of its own in front of the fakes' account service: it
// answers everything under "/app/v1/workspace/" from answers the test sets
// (kept per "METHOD path", or queued once, or held until the test releases
// them), records those requests, answers the gateway's model list of a
// signed-in account ("/app/v1/models"), and passes every other request on
// to the fakes (sign-in, profile, usage). The harness's cloud proxy is the
// real one in between.
//
//   const env = await startCloud();            // signed in, a folder open
//   env.cloud.set('GET projects', { data: [{ id: 'p1', name: 'Site' }] });
//   const held = env.cloud.hold('GET projects/p1/files', { data: [] });
//   ... held.release();
//   env.cloud.requests('POST projects/p1/files')  // [{method, path, query, headers, body}]
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage, until, signInViaApi, withEnv } = require('./lib/env');

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function startCloudService() {
  const answers = new Map();
  const queued = new Map();
  const recorded = [];
  const service = {
    // How many requests wait in hold() for their release.
    holding: 0,
    upstream: '',
    url: '',
    // The answer of every request to "METHOD path" (path below
    // /app/v1/workspace/, without the query): {data...} for status 200, or
    // {status, body}, or a function of the recorded request giving either.
    set(key, answer) {
      answers.set(key, answer);
    },
    // An answer for the next such request only.
    once(key, answer) {
      if (!queued.has(key)) queued.set(key, []);
      queued.get(key).push(answer);
    },
    // An answer for the next such request that waits for release().
    hold(key, answer) {
      let release;
      const gate = new Promise((r) => { release = r; });
      let arrived;
      const seen = new Promise((r) => { arrived = r; });
      service.once(key, async () => {
        arrived();
        service.holding += 1;
        await gate;
        service.holding -= 1;
        return answer;
      });
      return { release: () => release(), arrived: seen };
    },
    requests(key) {
      return key ? recorded.filter((r) => `${r.method} ${r.path}` === key) : recorded.slice();
    },
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const text = await readBody(req);
    if (url.pathname.startsWith('/app/v1/workspace/')) {
      const rel = url.pathname.slice('/app/v1/workspace/'.length);
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch (e) {
        body = text;
      }
      const rec = {
        method: req.method, path: rel, query: Object.fromEntries(url.searchParams), headers: req.headers, body,
      };
      recorded.push(rec);
      const key = `${req.method} ${rel}`;
      const list = queued.get(key);
      let answer = list && list.length ? list.shift() : answers.get(key);
      if (typeof answer === 'function') answer = await answer(rec);
      if (answer === undefined) answer = {};
      const wrapped = answer && typeof answer.status === 'number' && 'body' in answer;
      const status = wrapped ? answer.status : 200;
      const payload = wrapped ? answer.body : answer;
      if (status === 204) {
        res.writeHead(204);
        res.end();
        return;
      }
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(payload));
      return;
    }
    if (url.pathname === '/app/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: [{ id: 'worker' }, { id: 'planner' }] }));
      return;
    }
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) {
      if (!['host', 'content-length', 'connection'].includes(k)) headers[k] = v;
    }
    try {
      const answer = await fetch(service.upstream + req.url, {
        method: req.method, headers, body: ['GET', 'HEAD'].includes(req.method) ? undefined : text,
      });
      res.writeHead(answer.status, { 'Content-Type': answer.headers.get('content-type') || 'application/json' });
      res.end(await answer.text());
    } catch (err) {
      res.writeHead(502, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: String(err) }));
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      service.url = `http://127.0.0.1:${server.address().port}`;
      service.close = () => new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r());
      });
      resolve(service);
    });
  });
}

const profile = {
  id: 7, name: 'Ada Lovelace', email: 'ada@example.com',
  account: { id: 'org-55', type: 'organization', name: 'Acme', organization_id: 55 },
};
const accountKey = '7|org-55';

// A world with the cloud service, an account signed in (unless
// options.signedOut) and folders on disk (options.folders, default
// ['alpha']) of which the first is open; options.sessions lists
// conversations of the first folder.
async function startCloud(options = {}) {
  const cloud = await startCloudService();
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-cloud-'));
  const folders = (options.folders || ['alpha']).map((name) => {
    const dir = path.join(base, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  });
  let env;
  try {
    env = await startEnv({
      env: { GORVANE_AUTH_URL: cloud.url, ...(options.env || {}) },
      seed: folders.map((workspace, i) => ({ workspace, sessions: i === 0 ? options.sessions || [] : [] })),
      localStorage: { lastWorkspace: folders[0], ...(options.localStorage || {}) },
      script: options.script,
    });
  } catch (err) {
    await cloud.close();
    fs.rmSync(base, { recursive: true, force: true });
    throw err;
  }
  cloud.upstream = env.fakes.addresses.auth;
  const close = env.close;
  env.close = async () => {
    await close();
    await cloud.close();
    fs.rmSync(base, { recursive: true, force: true });
  };
  env.cloud = cloud;
  env.folders = folders;
  env.accountKey = accountKey;
  // The page's requests to the local API in flight (a turn's stream aside),
  // for settle().
  const inFlight = new Set();
  const local = (r) => {
    const url = new URL(r.url());
    return url.pathname.startsWith('/api/') && !url.pathname.startsWith('/api/turns');
  };
  env.page.on('request', (r) => { if (local(r)) inFlight.add(r); });
  env.page.on('requestfinished', (r) => inFlight.delete(r));
  env.page.on('requestfailed', (r) => inFlight.delete(r));
  env.page.__settled = () => inFlight.size <= cloud.holding;
  env.page.__holding = () => cloud.holding > 0;
  // Every confirmation is accepted unless a test says otherwise.
  env.confirms = [];
  env.answerConfirm = true;
  env.page.on('dialog', (d) => {
    env.confirms.push(d.message());
    return env.answerConfirm ? d.accept() : d.dismiss();
  });
  try {
    // VARNOC_STATIC_DIR serves the page's files from that folder instead of
    // the copies built into the harness (for working on them without a
    // rebuild).
    const staticDir = process.env.VARNOC_STATIC_DIR;
    if (staticDir) {
      const origin = new URL(env.url).origin;
      await env.page.route(`${origin}/**`, (route) => {
        const rel = new URL(route.request().url()).pathname;
        if (rel.startsWith('/api/')) return route.fallback();
        const file = path.join(staticDir, rel === '/' ? 'index.html' : rel);
        if (!fs.existsSync(file)) return route.fallback();
        const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
        return route.fulfill({ body: fs.readFileSync(file), contentType: types[path.extname(file)] || 'application/octet-stream' });
      });
    }
    if (!options.signedOut) await signInViaApi(env, options.profile || profile);
    for (const [key, answer] of Object.entries(options.answers || {})) cloud.set(key, answer);
    await openPage(env);
    await env.page.locator('#composer-input').waitFor();
  } catch (err) {
    if (process.env.VARNOC_CLOUD_DEBUG) {
      await env.page.screenshot({ path: '/tmp/cw-fail.png' });
      console.log(await env.page.evaluate(() => JSON.stringify({ s: state.setup, a: state.account, w: state.workspace, p: state.projects })));
    }
    await env.close();
    throw err;
  }
  return env;
}

// Runs `body` in a cloud world and closes it; the page must raise no error
// and send nothing beyond its origin.
function withCloud(options, body) {
  return withEnv(options, body, startCloud);
}

// Opens the dialog on a tab ("files", "mcp" or "schedules") from the
// account menu and waits for its first load.
async function openTab(env, tab) {
  const page = env.page;
  await page.locator('#account-button').click();
  const entry = { files: '#menu-project-files', mcp: '#menu-mcp', schedules: '#menu-schedules' }[tab];
  await page.locator(entry).click();
  await page.locator('#cloud-workspace[open]').waitFor();
  await settle(page);
}

// Waits until the page has no request in flight but those the test holds,
// the dialog is not busy with an action (one ignores clicks meanwhile)
// unless the test holds its request, and the page has drawn what the
// answers brought (two frames).
async function settle(page) {
  const idle = async () => page.__settled() && (page.__holding() ||
    await page.evaluate(() => !document.querySelector('#cloud-workspace[open].is-busy')));
  await until(idle, 15000, 'the page\'s requests answered and the dialog idle');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await until(idle, 15000, 'the page\'s requests answered and the dialog idle');
}

// Waits for the dialog's notice; a failure names the error line's text.
async function waitNotice(page, text, timeout = 15000) {
  try {
    await page.locator('.cw-notice', { hasText: text }).waitFor({ timeout });
  } catch (err) {
    const error = await page.locator('.cw-error').textContent().catch(() => '');
    throw new Error(`no notice "${text}"; the error line reads "${error}"`);
  }
}

async function chooseProject(page, id) {
  await page.locator('#cw-project').selectOption(id);
  await settle(page);
}

// The stored cloud selection of a folder and conversation ("new" for none).
function storedSelection(page, account, workspace, session) {
  return page.evaluate((key) => {
    const raw = localStorage.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  }, `quarnel:cloud-selection:${account}:${workspace}:${session || 'new'}`);
}

// Saves a screenshot as cloud-NAME.png in VARNOC_SCREENS, when that is set.
async function screenshot(page, name) {
  const dir = process.env.VARNOC_SCREENS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(dir, `cloud-${name}.png`) });
}

// A connection as the account service gives it.
function connection(id, extra = {}) {
  return {
    id, name: `Server ${id}`, url: `https://mcp.example/${id}`, enabled: true, allow_scheduled: true,
    auth_type: 'bearer', tools: [{ name: 'search', description: 'Searches the index' }],
    allowed_tools: ['search'], ...extra,
  };
}

module.exports = {
  startCloud, withCloud, openTab, settle, waitNotice, chooseProject, storedSelection, screenshot, connection, until,
  profile, accountKey,
};

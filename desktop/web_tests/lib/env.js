// One test's world: fresh fakes (gateway and account service), a fresh
// harness over them with a temporary HOME and store, and a fresh browser
// context of a headless Chromium (shared by the process's worlds) on the
// harness's page. Everything is started per test on free ports and stopped
// by close().
//
//   const env = await startEnv({ config: { ... }, seed: [...] });
//   await env.page.goto(env.url);
//   await env.fakes.auth.enqueue('/oauth/token', { body: {...} });
//   ...
//   await env.close();
//
// Binaries: VARNOC_HARNESS and VARNOC_FAKES (set by ctest), else the dev
// build's. Chromium: VARNOC_CHROMIUM, else /usr/bin/chromium.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '../../..');
const harnessBinary = process.env.VARNOC_HARNESS || path.join(repo, 'build/dev/desktop/harness/harness');
const fakesBinary = process.env.VARNOC_FAKES || path.join(repo, 'build/dev/desktop/fakes/fakes');
const chromiumBinary = process.env.VARNOC_CHROMIUM || '/usr/bin/chromium';
const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

// One Chromium for the test process's worlds, each in a context of its own
// (its own storage, cookies, permissions and pages): a context costs a
// fraction of a browser's start. The browser is closed once no world has
// used it for a second, so that the process can end.
let sharedBrowser = null;
let browserUsers = 0;
let browserIdle = null;
async function useBrowser() {
  browserUsers += 1;
  if (browserIdle) {
    clearTimeout(browserIdle);
    browserIdle = null;
  }
  if (!sharedBrowser) {
    const launched = chromium.launch({ executablePath: chromiumBinary, headless: true, args: chromiumFlags });
    sharedBrowser = launched;
    launched.then((browser) => browser.on('disconnected', () => {
      if (sharedBrowser === launched) sharedBrowser = null;
    }), () => {
      if (sharedBrowser === launched) sharedBrowser = null;
    });
  }
  try {
    return await sharedBrowser;
  } catch (err) {
    leaveBrowser();
    throw err;
  }
}
function leaveBrowser() {
  browserUsers -= 1;
  if (browserUsers > 0 || !sharedBrowser) return;
  const idle = sharedBrowser;
  browserIdle = setTimeout(() => {
    browserIdle = null;
    if (browserUsers === 0 && sharedBrowser === idle) {
      sharedBrowser = null;
      idle.then((browser) => browser.close()).catch(() => {});
    }
  }, 1000);
}

// The programs this test process started and has not stopped: they are
// killed when it ends, also when a test failed before its close().
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Starts a program and resolves with it once its first line of standard
// output arrived; later lines go to `onLine`.
function startProgram(binary, args, env, onLine) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    child.on('exit', () => running.delete(child));
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const lines = readline.createInterface({ input: child.stdout });
    let first = null;
    lines.on('line', (line) => {
      if (first === null) {
        first = line;
        resolve({ child, first, stderr: () => stderr });
      } else if (onLine) {
        onLine(line);
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (first === null) reject(new Error(`${path.basename(binary)} ended with ${code}: ${stderr}`));
    });
  });
}

function stopProgram(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

async function json(url, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const response = await fetch(url, init);
  const text = await response.text();
  if (!response.ok) throw new Error(`${url}: ${response.status} ${text}`);
  return JSON.parse(text);
}

// The client of the fakes' control endpoint.
function fakesClient(addresses) {
  const control = addresses.control;
  return {
    addresses,
    gateway: {
      enqueue: (reply) => json(`${control}/gateway/enqueue`, reply),
      setDefault: (reply) => json(`${control}/gateway/default`, reply),
      release: (count = 1) => json(`${control}/gateway/release`, { count }),
      requests: async () => (await json(`${control}/gateway/requests`)).requests,
    },
    auth: {
      enqueue: (pathName, answer = {}) => json(`${control}/auth/enqueue`, { ...answer, path: pathName }),
      setProfile: (profile) => json(`${control}/auth/profile`, { profile }),
      acceptTokens: (tokens) => json(`${control}/auth/accept-tokens`, { tokens }),
      requests: async () => (await json(`${control}/auth/requests`)).requests,
    },
  };
}

// Writes a project with conversations into the store, as the store writes
// them: [{workspace, created, sessions: [{id, prompt, updated (Date or ms)}]}].
function seedStore(storeRoot, projects) {
  for (const project of projects) {
    const id = crypto.createHash('sha256').update(project.workspace).digest('hex').slice(0, 16);
    const dir = path.join(storeRoot, 'projects', id);
    fs.mkdirSync(path.join(dir, 'sessions'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dir, 'project.json'),
      `${JSON.stringify({ created: project.created || 1700000000, workspace: project.workspace }, null, 2)}\n`,
      { mode: 0o600 });
    for (const session of project.sessions || []) {
      const file = path.join(dir, 'sessions', `${session.id}.jsonl`);
      const lines = [];
      let seq = 0;
      for (const message of session.messages || [{ role: 'user', text: session.prompt ?? '' }]) {
        const payload = { role: message.role, content: [{ type: 'text', text: message.text }] };
        if (message.role === 'user') payload.source = 'user';
        lines.push(JSON.stringify({
          seq, type: `${message.role}/message`, time: 1700000000000, payload,
          surface: { Kind: 1, Start: 0, End: 0 },
        }));
        seq += 1;
      }
      fs.writeFileSync(file, `${lines.join('\n')}\n`, { mode: 0o600 });
      if (session.updated !== undefined) {
        const when = new Date(session.updated);
        fs.utimesSync(file, when, when);
      }
    }
  }
}

// Options: config (written to $HOME/.ulmor/config.json), env (extra
// variables; a value of null removes one), seed (seedStore's list), noAuth
// (no account-service address), pickFolder (what the folder dialog
// answers), localStorage (keys set before the page's scripts run), clock
// (a time the page's clock is installed at), viewport.
async function startEnv(options = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-web-'));
  const storeRoot = path.join(home, '.ulmor');
  fs.mkdirSync(storeRoot, { recursive: true, mode: 0o700 });
  const cleanup = [];
  const env = {
    opened: [],
    home,
    storeRoot,
    outside: [],
    close: async () => {
      for (const step of cleanup.reverse()) {
        try {
          await step();
        } catch (e) {
          // Keep closing the rest.
        }
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    const fakesEnv = { PATH: process.env.PATH, HOME: home, ASAN_OPTIONS: 'detect_leaks=0' };
    const fakes = await startProgram(fakesBinary, [], fakesEnv);
    cleanup.push(() => stopProgram(fakes.child));
    const addresses = JSON.parse(fakes.first);
    env.fakes = fakesClient(addresses);
    await env.fakes.gateway.setDefault({
      path: '/models', body: { data: [{ id: 'worker' }, { id: 'planner' }] },
    });

    if (options.config) {
      fs.writeFileSync(path.join(storeRoot, 'config.json'), `${JSON.stringify(options.config, null, 2)}\n`,
        { mode: 0o600 });
    }
    if (options.seed) seedStore(storeRoot, options.seed);

    const harnessEnv = {
      PATH: process.env.PATH,
      HOME: home,
      GORVANE_STORE: storeRoot,
      GORVANE_BASE_URL: addresses.gateway,
      GORVANE_AUTH_URL: addresses.auth,
      GORVANE_PANEL_URL: addresses.auth,
      GORVANE_MODEL: 'worker',
      ASAN_OPTIONS: 'detect_leaks=0',
    };
    if (options.noAuth) delete harnessEnv.GORVANE_AUTH_URL;
    for (const [key, value] of Object.entries(options.env || {})) {
      if (value === null) delete harnessEnv[key];
      else harnessEnv[key] = value;
    }
    const args = ['--listen', '127.0.0.1:0', '--desktop'];
    if (options.pickFolder !== undefined) args.push('--pick-folder', options.pickFolder);
    if (options.script) args.push('--script', options.script);
    const harnessOutput = [];
    const harness = await startProgram(harnessBinary, args, harnessEnv, (line) => {
      harnessOutput.push(line);
      if (line.startsWith('opened: ')) env.opened.push(line.slice('opened: '.length));
    });
    cleanup.push(() => stopProgram(harness.child));
    env.harnessOutput = harnessOutput;
    env.url = `http://127.0.0.1:${Number(harness.first)}/`;
    const origin = new URL(env.url).origin;

    const browser = await useBrowser();
    let context;
    try {
      context = await browser.newContext({
        viewport: options.viewport || { width: 1180, height: 820 },
        colorScheme: options.colorScheme || 'light',
      });
    } catch (err) {
      leaveBrowser();
      throw err;
    }
    cleanup.push(async () => {
      try {
        await context.close();
      } finally {
        leaveBrowser();
      }
    });
    env.context = context;
    // Every request that leaves the page's origin is recorded and refused.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('blob:')) {
        return route.continue();
      }
      env.outside.push(url);
      return route.abort();
    });
    const page = context.pages()[0] || await context.newPage();
    env.page = page;
    env.consoleErrors = [];
    page.on('pageerror', (err) => env.consoleErrors.push(String(err)));
    if (options.localStorage) {
      await context.addInitScript((values) => {
        if (!sessionStorage.getItem('__seeded')) {
          for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
          sessionStorage.setItem('__seeded', '1');
        }
      }, options.localStorage);
    }
    if (options.clock !== undefined) {
      await page.clock.install({ time: new Date(options.clock) });
    }
    return env;
  } catch (err) {
    await env.close();
    throw err;
  }
}

// Opens the page and waits until boot has finished. The bound is far above
// a quiet machine's second or two: on two busy cores loading the page alone
// has taken over 30 s (Playwright's default).
const OPEN_PAGE_MS = 120000;
async function openPage(env) {
  await env.page.goto(env.url, { timeout: OPEN_PAGE_MS });
  await env.page.waitForFunction(() => document.documentElement.dataset.booted === 'true', null,
    { timeout: OPEN_PAGE_MS });
}

// Waits until `predicate()` holds, polling.
async function until(predicate, timeout = 15000, what = 'condition') {
  const end = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Calls the harness's local API directly (no page involved).
async function callApi(env, pathName, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  };
  const response = await fetch(new URL(pathName, env.url), init);
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : {} };
}

// Signs an account in through the local API's device grant, with the
// profile the account service answers for it.
async function signInViaApi(env, profile, tokens = {}) {
  const access = tokens.access || `at-${profile.id}`;
  const refresh = tokens.refresh || `rt-${profile.id}`;
  await env.fakes.auth.enqueue('/oauth/token', {
    body: { access_token: access, refresh_token: refresh, token_type: 'Bearer', expires_in: 3600 },
  });
  await env.fakes.auth.enqueue('/app/v1/me', { body: profile });
  const start = await callApi(env, '/api/auth/device/start', {});
  if (start.status !== 200) throw new Error(`device start: ${JSON.stringify(start)}`);
  const poll = await callApi(env, '/api/auth/device/poll', { deviceCode: start.body.device_code });
  if (poll.body.state !== 'approved') throw new Error(`device poll: ${JSON.stringify(poll)}`);
}

// Runs `body` in a fresh world (made by `start`, startEnv by default) and
// checks afterwards that no request left the page's origin and that the
// page raised no error.
async function withEnv(options, body, start = startEnv) {
  const env = await start(options);
  try {
    await body(env);
    if (env.outside.length) throw new Error(`requests left the page origin: ${env.outside.join(', ')}`);
    if (env.consoleErrors.length) throw new Error(`page errors: ${env.consoleErrors.join('; ')}`);
  } finally {
    await env.close();
  }
}

// The options of a program that works with an API key (the folder screen
// is shown), with the model list answered.
const configured = { env: { GORVANE_API_KEY: 'test-key' } };

module.exports = {
  startEnv, openPage, seedStore, until, fakesClient, callApi, signInViaApi, withEnv, configured,
};

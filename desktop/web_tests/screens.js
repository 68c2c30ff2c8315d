// Takes screenshots of the main screens into the folder given (default
// ./screens): node screens.js /path/to/folder
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const { startEnv, openPage, signInViaApi, until, configured } = require('./lib/env');

const out = path.resolve(process.argv[2] || 'screens');
const now = Date.parse('2026-03-10T12:00:00Z');
const minute = 60 * 1000;

async function shot(env, name) {
  await env.page.evaluate(() => document.fonts.ready);
  await env.page.screenshot({ path: path.join(out, `${name}.png`) });
  console.log(path.join(out, `${name}.png`));
}

async function run(options, body) {
  const env = await startEnv(options);
  try {
    await body(env);
    if (env.outside.length) throw new Error(`outside requests: ${env.outside}`);
  } finally {
    await env.close();
  }
}

const seed = [
  { workspace: '/home/ada/projects/varnoc-site', sessions: [
    { id: 'a1', prompt: 'Add a dark mode toggle to the settings page', updated: now - 90 * 1000 },
    { id: 'a2', prompt: '[Vidoririre RIV Ezov (Beta): Flexible]  Run the next batch of approved tasks', updated: now - 3 * 60 * minute },
    { id: 'a3', prompt: 'Why does the build fail on CI?', updated: now - 25 * 60 * minute },
    { id: 'a4', prompt: 'Refactor the router into small modules', updated: now - 2 * 1440 * minute },
    { id: 'a5', prompt: 'Write tests for the date helpers', updated: now - 4 * 1440 * minute },
    { id: 'a6', prompt: 'Bump dependencies', updated: now - 12 * 1440 * minute },
    { id: 'a7', prompt: 'Fix typo in README', updated: now - 20 * 1440 * minute },
  ] },
  { workspace: '/home/ada/projects/data-pipeline', sessions: [] },
  { workspace: '/home/ada/notes', sessions: [] },
];

(async () => {
  fs.mkdirSync(out, { recursive: true });
  await run({}, async (env) => {
    await openPage(env);
    await shot(env, '01-welcome');
  });
  await run({}, async (env) => {
    await env.page.route('**/api/setup', (route) => (route.request().method() === 'GET'
      ? route.fulfill({ contentType: 'application/json', body: '{"configured":false,"oauthAvailable":false,"defaultModel":"worker"}' })
      : route.continue()));
    await openPage(env);
    await env.page.getByLabel('Gateway and OAuth URL').fill('https://account.example.com');
    await env.page.getByRole('button', { name: 'Save connection' }).click();
    await env.page.getByText(/^Saved/).waitFor();
    await shot(env, '02-connection-form');
  });
  await run({ ...configured, clock: now, seed }, async (env) => {
    await openPage(env);
    await env.page.getByRole('button', { name: 'Enter path' }).click();
    await shot(env, '03-folder-picker');
    await env.page.locator('.project-toggle', { hasText: 'varnoc-site' }).click();
    await until(async () => (await env.page.locator('.chat-row').count()) > 1);
    await env.page.locator('.chat-row[data-session-id="a1"]').click();
    await until(() => env.page.evaluate(() => state.sessionId === 'a1'));
    await shot(env, '04-open-folder-sidebar');
  });
  await run({ clock: now, seed, colorScheme: 'dark' }, async (env) => {
    await signInViaApi(env, { id: 7, name: 'Ada Lovelace', email: 'ada@example.com', tier: { name: 'Pro' } });
    await signInViaApi(env, { id: 7, name: 'Ada Lovelace', email: 'ada@acme.example', billing_mode: 'pay_as_you_go', credit_balance_usd: 42.5,
      account: { id: 'org-55', type: 'organization', name: 'Acme', organization_id: 55 }, tier: { name: 'Team' } });
    await openPage(env);
    await env.page.locator('#account-button').click();
    await shot(env, '05-account-menu-dark');
    const windows = [
      { type: 'five_hour', percent_used: 7.25, resets_at: new Date(now + 30 * minute).toISOString() },
      { type: 'weekly', percent_used: 78, resets_at: new Date(now + 3 * 1440 * minute).toISOString() },
      { type: 'monthly', percent_used: 93, resets_at: null },
    ];
    const days = [];
    for (let i = 0; i < 182; i++) {
      const d = new Date(Date.UTC(2025, 8, 10 + i));
      const t = Math.round(((i * 7919) % 100) ** 2 * ((i % 7) > 4 ? 0.2 : 1));
      days.push({ date: d.toISOString().slice(0, 10), tokens: i % 9 === 0 ? 0 : t, requests: i % 9 === 0 ? 0 : 1 + (i % 5) });
    }
    await env.fakes.auth.enqueue('/app/v1/usage/windows', { body: { windows } });
    await env.fakes.auth.enqueue('/app/v1/usage/daily', { body: { days, totals: { tokens: 912345, requests: 1234 } } });
    await env.page.getByRole('menuitem', { name: 'Usage' }).click();
    await until(async () => (await env.page.locator('#usage-heatmap .cell').count()) > 100);
    await shot(env, '06-usage-dark');
  });
  await run({ clock: now }, async (env) => {
    const auth = env.fakes.addresses.auth;
    await env.fakes.auth.enqueue('/oauth/device/code', { body: { device_code: 'd', user_code: 'WXYZ-1234',
      verification_uri_complete: `${auth}/device?code=WXYZ-1234`, expires_in: 600, interval: 5 } });
    await openPage(env);
    await env.page.getByRole('button', { name: 'Continue with OAuth' }).click();
    await shot(env, '07-signin-start');
    await env.page.getByRole('button', { name: 'Continue in browser' }).click();
    await until(async () => (await env.page.locator('#signin-code').textContent()) === 'WXYZ-1234');
    await shot(env, '08-signin-code');
  });
})().catch((err) => {
  console.error(err);
  process.exit(1);
});

// The three start screens and opening a folder.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage, withEnv, configured, until } = require('../lib/env');

test('an unconfigured program offering OAuth shows the sign-in welcome', async () => {
  await withEnv({}, async (env) => {
    await openPage(env);
    const page = env.page;
    const welcome = page.locator('#welcome-screen');
    assert.equal(await welcome.locator('h2').textContent(), 'Sign in to Varnoc AI Desktop');
    assert.match(await welcome.textContent(),
      /OAuth keeps your account and billing in sync without exposing an API key\..*An existing API key remains available internally as a fallback when configured\./);
    assert.equal(await page.locator('#connection-button').textContent(), 'Sign in');
    assert.equal(await page.locator('#connection-button').getAttribute('title'),
      'Sign in with your Varnoc AI account');
    assert.equal(await page.locator('#account-name').textContent(), 'Not signed in');
    await page.getByRole('button', { name: 'Continue with OAuth' }).click();
    assert.equal(await page.locator('#signin-backdrop').isVisible(), true);
    assert.equal(await page.locator('#signin-title').textContent(), 'Sign in');
  });
});

test('the connection form saves the four addresses and asks for a restart', async () => {
  await withEnv({}, async (env) => {
    const page = env.page;
    // A setup without OAuth: the connection form. The save goes to the real
    // setup route.
    await page.route('**/api/setup', (route) => {
      if (route.request().method() !== 'GET') return route.continue();
      return route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ configured: false, oauthAvailable: false, apiKeyFallback: false,
          baseUrl: 'https://gateway.example.com/v1', defaultModel: 'worker' }),
      });
    });
    await openPage(env);
    const form = page.locator('#setup-form');
    assert.equal(await form.locator('h2').textContent(), 'Connect Varnoc AI Desktop');
    assert.equal(await page.locator('#setup-base-url').inputValue(), 'https://gateway.example.com/v1');
    assert.equal(await page.locator('#setup-model').inputValue(), 'worker');
    assert.equal(await page.locator('#setup-model').getAttribute('placeholder'), 'worker');
    assert.equal(await page.locator('#connection-button').textContent(), 'Connection needed');
    await page.getByLabel('Gateway and OAuth URL').fill('  https://account.example.com  ');
    await page.getByLabel('Account panel URL').fill('https://panel.example.com');
    await page.getByLabel('Fallback model').fill(' large ');
    await page.getByRole('button', { name: 'Save connection' }).click();
    await page.getByText('Saved. Restart the app to connect with these settings.').waitFor();
    const saved = JSON.parse(fs.readFileSync(path.join(env.home, '.ulmor', 'config.json'), 'utf8'));
    assert.equal(saved.authUrl, 'https://account.example.com');
    assert.equal(saved.baseUrl, 'https://gateway.example.com/v1');
    assert.equal(saved.panelUrl, 'https://panel.example.com');
    assert.equal(saved.model, 'large');
    // The form stays until the next render; the setup now counts as configured.
    assert.equal(await form.isVisible(), true);
    assert.equal(await page.evaluate(() => state.setup.restartRequired), true);

    // A refused save keeps the form and names the cause.
    await page.getByLabel('Gateway and OAuth URL').fill('ftp://nowhere');
    await page.getByRole('button', { name: 'Save connection' }).click();
    await page.getByText(/^Could not save: .*authUrl/).waitFor();
  });
});

test('the folder picker offers the projects and opens a folder by path', async () => {
  const work = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'varnoc-work-'));
  try {
    await withEnv({ ...configured, seed: [{ workspace: '/srv/alpha' }, { workspace: '/srv/beta' }] }, async (env) => {
      await openPage(env);
      const page = env.page;
      const screen = page.locator('#folder-screen');
      assert.equal(await screen.locator('h2').textContent(), 'Resume a project');
      assert.match(await screen.textContent(), /Conversations and review history stay with each project\./);
      assert.deepEqual(await screen.locator('.project-card-name').allTextContents(), ['alpha', 'beta']);
      assert.equal(await page.locator('#top-title').textContent(), 'Varnoc AI Desktop');

      await page.getByRole('button', { name: 'Enter path' }).click();
      await page.getByLabel('Folder path').fill(`  ${work}/  `);
      await page.getByLabel('Folder path').press('Enter');
      await page.locator('#conversation').waitFor();
      assert.equal(await page.locator('#top-title').textContent(), path.basename(work));
      assert.equal(await page.locator('#top-path').textContent(), work);
      assert.equal(await page.evaluate(() => localStorage.getItem('lastWorkspace')), work);
      // The store registered the folder: the sidebar lists it, marked open.
      await until(async () => (await page.locator('.project-toggle.is-open').count()) === 1, 15000, 'open project');
      assert.equal(await page.locator('.project-toggle.is-open').textContent(), path.basename(work));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('without projects the folder screen says where to begin and the native dialog opens a folder', async () => {
  const work = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'varnoc-work-'));
  try {
    await withEnv({ ...configured, pickFolder: work }, async (env) => {
      await openPage(env);
      const page = env.page;
      assert.equal(await page.locator('#folder-screen h2').textContent(), 'Open a folder to begin');
      assert.equal(await page.locator('#sidebar-foot').textContent(), 'No projects yet.');
      await page.getByRole('button', { name: 'Open folder…' }).click();
      await page.locator('#conversation').waitFor();
      assert.equal(await page.locator('#top-path').textContent(), work);
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a cancelled folder dialog changes nothing; a failing one says so', async () => {
  await withEnv({ ...configured, pickFolder: '' }, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.getByRole('button', { name: 'Open folder…' }).click();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#folder-screen').isVisible(), true);
    assert.equal(await page.locator('#folder-hint').textContent(), '');
  });
  await withEnv(configured, async (env) => {
    await openPage(env);
    await env.page.getByRole('button', { name: 'Open folder…' }).click();
    await env.page.getByText('Could not open the folder picker: native folder picker is not ready').waitFor();
  });
});

test('an unreadable setup status still shows the folder screen', async () => {
  await withEnv(configured, async (env) => {
    await env.page.route('**/api/setup', (route) => route.fulfill({ status: 500, body: 'broken' }));
    await openPage(env);
    assert.equal(await env.page.locator('#folder-screen').isVisible(), true);
    assert.equal(await env.page.evaluate(() => state.setup.error), 'broken');
  });
});

test('a folder the store refuses stays closed and says why', async () => {
  await withEnv(configured, async (env) => {
    const page = env.page;
    await openPage(env);
    await page.route('**/api/sessions?*', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: '{"error":"store: creating project 1234: denied"}',
    }));
    await page.getByRole('button', { name: 'Enter path' }).click();
    await page.getByLabel('Folder path').fill('   ');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    assert.equal(await page.locator('#folder-hint').textContent(), '');
    await page.getByLabel('Folder path').fill('/srv/locked');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.getByText('Could not open that folder: store: creating project 1234: denied').waitFor();
    assert.equal(await page.evaluate(() => state.workspace), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('lastWorkspace')), null);
  });
});

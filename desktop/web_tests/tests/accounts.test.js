// Saved accounts in the account menu: switching and removing.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, until, signInViaApi } = require('../lib/env');

const personal = { id: 7, name: 'Ada Lovelace', email: 'ada@example.com', tier: { name: 'Pro' } };
const work = {
  id: 7, name: 'Ada Lovelace', email: 'ada@acme.example',
  account: { id: 'org-55', type: 'organization', name: 'Acme', organization_id: 55 }, tier: { name: 'Team' },
};

async function twoAccounts(env) {
  await signInViaApi(env, personal, { access: 'at-p', refresh: 'rt-p' });
  await signInViaApi(env, work, { access: 'at-w', refresh: 'rt-w' });
}

test('the account menu lists the saved accounts and switches between them', async () => {
  await withEnv({}, async (env) => {
    await twoAccounts(env);
    await openPage(env);
    const page = env.page;
    assert.equal(await page.locator('#account-name').textContent(), 'Acme');
    assert.equal(await page.locator('#account-avatar').textContent(), 'A');
    assert.equal(await page.locator('#connection-button').textContent(), 'Switch account · Acme');
    await page.locator('#connection-button').click();
    const entries = page.locator('.account-entry');
    assert.equal(await entries.count(), 2);
    assert.deepEqual(await entries.locator('.account-badge').allTextContents(), ['WORK', 'YOU']);
    assert.deepEqual(await entries.locator('.account-entry-name').allTextContents(), ['Acme', 'Personal']);
    assert.deepEqual(await entries.locator('.menu-hint').allTextContents(),
      ['Team · Organization #55', 'ada@example.com · Pro']);
    assert.equal(await entries.nth(0).locator('.account-check').textContent(), '✓');
    assert.equal(await page.locator('#menu-add-account').isVisible(), true);
    assert.equal(await page.locator('#menu-remove-account').isVisible(), true);
    assert.equal(await page.locator('#menu-sign-in').isVisible(), false);

    await entries.nth(1).click();
    await page.getByText('Now using Personal.').waitFor();
    assert.equal(await page.locator('#account-menu').isVisible(), false);
    assert.equal(await page.locator('#account-name').textContent(), 'Personal');
    assert.equal(await page.evaluate(() => accountKey()), '7|personal');
    const switched = (await env.fakes.auth.requests()).filter((r) => r.path === '/app/v1/usage/windows');
    assert.equal(switched.length, 1, 'the usage is loaded after a switch');

    // Clicking the active account only closes the menu.
    await page.locator('#account-button').click();
    await page.locator('.account-entry.is-active').click();
    assert.equal(await page.locator('#account-menu').isVisible(), false);
  });
});

test('a refused switch keeps the menu open with Retry; a running turn blocks switching and removal', async () => {
  await withEnv({}, async (env) => {
    await twoAccounts(env);
    await openPage(env);
    const page = env.page;
    let refuse = true;
    await page.route('**/api/auth/switch', (route) => (refuse
      ? route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"verifying the selected account: offline"}' })
      : route.continue()));
    await page.locator('#account-button').click();
    await page.locator('.account-entry').nth(1).click();
    await page.getByText('Could not switch accounts: verifying the selected account: offline').waitFor();
    assert.equal(await page.locator('#account-menu').isVisible(), true);
    refuse = false;
    await page.locator('#notice-action').click();
    await page.getByText('Now using Personal.').waitFor();

    await page.evaluate(() => state.runs.set(1, { workspace: '/w', sessionId: 's', done: false }));
    await page.locator('#account-button').click();
    await page.locator('.account-entry').nth(1).click();
    await page.getByText('Finish or stop the active run before switching accounts.').waitFor();
    await page.locator('#account-button').click();
    await page.getByRole('menuitem', { name: 'Remove this account' }).click();
    await page.getByText('Finish or stop the active run before removing this account.').waitFor();
    const calls = (await env.fakes.auth.requests()).filter((r) => r.path === '/oauth/revoke');
    assert.equal(calls.length, 0);
  });
});

test('removing the active account works without the account service', async () => {
  await withEnv({}, async (env) => {
    await signInViaApi(env, personal);
    await openPage(env);
    const page = env.page;
    assert.equal(await page.locator('#account-name').textContent(), 'Personal');
    // The revocation fails; the account is removed all the same.
    await env.fakes.auth.enqueue('/oauth/revoke', { status: 503, body: { error: 'down' } });
    await env.fakes.auth.enqueue('/oauth/revoke', { status: 503, body: { error: 'down' } });
    await page.locator('#account-button').click();
    await page.getByRole('menuitem', { name: 'Remove this account' }).click();
    await until(async () => (await page.locator('#account-name').textContent()) === 'Not signed in', 15000, 'signed out');
    assert.equal(await page.locator('#account-plan').textContent(), 'Sign in to continue');
    assert.equal(await page.locator('#connection-button').textContent(), 'Sign in');
    // Signed out with OAuth and no key: the welcome screen again.
    await page.locator('#welcome-screen').waitFor();
    await page.locator('#account-button').click();
    assert.equal(await page.locator('.account-entry').count(), 0);
    assert.equal(await page.locator('#menu-sign-in').isVisible(), true);
    assert.equal(await page.locator('#menu-usage').isVisible(), false);
    await page.getByRole('menuitem', { name: 'Sign in' }).click();
    assert.equal(await page.locator('#signin-title').textContent(), 'Sign in');
  });
});

test('an unreadable auth status signs the page out with a notice and Retry', async () => {
  await withEnv({}, async (env) => {
    await signInViaApi(env, personal);
    const page = env.page;
    let fail = true;
    await page.route('**/api/auth/status', (route) => (fail
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"sign-in file unreadable"}' })
      : route.continue()));
    await openPage(env);
    await page.getByText('Account status is unavailable: sign-in file unreadable').waitFor();
    assert.equal(await page.locator('#account-name').textContent(), 'Not signed in');
    fail = false;
    await page.locator('#notice-action').click();
    await until(async () => (await page.locator('#account-name').textContent()) === 'Personal', 15000, 'signed in');
  });
});

test('Settings opens the panel only when there is one', async () => {
  await withEnv({}, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.locator('#account-button').click();
    await page.getByRole('menuitem', { name: /Settings/ }).click();
    await until(() => env.opened.length === 1, 15000, 'panel opened');
    assert.equal(env.opened[0], `${env.fakes.addresses.auth}/settings`);
    assert.equal(await page.locator('#account-menu').isVisible(), false);
  });
  await withEnv({}, async (env) => {
    await env.page.route('**/api/config', (route) => route.fulfill({ contentType: 'application/json', body: '{"panelUrl":""}' }));
    await openPage(env);
    await env.page.locator('#account-button').click();
    assert.equal(await env.page.locator('#menu-settings').isVisible(), false);
  });
});

// The three start screens and opening a folder.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startEnv, openPage, until } = require('../lib/env');

async function withEnv(options, body) {
  const env = await startEnv(options);
  try {
    await body(env);
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

test('an unconfigured program offering OAuth shows the sign-in welcome', async () => {
  // No model: the setup is not configured; the account service offers OAuth.
  await withEnv({ env: { GORVANE_MODEL: null, GORVANE_BASE_URL: null } }, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.locator('#welcome-screen').waitFor();
    assert.equal(await page.locator('#welcome-screen h2').textContent(), 'Sign in to Varnoc AI Desktop');
    assert.match(await page.locator('#welcome-screen').textContent(),
      /OAuth keeps your account and billing in sync without exposing an API key\./);
    assert.equal(await page.locator('#connection-button').textContent(), 'Sign in');
    await page.locator('#welcome-continue').click();
    assert.equal(await page.locator('#signin-backdrop').isVisible(), true);
    assert.equal(await page.locator('#signin-title').textContent(), 'Sign in');
  });
});

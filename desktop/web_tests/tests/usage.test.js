// The usage dialog: quota windows as bars, daily tokens as a heat map.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, until, signInViaApi, callApi } = require('../lib/env');

const now = Date.parse('2026-03-10T12:00:00Z');
const minute = 60 * 1000;
const iso = (ms) => new Date(ms).toISOString();

// A dense list of `count` days from `first` (year-month-day).
function days(first, count, tokensOf) {
  const list = [];
  const [y, m, d] = first.split('-').map(Number);
  for (let i = 0; i < count; i++) {
    const day = new Date(Date.UTC(y, m - 1, d + i));
    const date = day.toISOString().slice(0, 10);
    const [tokens, requests] = tokensOf(i);
    list.push({ date, tokens, requests });
  }
  return list;
}

async function openUsage(page) {
  await page.locator('#account-button').click();
  await page.getByRole('menuitem', { name: 'Usage' }).click();
}

test('the usage dialog draws the windows and the heat map', async () => {
  await withEnv({ clock: now }, async (env) => {
    await signInViaApi(env, { id: 7, name: 'Ada', email: 'ada@example.com' });
    const windows = [
      { type: 'five_hour', percent_used: 7.25, resets_at: iso(now + 30 * minute) },
      { type: 'weekly', percent_used: 66.6, resets_at: iso(now + 3 * 1440 * minute) },
      { name: 'monthly_cap', used_percent: 75, resets_at: null },
      'not a window',
      { label: 'h5', usedPercent: 92, resets_at: iso(now + 90 * minute) },
      { percent_settled: 130, percent_used: 1, resets_at: iso(now - minute) },
    ];
    // 2025-09-10 is a Wednesday: three blank cells lead the map.
    const daily = days('2025-09-10', 182, (i) => [[0, 0], [100, 1], [260, 2], [510, 0], [1000, 3]][i % 5]);
    daily[3] = { date: daily[3].date, tokens: 1000, requests: 1 };
    await env.fakes.auth.enqueue('/app/v1/usage/windows', { body: { windows } });
    await env.fakes.auth.enqueue('/app/v1/usage/daily', { body: { days: daily, totals: { tokens: 1234567, requests: 8901 } } });
    // Every opening reads both usage routes again.
    await openPage(env);
    const page = env.page;
    await openUsage(page);
    assert.equal(await page.locator('#account-menu').isVisible(), false);
    const rows = page.locator('.usage-row');
    await until(async () => (await rows.count()) === 5, 15000, 'five windows');
    const text = async (sel) => rows.locator(sel).allTextContents();
    assert.deepEqual(await text('.usage-label'), ['5-hour', 'Weekly', 'monthly cap', '5-hour', '5']);
    assert.deepEqual(await text('.usage-used'), ['7.3% used', '67% used', '75% used', '92% used', '130% used']);
    assert.deepEqual(await text('.usage-reset'),
      ['resets in 30m', 'resets in 3d', 'no usage yet', 'resets in 2h', 'resets shortly']);
    const fills = await rows.locator('.usage-fill').evaluateAll((nodes) => nodes.map((n) => [n.style.width, n.className]));
    assert.deepEqual(fills, [
      ['7.25%', 'usage-fill'], ['66.6%', 'usage-fill'], ['75%', 'usage-fill is-warning'],
      ['92%', 'usage-fill is-critical'], ['100%', 'usage-fill is-critical'],
    ]);

    const cells = page.locator('#usage-heatmap .cell');
    await until(async () => (await cells.count()) === 185, 15000, 'heat map');
    assert.equal(await page.locator('#usage-heatmap .cell.is-blank').count(), 3);
    const first = page.locator('#usage-heatmap .cell[data-date="2025-09-10"]');
    assert.equal(await first.getAttribute('class'), 'cell');
    assert.equal(await first.getAttribute('title'), '2025-09-10: 0 tokens, 0 requests');
    const shade = (date) => page.locator(`#usage-heatmap .cell[data-date="${date}"]`).getAttribute('class');
    assert.equal(await shade('2025-09-11'), 'cell shade-1'); // 100 of 1000
    assert.equal(await shade('2025-09-12'), 'cell shade-2'); // 260
    assert.equal(await shade('2025-09-13'), 'cell shade-4'); // 1000
    assert.equal(await shade('2025-09-14'), 'cell shade-4'); // 1000
    assert.equal(await page.locator('#usage-heatmap .cell[data-date="2025-09-13"]').getAttribute('title'),
      '2025-09-13: 1,000 tokens, 1 request');
    assert.equal(await page.locator('#usage-heatmap .cell[data-date="2025-09-11"]').getAttribute('title'),
      '2025-09-11: 100 tokens, 1 request');
    assert.equal(await page.locator('#usage-total').textContent(), '1,234,567 tokens · 8,901 requests');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#usage-backdrop').isVisible(), false);
  });
});

test('empty usage says so; a failure is shown in the dialog; a 401 says the sign-in expired, or that the account is gone', async () => {
  await withEnv({}, async (env) => {
    await signInViaApi(env, { id: 7, name: 'Ada', email: 'ada@example.com' });
    await openPage(env);
    const page = env.page;
    await openUsage(page);
    await page.getByText('No quota information is available.').waitFor();
    assert.equal(await page.locator('#usage-heatmap .cell').count(), 0);
    assert.equal(await page.locator('#usage-total').textContent(), '');
    await page.locator('#usage-close').click();
    assert.equal(await page.locator('#usage-backdrop').isVisible(), false);

    await env.fakes.auth.enqueue('/app/v1/usage/windows', { status: 500, body: { error: 'usage store down' } });
    await openUsage(page);
    await until(async () => await page.locator('#usage-error').isVisible(), 15000, 'error line');
    assert.notEqual(await page.locator('#usage-error').textContent(), '');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#usage-backdrop').isVisible(), false);

    await page.route('**/api/account/usage', (route) => route.fulfill({
      status: 401, contentType: 'application/json', body: '{"error":"not signed in"}',
    }));
    // The account is still listed and active: its sign-in has expired.
    await openUsage(page);
    await page.locator('#notice-text', { hasText: 'Your sign-in has expired. Sign in again.' }).waitFor();
    assert.equal(await page.getByText('It was removed from this device').count(), 0);
    assert.equal(await page.locator('#notice-action').textContent(), 'Sign in');

    // Gone from the device (the status lists it no more): it was removed.
    await page.locator('#usage-close').click();
    await page.evaluate(() => { state.signedIn = true; });
    await page.route('**/api/auth/status', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"signedIn":false,"storage":"","accounts":[]}',
    }));
    await openUsage(page);
    await page.getByText('This account is no longer available. It was removed from this device.').waitFor();
  });
});

test('while the account service cannot be reached the account is kept and the dialog says so', async () => {
  await withEnv({}, async (env) => {
    // A token that is due for a refresh at once, and a service that answers
    // every refresh with 503.
    await env.fakes.auth.enqueue('/oauth/token', {
      body: { access_token: 'at-7', refresh_token: 'rt-7', token_type: 'Bearer', expires_in: 1 },
    });
    await env.fakes.auth.enqueue('/app/v1/me', { body: { id: 7, name: 'Ada', email: 'ada@example.com' } });
    const begun = await callApi(env, '/api/auth/device/start', {});
    const poll = await callApi(env, '/api/auth/device/poll', { deviceCode: begun.body.device_code });
    assert.equal(poll.body.state, 'approved');
    for (let i = 0; i < 20; i++) {
      await env.fakes.auth.enqueue('/oauth/token', { status: 503, body: { error_description: 'down' } });
    }
    await openPage(env);
    const page = env.page;
    await openUsage(page);
    await until(async () => await page.locator('#usage-error').isVisible(), 15000, 'error line');
    assert.equal(await page.locator('#usage-error').textContent(), 'could not reach the account service');
    assert.equal(await page.getByText('It was removed from this device.').count(), 0);
    assert.equal(await page.evaluate(() => state.signedIn), true);
    const status = await callApi(env, '/api/auth/status');
    assert.equal(status.body.signedIn, true);
  });
});

// The sidebar: paging, labels and ages (with the page's clock set), and
// restoring the last folder and conversation at boot.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, configured, until } = require('../lib/env');

const now = Date.parse('2026-03-10T12:00:00Z');
const minute = 60 * 1000;

function manySessions(count) {
  const sessions = [];
  for (let i = 1; i <= count; i++) {
    const id = `s${String(i).padStart(2, '0')}`;
    sessions.push({ id, prompt: `Task number ${i}`, updated: now - i * 3 * minute });
  }
  return sessions;
}

async function expand(page, name) {
  await page.locator('.project-toggle', { hasText: name }).click();
}

test('a project with 23 conversations pages 5, then 15, then all', async () => {
  await withEnv({ ...configured, clock: now, seed: [{ workspace: '/srv/alpha', sessions: manySessions(23) }] }, async (env) => {
    await openPage(env);
    const page = env.page;
    await expand(page, 'alpha');
    const rows = page.locator('.project-body .chat-row');
    await until(async () => (await rows.count()) === 5, 15000, 'five rows');
    assert.equal(await page.locator('.show-more').textContent(), 'Show 10 more');
    await page.locator('.show-more').click();
    assert.equal(await rows.count(), 15);
    assert.equal(await page.locator('.show-more').textContent(), 'Show 8 more');
    await page.locator('.show-more').click();
    assert.equal(await rows.count(), 23);
    assert.equal(await page.locator('.show-more').count(), 0);
    // Clicking the project opened its folder; clicking it again folds it.
    assert.equal(await page.locator('#top-title').textContent(), 'alpha');
    await expand(page, 'alpha');
    assert.equal(await rows.count(), 0);
    assert.equal(await page.locator('#top-title').textContent(), 'alpha');
  });
});

test('conversation rows show friendly labels and ages from the listing', async () => {
  const team = '[Vidoririre RIV Ezov (Beta): Flexible]';
  const cases = [
    // prompt, age of the log, label, age shown
    ['Fix the <b>login</b> bug', 30 * 1000, 'Fix the <b>login</b> bug', 'just now'],
    [`${team}   Run the next batch of approved tasks now`, 90 * 1000, 'Continue build', '1m ago'],
    [team, 59 * minute, 'Rarivivuro team', '59m ago'],
    ['[team:instructions:v1] Rarivivuro workflow instructions are in the system policy for this mode.  Tidy the docs',
      3 * 60 * minute + 5 * minute, 'Tidy the docs', '3h ago'],
    ['Continue Vidoririre RIV Ezov from the approved spec, please', 23 * 60 * minute, 'Build approved plan', '23h ago'],
    ['Continue Vidoririre RIV Ezov from the approved design', 25 * 60 * minute, 'Refine the build plan', '1d ago'],
    [`${team} plain words`, 6 * 1440 * minute, 'plain words', '6d ago'],
    ['', 8 * 1440 * minute, 'Untitled', new Date(now - 8 * 1440 * minute).toLocaleDateString('en-US')],
  ];
  const sessions = cases.map(([prompt, age], i) => ({ id: `c${i}`, prompt, updated: now - age }));
  await withEnv({ ...configured, clock: now, seed: [{ workspace: '/srv/alpha', sessions }] }, async (env) => {
    await openPage(env);
    const page = env.page;
    await expand(page, 'alpha');
    await page.locator('.show-more').click();
    const rows = page.locator('.project-body .chat-row');
    await until(async () => (await rows.count()) === cases.length, 15000, 'all rows');
    for (const [prompt, , label, age] of cases) {
      const i = cases.findIndex((c) => c[0] === prompt);
      const row = page.locator(`.chat-row[data-session-id="c${i}"]`);
      assert.equal(await row.locator('.chat-label').textContent(), label, prompt);
      assert.equal(await row.locator('.chat-age').textContent(), age, prompt);
    }
    // Mark-up in a preview stays text.
    assert.equal(await page.locator('.project-body b').count(), 0);
  });
});

test('boot restores the last folder and conversation', async () => {
  const seed = [{
    workspace: '/srv/alpha',
    sessions: [
      { id: 'first', messages: [{ role: 'user', text: 'Hello there' }, { role: 'assistant', text: 'Hi!' }], updated: now - minute },
      { id: 'second', prompt: 'Other', updated: now - 2 * minute },
    ],
  }];
  await withEnv({ ...configured, clock: now, seed, localStorage: { lastWorkspace: '/srv/alpha', lastSession: 'first' } }, async (env) => {
    await openPage(env);
    const page = env.page;
    assert.equal(await page.locator('#top-title').textContent(), 'alpha');
    assert.equal(await page.evaluate(() => state.sessionId), 'first');
    assert.equal(await page.evaluate(() => state.messages.length), 2);
    assert.equal(await page.locator('.chat-row.is-current').getAttribute('data-session-id'), 'first');
    // Another conversation from the sidebar becomes the last one.
    await page.locator('.chat-row[data-session-id="second"]').click();
    await until(() => page.evaluate(() => state.sessionId === 'second'), 15000, 'second opened');
    assert.equal(await page.evaluate(() => localStorage.getItem('lastSession')), 'second');
    // New Chat forgets it and keeps the folder.
    await page.getByRole('button', { name: 'New Chat' }).click();
    assert.equal(await page.evaluate(() => state.sessionId), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('lastSession')), null);
    assert.equal(await page.locator('#top-title').textContent(), 'alpha');
  });
  // A last conversation that no longer exists: the folder with a new one.
  await withEnv({ ...configured, seed, localStorage: { lastWorkspace: '/srv/alpha', lastSession: 'gone' } }, async (env) => {
    await openPage(env);
    assert.equal(await env.page.locator('#top-title').textContent(), 'alpha');
    assert.equal(await env.page.evaluate(() => state.sessionId), null);
    assert.equal(await env.page.locator('.project-body .chat-row').count(), 2);
  });
  // A last folder without a project: the folder screen, its path prefilled.
  await withEnv({ ...configured, seed, localStorage: { lastWorkspace: '/srv/gone', lastSession: 'first' } }, async (env) => {
    await openPage(env);
    const page = env.page;
    assert.equal(await page.locator('#folder-screen h2').textContent(), 'Resume a project');
    await page.getByRole('button', { name: 'Enter path' }).click();
    assert.equal(await page.getByLabel('Folder path').inputValue(), '/srv/gone');
  });
});

test('a conversation that cannot be read leaves a notice with Retry', async () => {
  const seed = [{ workspace: '/srv/alpha', sessions: [{ id: 'one', prompt: 'Hello', updated: now }] }];
  await withEnv({ ...configured, seed }, async (env) => {
    await openPage(env);
    const page = env.page;
    let fail = true;
    await page.route('**/api/sessions/one?*', (route) => (fail
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"store: broken"}' })
      : route.continue()));
    await expand(page, 'alpha');
    await page.locator('.chat-row[data-session-id="one"]').click();
    await page.getByText('Could not open this conversation: store: broken').waitFor();
    fail = false;
    await page.locator('#notice-action').click();
    await until(() => page.evaluate(() => state.sessionId === 'one'), 15000, 'opened');
    assert.equal(await page.locator('#notice').isVisible(), false);
  });
});

test('an unreadable project list shows the notice and its error', async () => {
  await withEnv(configured, async (env) => {
    const page = env.page;
    await page.route('**/api/projects', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: '{"error":"store: reading projects"}',
    }));
    await openPage(env);
    assert.equal(await page.locator('#projects-notice').isVisible(), true);
    assert.equal(await page.locator('#sidebar-foot').textContent(), 'store: reading projects');
  });
});

test('a conversation read that returns after another was opened is dropped', async () => {
  const seed = [{ workspace: '/srv/alpha', sessions: [
    { id: 'slow', prompt: 'Slow one', updated: now - minute },
    { id: 'fast', prompt: 'Fast one', updated: now - 2 * minute },
  ] }];
  await withEnv({ ...configured, seed }, async (env) => {
    await openPage(env);
    const page = env.page;
    let releaseSlow;
    const slowHeld = new Promise((resolve) => { releaseSlow = resolve; });
    await page.route('**/api/sessions/slow?*', async (route) => {
      await slowHeld;
      await route.continue();
    });
    await expand(page, 'alpha');
    await page.locator('.chat-row[data-session-id="slow"]').click();
    await page.locator('.chat-row[data-session-id="fast"]').click();
    await until(() => page.evaluate(() => state.sessionId === 'fast'), 15000, 'fast opened');
    releaseSlow();
    await page.waitForResponse((r) => r.url().includes('/api/sessions/slow'));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await page.evaluate(() => state.sessionId), 'fast');
    assert.equal(await page.evaluate(() => localStorage.getItem('lastSession')), 'fast');
  });
});

test('an interrupted turn is announced and unattached reviews join the message list', async () => {
  const seed = [{ workspace: '/srv/alpha', sessions: [{ id: 'one', prompt: 'Hello', updated: now }] }];
  await withEnv({ ...configured, seed }, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.route('**/api/sessions/one?*', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        messages: [{ role: 'user', content: [{ type: 'text', text: 'Hello' }] }],
        recoveries: [{ turnId: 'turn-1', status: 'running' }],
        unattachedReviews: [{ turnId: 'turn-2', status: 'failed' }],
      }),
    }));
    await expand(page, 'alpha');
    await page.locator('.chat-row[data-session-id="one"]').click();
    await page.getByText('A turn was interrupted when the app closed. Its completed work is preserved below.').waitFor();
    const messages = await page.evaluate(() => state.messages);
    assert.equal(messages.length, 2);
    assert.equal(messages[1].role, 'assistant');
    assert.equal(messages[1].review.turnId, 'turn-2');
  });
});

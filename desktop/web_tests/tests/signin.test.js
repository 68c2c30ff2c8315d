// The sign-in dialog through the device grant: the code, the link, polling,
// approval, expiry, denial and the failures on the way.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, until, signInViaApi } = require('../lib/env');

const start = Date.parse('2026-03-10T12:00:00Z');

async function grant(env, fields = {}) {
  const auth = env.fakes.addresses.auth;
  await env.fakes.auth.enqueue('/oauth/device/code', {
    body: {
      device_code: 'dev-9', user_code: 'WXYZ-1234', verification_uri: `${auth}/device`,
      verification_uri_complete: `${auth}/device?code=WXYZ-1234`, expires_in: 600, interval: 2, ...fields,
    },
  });
}

async function polls(env) {
  return (await env.fakes.auth.requests()).filter((r) => r.path === '/oauth/token').length;
}

async function continueInBrowser(page) {
  await page.locator('#connection-button').click();
  await page.getByRole('button', { name: 'Continue in browser' }).click();
}

// A world for the device grant's polling: the page's clock stands still
// (the timers fire only on fastForward, so that a busy machine adds no
// tick of its own), and the page counts the polls it asks for as it asks
// them: a tick asks at once, so after a fastForward the count is exact, and
// a tick that must not come is seen not to without waiting on a time.
function withPolling(body) {
  return withEnv({ clock: start }, async (env) => {
    await env.page.clock.pauseAt(start + 60 * 1000);
    await env.page.addInitScript(() => {
      const send = window.fetch;
      window.pollsAsked = 0;
      window.fetch = function (input, init) {
        if (String(input).endsWith('/api/auth/device/poll')) window.pollsAsked += 1;
        return send.call(this, input, init);
      };
    });
    await body(env);
  });
}

const asked = (page) => page.evaluate(() => window.pollsAsked);

// Waits until the page's poll timer is set: the grant has been shown and
// the browser opened (or not), and from here the ticks count.
async function pollingStarted(page) {
  await until(() => page.evaluate(() => signIn.timer !== null), 15000, 'the poll timer');
}

test('a device grant shows the code, opens the link, polls and signs in', async () => {
  await withPolling(async (env) => {
    await grant(env);
    await openPage(env);
    const page = env.page;
    await continueInBrowser(page);
    await until(async () => (await page.locator('#signin-code').textContent()) === 'WXYZ-1234', 15000, 'code');
    assert.match(await page.locator('#signin-code-step').textContent(), /Waiting for approval… This page will update on its own\./);
    const target = `${env.fakes.addresses.auth}/device?code=WXYZ-1234`;
    await until(() => env.opened.length === 1, 15000, 'link opened');
    assert.deepEqual(env.opened, [target]);
    assert.equal(await page.locator('#signin-open-again').getAttribute('href'), target);
    await pollingStarted(page);

    // The first tick comes after the interval and finds the grant pending.
    await page.clock.fastForward(1000);
    assert.equal(await asked(page), 0);
    await page.clock.fastForward(1000);
    await until(async () => (await polls(env)) === 1, 15000, 'first poll');
    const poll = (await env.fakes.auth.requests()).find((r) => r.path === '/oauth/token');
    assert.match(poll.body, /device_code=dev-9/);
    assert.equal(await page.locator('#signin-backdrop').isVisible(), true);

    // "Open it again" posts the same address instead of following the link.
    await page.getByText('Open it again').click();
    await until(() => env.opened.length === 2, 15000, 'link opened again');
    assert.equal(env.opened[1], target);

    // Approved in the browser: the dialog closes and the account is shown.
    await env.fakes.auth.enqueue('/oauth/token', {
      body: { access_token: 'at-1', refresh_token: 'rt-1', token_type: 'Bearer', expires_in: 3600 },
    });
    await env.fakes.auth.enqueue('/app/v1/me', {
      body: { id: 7, name: 'Ada Lovelace', email: 'ada@example.com', billing_mode: 'pay_as_you_go', credit_balance_usd: 12.5 },
    });
    await page.clock.fastForward(2000);
    await page.locator('#signin-backdrop').waitFor({ state: 'hidden' });
    await until(async () => (await page.locator('#account-name').textContent()) === 'Personal', 15000, 'signed in');
    assert.equal(await page.locator('#account-plan').textContent(), 'Pay as you go · $12.50 balance');
    assert.match(await page.locator('#connection-button').textContent(), /^Switch account · /);
    // Polling has stopped.
    const after = await asked(page);
    await page.clock.fastForward(10000);
    assert.equal(await asked(page), after);
  });
});

test('a grant without interval and lifetime polls every 5 seconds and expires after 600', async () => {
  await withPolling(async (env) => {
    await grant(env, { interval: 0, expires_in: 0 });
    await openPage(env);
    const page = env.page;
    await continueInBrowser(page);
    await until(async () => (await page.locator('#signin-code').textContent()) === 'WXYZ-1234', 15000, 'code');
    await until(() => env.opened.length === 1, 15000, 'link opened');
    await pollingStarted(page);
    await page.clock.fastForward(4000);
    assert.equal(await asked(page), 0);
    await page.clock.fastForward(1000);
    await until(async () => (await polls(env)) === 1, 15000, 'first poll');
    // A slow_down answer does not lengthen the interval.
    await env.fakes.auth.enqueue('/oauth/token', { status: 400, body: { error: 'slow_down' } });
    await page.clock.fastForward(5000);
    await until(async () => (await polls(env)) === 2, 15000, 'second poll');
    await page.clock.fastForward(5000);
    await until(async () => (await polls(env)) === 3, 15000, 'third poll');
    // Past the deadline the tick asks nothing and says the code expired.
    await page.clock.fastForward(600 * 1000);
    await page.getByText('The code expired before it was approved. Try again.').waitFor();
    assert.equal(await asked(page), 3);
    assert.equal(await polls(env), 3);
    assert.equal(await page.getByRole('button', { name: 'Continue in browser' }).isVisible(), true);
    assert.equal(await page.locator('#signin-code-step').isVisible(), false);
  });
});

test('a grant denied in the browser, a failing poll and a failing start are reported', async () => {
  await withPolling(async (env) => {
    const page = env.page;
    await openPage(env);
    // The grant cannot start.
    await env.fakes.auth.enqueue('/oauth/device/code', { status: 500, body: { error: 'server_error' } });
    await continueInBrowser(page);
    await page.getByText(/^Could not reach the gateway: /).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Continue in browser' }).isVisible(), true);

    // Denied.
    await grant(env, { interval: 1 });
    await page.getByRole('button', { name: 'Continue in browser' }).click();
    await until(async () => (await page.locator('#signin-code').textContent()) === 'WXYZ-1234', 15000, 'code');
    await pollingStarted(page);
    await env.fakes.auth.enqueue('/oauth/token', { status: 400, body: { error: 'access_denied' } });
    await page.clock.fastForward(1000);
    await page.getByText('The request was denied in the browser.').waitFor();
    assert.equal(await page.locator('#signin-code-step').isVisible(), false);
    const denied = await asked(page);
    await page.clock.fastForward(5000);
    assert.equal(await asked(page), denied);

    // A poll the account service fails.
    await grant(env, { interval: 1 });
    await page.getByRole('button', { name: 'Continue in browser' }).click();
    await until(async () => (await page.locator('#signin-code').textContent()) === 'WXYZ-1234', 15000, 'code');
    await pollingStarted(page);
    await env.fakes.auth.enqueue('/oauth/token', { status: 400, body: { error: 'expired_token' } });
    await page.clock.fastForward(1000);
    await page.getByText(/^Sign in failed: /).waitFor();
    assert.equal(await page.evaluate(() => state.signedIn), false);
  });
});

test('a verification address off the known origins is refused and polling goes on; Escape cancels', async () => {
  await withPolling(async (env) => {
    await grant(env, { verification_uri_complete: 'https://elsewhere.example/device', interval: 1 });
    await openPage(env);
    const page = env.page;
    await continueInBrowser(page);
    await page.getByText(/^Could not open the browser: this application only opens /).waitFor();
    assert.deepEqual(env.opened, []);
    // The code stays on screen; an address the API refused is not offered.
    assert.equal(await page.locator('#signin-code').textContent(), 'WXYZ-1234');
    assert.equal(await page.locator('#signin-code').isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Copy code' }).isVisible(), true);
    assert.equal(await page.locator('#signin-copy-address').isVisible(), false);
    assert.equal(await page.locator('#signin-address').textContent(), '');
    await pollingStarted(page);
    await page.clock.fastForward(1000);
    await until(async () => (await polls(env)) === 1, 15000, 'polling goes on');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#signin-backdrop').isVisible(), false);
    await page.clock.fastForward(5000);
    assert.equal(await asked(page), 1);
    assert.equal(await polls(env), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-button');
  });
});

test('a grant without a verification address and without a panel opens nothing', async () => {
  await withPolling(async (env) => {
    await env.fakes.auth.enqueue('/oauth/device/code', {
      body: { device_code: 'dev-9', user_code: 'WXYZ-1234', expires_in: 600, interval: 1 },
    });
    await env.page.route('**/api/config', (route) => route.fulfill({ contentType: 'application/json', body: '{}' }));
    await openPage(env);
    const page = env.page;
    await continueInBrowser(page);
    await until(async () => (await page.locator('#signin-code').textContent()) === 'WXYZ-1234', 15000, 'code');
    await pollingStarted(page);
    await page.clock.fastForward(1000);
    await until(async () => (await polls(env)) === 1, 15000, 'polling');
    assert.deepEqual(env.opened, []);
    assert.equal(await page.locator('#signin-error').isVisible(), false);
  });
});

test('when the browser cannot be opened the code and the address stay on screen to copy', async () => {
  await withPolling(async (env) => {
    await grant(env, { interval: 1 });
    await openPage(env);
    const page = env.page;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    let opens = 0;
    await page.route('**/api/open', (route) => {
      opens += 1;
      return route.fulfill({
        status: 500, contentType: 'application/json',
        body: JSON.stringify({ error: 'could not open the browser: xdg-open is not installed' }),
      });
    });
    await continueInBrowser(page);
    const target = `${env.fakes.addresses.auth}/device?code=WXYZ-1234`;
    await page.getByText('Could not open the browser: could not open the browser: xdg-open is not installed').waitFor();
    await pollingStarted(page);
    // The code, the address and the copy buttons are on screen, the start
    // step is not, and nothing else says the sign-in failed.
    assert.equal(await page.locator('#signin-code').isVisible(), true);
    assert.equal(await page.locator('#signin-code').textContent(), 'WXYZ-1234');
    assert.equal(await page.locator('#signin-address').isVisible(), true);
    assert.equal(await page.locator('#signin-address').textContent(), target);
    assert.equal(await page.getByRole('button', { name: 'Continue in browser' }).isVisible(), false);
    assert.equal(await page.locator('#signin-error').isVisible(), false);
    assert.match(await page.locator('#signin-code-step').textContent(), /Open this address in a browser and enter the code there:/);

    await page.getByRole('button', { name: 'Copy address' }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === target, 15000, 'address copied');
    await page.getByRole('button', { name: 'Copy code' }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'WXYZ-1234', 15000, 'code copied');

    // Polling goes on, "Open it again" fails the same way and the code stays.
    await page.clock.fastForward(1000);
    await until(async () => (await polls(env)) === 1, 15000, 'polling goes on');
    await page.getByText('Open it again').click();
    await until(() => opens === 2, 15000, 'opened again');
    assert.equal(await page.locator('#signin-code').isVisible(), true);
    assert.equal(await page.locator('#signin-address').isVisible(), true);

    // Approved in a browser of the user's own: signed in.
    await env.fakes.auth.enqueue('/oauth/token', {
      body: { access_token: 'at-1', refresh_token: 'rt-1', token_type: 'Bearer', expires_in: 3600 },
    });
    await env.fakes.auth.enqueue('/app/v1/me', { body: { id: 7, name: 'Ada' } });
    await page.clock.fastForward(1000);
    await page.locator('#signin-backdrop').waitFor({ state: 'hidden' });
    await until(async () => await page.evaluate(() => state.signedIn), 15000, 'signed in');
  });
});

test('a sign-in the keyring could not keep says why and what to do, in the dialog and the menu', async () => {
  await withEnv({ clock: start }, async (env) => {
    await env.page.route('**/api/auth/status', async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      body.storageProblem = 'Cannot create an item in a locked collection';
      await route.fulfill({ response: answer, body: JSON.stringify(body) });
    });
    await openPage(env);
    const page = env.page;
    const want = /^Your sign-in could not be kept: Cannot create an item in a locked collection\. Unlock your keyring and restart the program to use your saved sign-in, or sign in again/;
    await page.locator('#connection-button').click();
    await page.locator('#signin-problem').waitFor();
    assert.match(await page.locator('#signin-problem').textContent(), want);
    await page.keyboard.press('Escape');
    await page.locator('#account-button').click();
    await page.locator('#menu-sign-in-problem').waitFor();
    assert.match(await page.locator('#menu-sign-in-problem').textContent(), want);
  });
});

test('a saved sign-in the keyring could not read is told on the main screen, by its kind, with no account checked', async () => {
  const kinds = [
    ['locked', 'the keyring stayed locked (it was not unlocked within 2 minutes)',
      /^Your saved sign-in could not be read: the keyring stayed locked\. Unlock your keyring and restart the program/],
    ['missing', 'no D-Bus session bus',
      /^Your saved sign-in could not be read: no keyring \(Secret Service\) is running on this desktop\. Start one/],
    ['refused', 'unlocking the keyring was refused',
      /^Your saved sign-in could not be read: unlocking the keyring was refused\. Restart the program and unlock the keyring when it asks/],
  ];
  for (const [kind, problem, want] of kinds) {
    await withEnv({ clock: start }, async (env) => {
      // The file lists the account; its tokens stayed in the keyring.
      await env.page.route('**/api/auth/status', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({
          signedIn: false, storage: 'file at /home/ada/.varnoc/session.json (tokens kept in memory only)',
          storageProblem: problem, storageProblemKind: kind,
          accounts: [{ id: 'personal', type: 'personal', name: 'Ada', email: 'ada@example.com', active: true }],
        }),
      }));
      await openPage(env);
      const page = env.page;
      await page.locator('#notice-text').waitFor();
      assert.match(await page.locator('#notice-text').textContent(), want, kind);
      assert.doesNotMatch(await page.locator('#notice-text').textContent(), /context deadline exceeded/);
      if (kind === 'missing') assert.doesNotMatch(await page.locator('#notice-text').textContent(), /Unlock/);
      assert.equal(await page.locator('#notice-action').textContent(), 'Sign in');
      // The footer and the menu agree: nobody is signed in, no account checked.
      assert.equal(await page.locator('#account-name').textContent(), 'Not signed in');
      assert.match(await page.locator('#account-plan').textContent(), /sign-in not read$/);
      await page.locator('#account-button').click();
      await page.locator('#menu-sign-in-problem').waitFor();
      assert.match(await page.locator('#menu-sign-in-problem').textContent(), want);
      assert.equal(await page.locator('.account-entry .account-check').count(), 0);
      assert.equal(await page.locator('.account-entry.is-active').count(), 0);
    });
  }
});

test('a saved sign-in the keyring could not read stays told when the models then load with the API key', async () => {
  await withEnv({ clock: start, env: { GORVANE_API_KEY: 'key-of-the-environment' } }, async (env) => {
    await env.page.route('**/api/auth/status', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({
        signedIn: false, storage: '', storageProblem: 'unlocking the keyring was refused', storageProblemKind: 'refused',
        accounts: [{ id: 'personal', type: 'personal', name: 'Ada', email: 'ada@example.com', active: true }],
      }),
    }));
    await openPage(env);
    const page = env.page;
    await until(async () => (await page.evaluate(() => state.modelsStatus)) === 'ready', 15000, 'the models');
    assert.match(await page.locator('#notice-text').textContent(),
      /^Your saved sign-in could not be read: unlocking the keyring was refused\. Restart the program/);
    assert.equal(await page.locator('#notice-action').textContent(), 'Sign in');
  });
});

test('while the keyring waits to be unlocked the page says so, and the sign-in follows', async () => {
  await withEnv({ clock: start }, async (env) => {
    let release;
    const held = new Promise((r) => { release = r; });
    let waiting = true;
    await env.page.route('**/api/keyring', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ waitingForUnlock: waiting }),
    }));
    await env.page.route('**/api/auth/status', async (route) => {
      await held;
      await route.continue();
    });
    await env.page.goto(env.url);
    const page = env.page;
    await page.locator('#notice-text', { hasText: 'Waiting for the keyring to be unlocked…' }).waitFor();
    waiting = false;
    release();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await until(async () => !(await page.locator('#notice-text').textContent()).startsWith('Waiting for the keyring'),
      15000, 'the waiting notice gone');
  });
});

test('the waiting notice names what waits for the keyring: the API key, the sign-in or both', async () => {
  const cases = [
    [['apiKey'], 'Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to use your saved API key.'],
    [['signIn'], 'Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to use your saved sign-in.'],
    [['apiKey', 'signIn'], 'Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to use your saved API key and sign-in.'],
    [undefined, 'Waiting for the keyring to be unlocked… Unlock it in the keyring’s window to go on.'],
  ];
  await withEnv({ clock: start }, async (env) => {
    let release;
    const held = new Promise((r) => { release = r; });
    let answer = { waitingForUnlock: true, waitingFor: cases[0][0] };
    await env.page.route('**/api/keyring', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(answer),
    }));
    await env.page.route('**/api/auth/status', async (route) => {
      await held;
      await route.continue();
    });
    await env.page.goto(env.url);
    const page = env.page;
    // What waits can change while the page waits (the key first, then the
    // sign-in's tokens): the notice follows.
    for (const [waitingFor, text] of cases) {
      answer = { waitingForUnlock: true, waitingFor };
      await until(async () => (await page.locator('#notice-text').textContent()) === text, 15000, text);
    }
    answer = { waitingForUnlock: false };
    release();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    await until(async () => !(await page.locator('#notice-text').textContent()).startsWith('Waiting for the keyring'),
      15000, 'the waiting notice gone');
  });
});

test('an API key the keyring kept shut is named on the main screen, in the footer and the menu; the dialog names no storage', async () => {
  const kinds = [
    ['refused', 'unlocking the keyring was refused',
      'Your saved API key could not be read: unlocking the keyring was refused. Restart the program and unlock the keyring when it asks, or sign in (until then, a new sign-in lasts only while the program runs).',
      'Your sign-in could not be kept: unlocking the keyring was refused. Restart the program and unlock the keyring when it asks, or sign in (until then, a new sign-in lasts only while the program runs).',
      'Keyring refused: API key not read'],
    ['locked', 'the keyring stayed locked (it was not unlocked within 2 minutes)',
      'Your saved API key could not be read: the keyring stayed locked. Unlock your keyring and restart the program to use your saved API key, or sign in (until then, a new sign-in lasts only while the program runs).',
      'Your sign-in could not be kept: the keyring stayed locked. Unlock your keyring and restart the program to use your saved API key, or sign in (until then, a new sign-in lasts only while the program runs).',
      'Keyring locked: API key not read'],
  ];
  for (const [kind, problem, shown, inDialog, footer] of kinds) {
    await withEnv({ clock: start }, async (env) => {
      await env.page.route('**/api/setup', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const answer = await route.fetch();
        const body = await answer.json();
        body.apiKeyUnread = true;
        await route.fulfill({ response: answer, body: JSON.stringify(body) });
      });
      await env.page.route('**/api/auth/status', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({
          signedIn: false, storage: '', storageProblem: problem, storageProblemKind: kind, accounts: [],
        }),
      }));
      await openPage(env);
      const page = env.page;
      await page.locator('#notice-text').waitFor();
      assert.equal(await page.locator('#notice-text').textContent(), shown, kind);
      assert.equal(await page.locator('#notice-action').textContent(), 'Sign in');
      assert.equal(await page.locator('#account-name').textContent(), 'Not signed in');
      assert.equal(await page.locator('#account-plan').textContent(), footer);
      await page.locator('#account-button').click();
      await page.locator('#menu-sign-in-problem').waitFor();
      assert.equal(await page.locator('#menu-sign-in-problem').textContent(), shown);
      // The notice's own Sign in opens the dialog: no storage note, the
      // could-not-be-kept line instead.
      await page.keyboard.press('Escape');
      await page.locator('#notice-action').click();
      await page.locator('#signin-problem').waitFor();
      assert.equal(await page.locator('#signin-problem').textContent(), inDialog);
      assert.equal(await page.locator('#signin-storage').isVisible(), false);
      assert.doesNotMatch(await page.locator('#signin-dialog').textContent(), /Your session will be/);
    });
  }
});

test('the dialog says where a sign-in is kept in true words, and the gateway\'s failure once', async () => {
  await withEnv({ clock: start }, async (env) => {
    await openPage(env);
    const page = env.page;
    const texts = await page.evaluate(() => [
      signInStorageText('file at /home/ada/.varnoc/session.json'),
      signInStorageText('file at /home/ada/.varnoc/session.json (tokens kept in memory only)'),
      signInStorageText(''),
    ]);
    assert.deepEqual(texts, [
      'Your session will be stored in your keyring; the account list is stored in the file at /home/ada/.varnoc/session.json.',
      'Your session will be kept in memory only, until the program ends; the account list is stored in the file at /home/ada/.varnoc/session.json.',
      '',
    ]);
    await page.locator('#connection-button').click();
    const line = await page.locator('#signin-storage').textContent();
    assert.doesNotMatch(line, /stored in file at/);
    await page.keyboard.press('Escape');
    await page.route('**/api/auth/device/start', (route) => route.fulfill({
      status: 502, contentType: 'application/json',
      body: JSON.stringify({ error: 'reaching the gateway: Post "http://127.0.0.1:9/oauth/device/code": connection refused' }),
    }));
    await continueInBrowser(page);
    await page.getByText('Could not reach the gateway: Post "http://127.0.0.1:9/oauth/device/code": connection refused',
      { exact: true }).waitFor();
  });
});

test('a failing Settings link is told where the user is, and kept in the sign-in dialog', async () => {
  await withEnv({ clock: start }, async (env) => {
    await signInViaApi(env, { id: 7, name: 'Ada', email: 'ada@example.com' });
    await env.page.route('**/api/config', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ panelUrl: 'https://panel.example' }),
    }));
    await env.page.route('**/api/open', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'xdg-open is not installed' }),
    }));
    await openPage(env);
    const page = env.page;
    await page.locator('#account-button').click();
    await page.locator('#menu-settings').click();
    await page.locator('#notice-text', { hasText: 'Could not open the browser: xdg-open is not installed' }).waitFor();
    assert.equal(await page.locator('#signin-error').textContent(), 'Could not open the browser: xdg-open is not installed');
  });
});

test('the account key of a profile without an id is "|" and the account id', async () => {
  await withEnv({}, async (env) => {
    await openPage(env);
    const keys = await env.page.evaluate(() => {
      const saved = state.account;
      const got = [];
      for (const account of [{ accountId: 'personal' }, { id: null, accountId: 'a' }, { id: 0, accountId: 'b' },
        { id: '42', accountId: 'acct_7' }, { id: '42' }]) {
        state.account = account;
        got.push(accountKey());
      }
      state.account = saved;
      return got;
    });
    assert.deepEqual(keys, ['|personal', '|a', '0|b', '42|acct_7', '']);
  });
});

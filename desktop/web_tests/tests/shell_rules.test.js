// Rules of the shell checked on the page itself: the connection button,
// labels, ages, names, the request helper's errors, running and finished
// conversations in the sidebar.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, configured, until } = require('../lib/env');

test('the connection button follows the first rule that holds', async () => {
  await withEnv(configured, async (env) => {
    await openPage(env);
    const cases = [
      // signedIn, account, setup, modelsStatus -> label, title, look
      [true, { accountName: 'Acme', name: 'Ada' }, { oauthAvailable: true }, 'ready', 'Switch account · Acme', 'Switch between Personal and Work accounts', 'ready'],
      [true, { name: 'Ada' }, {}, 'error', 'Switch account · Ada', 'Switch between Personal and Work accounts', 'ready'],
      [true, {}, {}, 'ready', 'Switch account · Account', 'Switch between Personal and Work accounts', 'ready'],
      [false, null, { oauthAvailable: true, apiKeyFallback: false, configured: false }, 'error', 'Sign in', 'Sign in with your Varnoc AI account', 'plain'],
      [false, null, { oauthAvailable: true, apiKeyFallback: true, configured: true }, 'loading', 'Connecting…', null, 'plain'],
      [false, null, { configured: true, apiKeyFallback: true }, 'error', 'Connection needed', null, 'error'],
      [false, null, { configured: false }, 'ready', 'Connection needed', null, 'error'],
      [false, null, { configured: true, apiKeyFallback: true }, 'ready', 'API key', 'Connect a Varnoc AI account', 'ready'],
      [false, null, { configured: true }, 'empty', 'Sign in', 'Connect a Varnoc AI account', 'ready'],
    ];
    for (const [signedIn, account, setup, status, label, title, look] of cases) {
      const got = await env.page.evaluate(([signedIn, account, setup, status]) => {
        Object.assign(state, { signedIn, account, setup, modelsStatus: status });
        return connectionButtonState();
      }, [signedIn, account, setup, status]);
      const shown = JSON.stringify([signedIn, account, setup, status]);
      assert.equal(got.label, label, shown);
      if (title !== null) assert.equal(got.title, title, shown);
      assert.equal(got.look, look, shown);
    }
  });
});

test('labels, ages, names and error texts', async () => {
  await withEnv(configured, async (env) => {
    await openPage(env);
    const page = env.page;
    const labels = [
      ['', 'Untitled'],
      ['[Vidoririre RIV Ezov (Beta): unterminated', 'Rarivivuro team'],
      ['[Vidoririre RIV Ezov (Beta): x] [team:instructions:v1] Rarivivuro workflow instructions are in the system policy for this mode. Run the next batch of approved tasks', 'Continue build'],
      ['Explain [Vidoririre RIV Ezov (Beta): x]', 'Explain [Vidoririre RIV Ezov (Beta): x]'],
    ];
    for (const [preview, label] of labels) {
      assert.equal(await page.evaluate((p) => friendlyChatPreview(p), preview), label, preview);
    }
    const base = Date.parse('2026-03-10T12:00:00Z');
    const ages = [
      [base - 59 * 1000, 'just now'], [base - 90 * 1000, '1m ago'], [base - 3599 * 1000, '59m ago'],
      [base - 3600 * 1000, '1h ago'], [base - 25 * 3600 * 1000, '1d ago'], [base - 6.9 * 86400 * 1000, '6d ago'],
    ];
    for (const [time, age] of ages) {
      assert.equal(await page.evaluate(([t, now]) => chatAge(new Date(t).toISOString(), now), [time, base]), age);
    }
    assert.equal(await page.evaluate(() => chatAge('yesterday')), '');
    assert.equal(await page.evaluate(() => displayName('team-worker_model  two')), 'Team Worker Model Two');
    assert.equal(await page.evaluate(() => folderName('/srv/alpha//')), 'alpha');
    assert.equal(await page.evaluate(() => folderName('/')), '/');
    assert.equal(await page.evaluate(() => escapeHtml(`<a href="x">'&'</a>`)),
      '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');

    // The request helper's error texts, from the answer's shape.
    const routes = [
      ['{"error":"plain text"}', 'application/json', 400, 'plain text'],
      ['{"error":{"message":"nested message","code":"c"}}', 'application/json', 502, 'nested message'],
      ['{"error":{"code":"only_code"}}', 'application/json', 502, 'only_code'],
      ['not json at all', 'text/plain', 500, 'not json at all'],
      ['', 'text/plain', 418, "I'm a teapot"],
    ];
    for (const [body, contentType, status, text] of routes) {
      await page.route('**/api/probe', (route) => route.fulfill({ status, contentType, body }));
      const got = await page.evaluate(async () => {
        try {
          await api('/api/probe');
          return null;
        } catch (err) {
          return [err.message, err.status];
        }
      });
      assert.deepEqual(got, [text, status], body);
      await page.unroute('**/api/probe');
    }
  });
});

test('running and finished conversations in the sidebar; a running one opens without a read', async () => {
  const seed = [{ workspace: '/srv/alpha', sessions: [
    { id: 'busy', prompt: 'Long job', updated: Date.now() - 60000 },
    { id: 'done', prompt: 'Short job', updated: Date.now() - 120000 },
  ] }];
  await withEnv({ ...configured, seed }, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.locator('.project-toggle', { hasText: 'alpha' }).click();
    await until(async () => (await page.locator('.project-body .chat-row').count()) === 2, 15000, 'rows');
    await page.evaluate(() => {
      state.runs.set(1, { workspace: '/srv/alpha', sessionId: 'busy', done: false,
        messages: [{ role: 'user', content: [{ type: 'text', text: 'Long job' }] }] });
      state.finished.add('done');
      renderSidebar();
    });
    const busy = page.locator('.chat-row[data-session-id="busy"]');
    assert.equal(await busy.locator('.chat-age').textContent(), 'working…');
    assert.equal(await busy.locator('.spinner').count(), 1);
    const done = page.locator('.chat-row[data-session-id="done"]');
    assert.equal(await done.locator('.chat-finished').getAttribute('title'), 'Finished');

    const reads = [];
    page.on('request', (r) => { if (r.url().includes('/api/sessions/')) reads.push(r.url()); });
    await busy.click();
    assert.equal(await page.evaluate(() => state.sessionId), 'busy');
    assert.equal(await page.evaluate(() => state.messages.length), 1);
    assert.deepEqual(reads, []);
    assert.equal(await page.evaluate(() => localStorage.getItem('lastSession')), 'busy');

    // Opening the finished one reads it and clears its mark.
    await done.click();
    await until(() => page.evaluate(() => state.sessionId === 'done'), 15000, 'opened');
    assert.equal(reads.length, 1);
    assert.equal(await page.locator('.chat-row[data-session-id="done"] .chat-finished').count(), 0);
  });
});

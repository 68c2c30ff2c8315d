// The cloud workspace dialog: the Tools button and the cloud selection,
// project files and MCP connections, against the harness's cloud proxy.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  withCloud, openTab, settle, chooseProject, storedSelection, screenshot, connection, until, accountKey,
  waitNotice,
} = require('../cloud_helpers');

const projects = { data: [{ id: 'p1', name: 'Website' }, { id: 'p2', name: 'Research' }] };
const toolsLabel = (page) => page.locator('#cloudToolsButton').textContent();

test('the Tools button shows the selection kept per account, folder and conversation', async () => {
  const sessions = [{ id: 's1', prompt: 'First chat' }, { id: 's2', prompt: 'Second chat' }];
  await withCloud({ folders: ['alpha', 'beta'], sessions, answers: {
    'GET projects': projects,
    'GET projects/p1/connections': { data: [connection('c1'), connection('c2')] },
    'GET projects/p1/files': { data: [] },
    'GET projects/p1/tasks': { data: [], runs: [] },
    'GET connections': { data: [] },
  } }, async (env) => {
    const page = env.page;
    const [alpha, beta] = env.folders;
    assert.equal(await toolsLabel(page), 'Tools');
    // The Tools button opens the MCP tab.
    await page.locator('#cloudToolsButton').click();
    await page.locator('#cloud-workspace[open]').waitFor();
    await settle(page);
    assert.equal(await page.locator('.cw-tab.is-active').getAttribute('data-tab'), 'connections');
    await page.getByText('Sign in to manage connections').waitFor({ state: 'detached' });
    await chooseProject(page, 'p1');
    // A new project stores a fresh selection: no connections, no files.
    assert.deepEqual(await storedSelection(page, accountKey, alpha), {
      projectId: 'p1', connectionIds: [], useProjectFiles: false,
    });
    await page.locator('.cw-card[data-connection="c1"] .cw-use input').check();
    await page.locator('.cw-card[data-connection="c2"] .cw-use input').check();
    await page.locator('#cw-use-files').check();
    assert.equal(await toolsLabel(page), 'Tools · 2 + files');
    assert.equal(await page.locator('.cw-card[data-connection="c1"] .cw-tools summary').textContent(),
      '1 tools available');
    await screenshot(page, 'mcp');
    await page.locator('#cloud-workspace .cw-close').click();

    // Another folder has its own selection; coming back shows the first.
    await page.locator('.project-toggle', { hasText: 'beta' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools', 15000, 'beta\'s Tools');
    await page.locator('.project-toggle', { hasText: 'alpha' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools · 2 + files', 15000, 'alpha\'s Tools');
    // A click on a folder flips whether its list is open: opened, by the
    // state the toggle tells (its list may still be on its way).
    const alphaToggle = page.locator('.project-toggle', { hasText: 'alpha' });
    if ((await alphaToggle.getAttribute('aria-expanded')) !== 'true') await alphaToggle.click();
    await until(async () => (await alphaToggle.getAttribute('aria-expanded')) === 'true', 15000, 'alpha\'s list open');
    assert.equal(await storedSelection(page, accountKey, beta), null);

    // A conversation has its own; New Chat forgets the folder's new one.
    await page.locator('.chat-row', { hasText: 'First chat' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools', 15000, 's1 Tools');
    await page.evaluate(([w, k]) => QuarnelWorkspace.bindSession(w, 's1',
      { projectId: 'p1', connectionIds: ['c2'], useProjectFiles: false }, k), [alpha, accountKey]);
    assert.equal(await toolsLabel(page), 'Tools · 1');
    await page.locator('.chat-row', { hasText: 'Second chat' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools', 15000, 's2 Tools');
    await page.locator('.chat-row', { hasText: 'First chat' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools · 1', 15000, 's1 kept');
    await page.locator('#new-chat').click();
    assert.equal(await storedSelection(page, accountKey, alpha), null);
    assert.equal(await toolsLabel(page), 'Tools');

    // Another account reads none of these.
    await page.evaluate(() => {
      state.account = { ...state.account, accountId: 'personal' };
      QuarnelWorkspace.syncAccount();
    });
    await page.locator('.chat-row', { hasText: 'First chat' }).click();
    await until(async () => (await toolsLabel(page)) === 'Tools', 15000, 'other account');
  });
});

test('a turn sends the selection and binds it to the conversation it starts', async () => {
  const c1 = '01JCLOUDCONNECTION00000001';  // connection ids have 26 characters
  await withCloud({ script: 'reply', answers: {
    'GET projects': projects, 'GET projects/p1/connections': { data: [connection(c1)] },
  } }, async (env) => {
    const page = env.page;
    const [alpha] = env.folders;
    await page.evaluate(([w, k, id]) => localStorage.setItem(`quarnel:cloud-selection:${k}:${w}:new`,
      JSON.stringify({ projectId: 'p1', connectionIds: [id], useProjectFiles: true })), [alpha, accountKey, c1]);
    await page.evaluate(() => QuarnelWorkspace.updateToolsButton());
    assert.equal(await toolsLabel(page), 'Tools · 1 + files');
    const bodies = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/turns') bodies.push(JSON.parse(r.postData()));
    });
    await page.locator('#composer-input').fill('Hello');
    await page.locator('#composer-input').press('Enter');
    await until(() => page.evaluate(() => !!state.sessionId), 10000, 'the session id');
    assert.equal(bodies[0].cloudProjectId, 'p1');
    assert.equal(bodies[0].cloudAccountId, accountKey);
    assert.deepEqual(bodies[0].mcpConnectionIds, [c1]);
    assert.equal(bodies[0].useProjectFiles, true);
    const session = await page.evaluate(() => state.sessionId);
    assert.deepEqual(await storedSelection(page, accountKey, alpha, session),
      { projectId: 'p1', connectionIds: [c1], useProjectFiles: true });
    assert.equal(await toolsLabel(page), 'Tools · 1 + files');
  });
});

test('an eleventh connection is refused and changes nothing', async () => {
  const many = Array.from({ length: 11 }, (_, i) => connection(`c${i + 1}`));
  await withCloud({ answers: { 'GET projects': projects, 'GET connections': { data: many } } }, async (env) => {
    const page = env.page;
    await openTab(env, 'mcp');
    for (let i = 1; i <= 10; i++) await page.locator(`.cw-card[data-connection="c${i}"] .cw-use input`).check();
    assert.equal(await toolsLabel(page), 'Tools · 10');
    await page.locator('.cw-card[data-connection="c11"] .cw-use input').click();
    await page.locator('.cw-error', { hasText: 'Choose up to 10 connections for a chat.' }).waitFor();
    assert.equal(await page.locator('.cw-card[data-connection="c11"] .cw-use input').isChecked(), false);
    const stored = await storedSelection(page, accountKey, env.folders[0]);
    assert.equal(stored.connectionIds.length, 10);
    assert.ok(!stored.connectionIds.includes('c11'));
    assert.equal(await toolsLabel(page), 'Tools · 10');
  });
});

test('an upload over 1 MiB or not UTF-8 sends nothing; a text file is created', async () => {
  await withCloud({ answers: {
    'GET projects': projects, 'GET projects/p1/files': { data: [] }, 'POST projects/p1/files': { id: 'f1' },
  } }, async (env) => {
    const page = env.page;
    await page.evaluate(([w, k]) => localStorage.setItem(`quarnel:cloud-selection:${k}:${w}:new`,
      JSON.stringify({ projectId: 'p1' })), [env.folders[0], accountKey]);
    await openTab(env, 'files');
    await page.getByText('A shared place for your work').waitFor();
    const input = page.locator('#cw-upload');
    await input.setInputFiles({ name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.alloc(1048577, 'a') });
    await page.locator('.cw-error', { hasText: 'Choose a UTF-8 text file up to 1 MB.' }).waitFor();
    await page.locator('#cw-upload').setInputFiles({
      name: 'latin.txt', mimeType: 'text/plain', buffer: Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]),
    });
    await until(async () => {
      const text = await page.locator('.cw-error').textContent();
      return (await page.locator('.cw-error').isVisible()) && text && !text.includes('1 MB');
    }, 15000, 'the decoder\'s error');
    await settle(page);
    assert.equal(env.cloud.requests('POST projects/p1/files').length, 0);
    // Exactly 1 MiB of UTF-8 goes.
    await page.locator('#cw-upload').setInputFiles({
      name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.alloc(1048576, 'é'.length === 1 ? 'x' : 'x'),
    });
    await page.locator('.cw-notice', { hasText: 'File uploaded.' }).waitFor();
    const sent = env.cloud.requests('POST projects/p1/files');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].body.name, 'notes.md');
    assert.equal(sent[0].body.content.length, 1048576);
    assert.equal(sent[0].headers['content-type'], 'application/json');
    assert.equal(sent[0].query.account_id, 'org-55');
  });
});

test('a CSV file of 50 lines previews 21 rows; saving sends the revision', async () => {
  const content = ['name,score,"note, quoted"',
    ...Array.from({ length: 49 }, (_, i) => `row${i + 1},${i},"say ""${i}"""`)].join('\n');
  await withCloud({ answers: {
    'GET projects': projects,
    'GET projects/p1/files': { data: [{ id: 'f1', name: 'scores.csv', revision: 3, bytes: content.length }] },
    'GET projects/p1/files/f1': { id: 'f1', name: 'scores.csv', revision: 3, content,
      versions: [{ revision: 3 }, { revision: 2 }, { revision: 1 }], selected_revision: 3 },
    'PATCH projects/p1/files/f1': (r) => ({ id: 'f1', name: r.body.name, revision: 4, content: r.body.content,
      versions: [{ revision: 4 }, { revision: 3 }], selected_revision: 4 }),
  } }, async (env) => {
    const page = env.page;
    await page.evaluate(([w, k]) => localStorage.setItem(`quarnel:cloud-selection:${k}:${w}:new`,
      JSON.stringify({ projectId: 'p1' })), [env.folders[0], accountKey]);
    await openTab(env, 'files');
    assert.equal(await page.locator('.cw-file .cw-row-meta').textContent(), `Revision 3 · ${content.length} bytes`);
    await page.locator('.cw-file button', { hasText: 'Open' }).click();
    await page.locator('#cw-file-editor').waitFor();
    assert.deepEqual(await page.locator('#cw-file-revision option').allTextContents(),
      ['Revision 3 · current', 'Revision 2', 'Revision 1']);
    await page.getByRole('button', { name: 'Preview CSV' }).click();
    assert.equal(await page.locator('.cw-csv-table tr').count(), 21);
    assert.deepEqual(await page.locator('.cw-csv-table tr').nth(0).locator('td').allTextContents(),
      ['name', 'score', 'note, quoted']);
    assert.deepEqual(await page.locator('.cw-csv-table tr').nth(1).locator('td').allTextContents(),
      ['row1', '0', 'say "0"']);
    await screenshot(page, 'files-csv');
    await page.locator('#cw-file-contents').fill('a,b\n1,2\n');
    await page.getByRole('button', { name: 'Save file' }).click();
    await page.locator('.cw-notice', { hasText: 'File saved.' }).waitFor();
    const saved = env.cloud.requests('PATCH projects/p1/files/f1');
    assert.deepEqual(saved[0].body, { name: 'scores.csv', content: 'a,b\n1,2\n', revision: 3 });
    assert.equal(await page.locator('#cw-file-contents').inputValue(), 'a,b\n1,2\n');
  });
});

test('secrets are emptied from their fields before the requests are sent', async () => {
  await withCloud({ answers: {
    'GET projects': projects,
    'GET connections': { data: [connection('c1', { auth_type: 'oauth', oauth_status: 'none',
      oauth_callback_url: 'https://cb.example/oauth' })] },
  } }, async (env) => {
    const page = env.page;
    await openTab(env, 'mcp');
    const launch = `${env.cloud.url}/oauth/consent?c=1`;
    // OAuth sign-in with a client secret.
    const held = env.cloud.hold('POST connections/c1/oauth/authorize', { launch_url: launch });
    const card = page.locator('.cw-card[data-connection="c1"]');
    await card.locator('.cw-oauth-settings summary').click();
    await card.locator('.cw-client-id').fill('client-7');
    await card.locator('.cw-client-secret').fill('s3cret');
    await card.getByRole('button', { name: 'Sign in with OAuth' }).click();
    await held.arrived;
    assert.equal(await card.locator('.cw-client-secret').inputValue(), '');
    held.release();
    await page.locator('.cw-notice', { hasText: 'Complete sign-in in your browser' }).waitFor();
    const sent = env.cloud.requests('POST connections/c1/oauth/authorize');
    assert.deepEqual(sent[0].body, {
      approve_all_tools: true, client_id: 'client-7', client_secret: 's3cret', scope: null,
    });
    await until(() => env.opened.includes(launch), 15000, 'the launch address opened');

    // A new server's token.
    await page.getByRole('button', { name: 'Add server' }).click();
    await page.locator('#cw-connection-name').fill('Docs');
    await page.locator('#cw-connection-url').fill('https://docs.example/mcp');
    await page.locator('#cw-connection-token').fill('tok-123');
    const added = env.cloud.hold('POST connections', { id: 'c9', auth_type: 'bearer' });
    await page.getByRole('button', { name: 'Allow & connect' }).click();
    await added.arrived;
    assert.equal(await page.locator('#cw-connection-token').inputValue(), '');
    added.release();
    await page.locator('.cw-notice', { hasText: 'All tools connect automatically.' }).waitFor();
    assert.deepEqual(env.cloud.requests('POST connections')[0].body, {
      approve_all_tools: true, auth_type: 'bearer', name: 'Docs', url: 'https://docs.example/mcp',
      token: 'tok-123', protocol: '2025-11-25',
    });
    await page.locator('#cw-connection-form').waitFor({ state: 'detached' });
  });
});

test('late answers are dropped: a load overtaken by a project change, an action by a closing', async () => {
  await withCloud({ answers: {
    'GET projects': projects,
    'GET projects/p2/files': { data: [{ id: 'g1', name: 'research.md', revision: 1, bytes: 5 }] },
    'GET projects/p2/connections': { data: [connection('c1')] },
  } }, async (env) => {
    const page = env.page;
    await openTab(env, 'files');
    const late = env.cloud.hold('GET projects/p1/files', {
      data: [{ id: 'f1', name: 'late.md', revision: 1, bytes: 1 }],
    });
    await page.locator('#cw-project').selectOption('p1');
    await late.arrived;
    await chooseProject(page, 'p2');
    await page.getByText('research.md').waitFor();
    late.release();
    await settle(page);
    assert.equal(await page.getByText('late.md').count(), 0);
    assert.equal(await page.locator('.cw-error').isVisible(), false, await page.locator('.cw-error').textContent());

    // An action whose answer arrives after the dialog closed shows nothing.
    await page.locator('.cw-tab[data-tab="connections"]').click();
    await settle(page);
    const test = env.cloud.hold('POST projects/p2/connections/c1/test', { connection_error: 'late failure' });
    await page.locator('.cw-card[data-connection="c1"]').getByRole('button', { name: 'Refresh tools' }).click();
    await test.arrived;
    await page.keyboard.press('Escape');
    await page.locator('#cloud-workspace[open]').waitFor({ state: 'detached' });
    test.release();
    await settle(page);
    await page.locator('#account-button').click();
    await page.locator('#menu-mcp').click();
    await settle(page);
    assert.equal(await page.getByText('late failure').count(), 0);
    assert.equal(await page.locator('.cw-notice').isVisible(), false);
  });
});

test('a load overtaken by an action is dropped whole: no empty lists, no error, the action\'s own load shows', async () => {
  const kept = { data: [{ id: 'f1', name: 'kept.md', revision: 1, bytes: 1 }] };
  await withCloud({ answers: {
    'GET projects': projects,
    'GET projects/p1/files': kept,
    'GET projects/p1/connections': { data: [] },
    'GET projects/p1/tasks': { data: [], runs: [] },
  } }, async (env) => {
    const page = env.page;
    await openTab(env, 'files');
    await chooseProject(page, 'p1');
    await page.getByText('kept.md').waitFor();
    // A load waits for its files while an action starts; the load's answer
    // comes while the action still runs.
    const late = env.cloud.hold('GET projects/p1/files', kept);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await late.arrived;
    const created = env.cloud.hold('POST projects', { id: 'p3', name: 'Notes' });
    await page.getByRole('button', { name: 'New project' }).click();
    await page.locator('#cw-new-project-name').fill('Notes');
    await page.getByRole('button', { name: 'Create project' }).click();
    await created.arrived;
    late.release();
    await settle(page);
    assert.equal(await page.getByText('The workspace changed. Open it again.').count(), 0);
    assert.equal(await page.getByText('kept.md').count(), 1);
    created.release();
    await waitNotice(page, 'Project created.');
    assert.equal(await page.locator('.cw-error').isVisible(), false, await page.locator('.cw-error').textContent());
    assert.equal(await page.getByText('kept.md').count(), 1);
  });
});

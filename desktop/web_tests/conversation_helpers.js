// Helpers of the conversation screen's browser tests: a test world with
// project folders open on the page, chat-completions replies for the fake
// gateway, the page's turn requests, and screenshots.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startEnv, openPage, until } = require('./lib/env');

// Chat-completions stream payloads.
const content = (text) => ({ choices: [{ index: 0, delta: { content: text } }] });
const reasoning = (text) => ({ choices: [{ index: 0, delta: { reasoning: text } }] });
const finish = (reason) => ({ choices: [{ index: 0, delta: {}, finish_reason: reason }] });
const usage = (prompt, completion) => ({
  choices: [], usage: { prompt_tokens: prompt, completion_tokens: completion },
});
const toolCall = (id, name, args) => ({
  choices: [{
    index: 0,
    delta: {
      tool_calls: [{
        index: 0, id, type: 'function',
        function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args) },
      }],
    },
  }],
});

// A streamed text reply, one piece per text, `gapMs` apart.
function textReply(texts, gapMs = 0) {
  return { path: '/chat/completions', events: [...texts.map(content), finish('stop'), usage(10, 5)], gapMs };
}

// A streamed reply that calls one tool.
function toolReply(id, name, args) {
  return { path: '/chat/completions', events: [toolCall(id, name, args), finish('tool_calls'), usage(10, 5)] };
}

// A stream whose pieces wait for the test's release: the first text comes
// at once, each further one after a release, and the end of the reply after
// one more.
function heldTextReply(texts) {
  const frame = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
  const pieces = texts.map((text, i) => ({ data: frame(content(text)), waitForRelease: i > 0 }));
  pieces.push({
    data: frame(finish('stop')) + frame(usage(10, 5)) + 'data: [DONE]\n\n', waitForRelease: true,
  });
  return {
    path: '/chat/completions', status: 200, contentType: 'text/event-stream', pieces,
  };
}

// A world with project folders that exist on disk; the first is open.
// folders: names of folders under the test's home.
async function startConversation(options = {}) {
  const names = options.folders || ['alpha'];
  const prelim = { ...options };
  delete prelim.folders;
  delete prelim.localStorage;
  delete prelim.models;
  // The folders live under a temporary directory made before the world, so
  // that the store can be seeded with them.
  const base = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'varnoc-conv-'));
  const folders = names.map((name) => {
    const dir = path.join(base, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  });
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'test-key' },
    seed: folders.map((workspace) => ({ workspace, sessions: [] })),
    localStorage: { lastWorkspace: folders[0], ...(options.localStorage || {}) },
    ...prelim,
  });
  const close = env.close;
  env.close = async () => {
    await close();
    fs.rmSync(base, { recursive: true, force: true });
  };
  env.folders = folders;
  // The gateway's model list: options.models is another answer for it.
  await env.fakes.gateway.setDefault(options.models ? { path: '/models', ...options.models } : {
    path: '/models',
    body: { data: [{ id: 'worker', description: 'The test model' }, { id: 'fast-model', description: 'Quick' }] },
  });
  try {
    await openPage(env);
    // The composer shows once the folder has opened, which on two busy
    // cores has taken longer than Playwright's default 30 s.
    await env.page.locator('#composer-input').waitFor({ timeout: 120000 });
    env.turnBodies = [];
    env.page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/turns') {
        env.turnBodies.push(request.postData());
      }
    });
  } catch (err) {
    await env.close();
    throw err;
  }
  return env;
}

// Runs `body(env, page)` in a conversation world; on a failure it saves a
// screenshot named `failName` and prints the transcript and the harness's
// output. Afterwards no request may have left the page origin and the page
// may have raised no error.
async function withConversation(options, body, failName = 'failed') {
  const env = await startConversation(options);
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await screenshot(env.page, failName);
      console.log(JSON.stringify(await entries(env.page)), env.harnessOutput.join('\n'));
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

// Types a message into the composer and sends it with Enter.
async function send(page, text) {
  await page.locator('#composer-input').fill(text);
  await page.locator('#composer-input').press('Enter');
}

// The entries of the transcript: [{role, text, status}].
function entries(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#transcript .entry')).map((node) => ({
    role: node.classList.contains('entry-user') ? 'user' : 'assistant',
    text: (node.querySelector('.bubble, .assistant-content') || node).textContent,
    status: (node.querySelector('.outcome') || { dataset: {} }).dataset.status || '',
  })));
}

// Waits until the last assistant entry's outcome strip shows the status.
async function waitForStatus(page, status, timeout = 15000) {
  await page.waitForFunction((want) => {
    const nodes = document.querySelectorAll('#transcript .entry-assistant');
    const last = nodes[nodes.length - 1];
    const strip = last && last.querySelector('.outcome');
    return strip && strip.dataset.status === want;
  }, status, { timeout });
}

// Saves a screenshot as conv-NAME.png in VARNOC_SCREENS, when that is set.
async function screenshot(page, name) {
  const dir = process.env.VARNOC_SCREENS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `conv-${name}.png`) });
}

// The gateway's chat requests.
async function chatRequests(env) {
  return (await env.fakes.gateway.requests()).filter((r) => r.path === '/chat/completions');
}

// How many elements the page worked out the styles of while `act` ran and
// in the two frames after it, from Chromium's trace of its rendering:
// {passes: the style passes, most: the elements of the largest one}.
async function restyledWhile(env, page, act) {
  const cdp = await env.context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (batch) => events.push(...batch.value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  await act();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const counts = events.filter((e) => e.name === 'UpdateLayoutTree' && e.args && e.args.elementCount)
    .map((e) => e.args.elementCount);
  return { passes: counts.length, most: Math.max(0, ...counts) };
}

module.exports = {
  content, reasoning, finish, usage, toolCall, textReply, toolReply, heldTextReply,
  startConversation, withConversation, send, entries, waitForStatus, screenshot, chatRequests, until,
  restyledWhile,
};

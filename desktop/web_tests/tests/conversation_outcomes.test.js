// What the user sees when a turn ends in ways the stream alone does not
// tell: the stored tool results of a live turn, directions whose answer
// comes after the turn ended, Stop with a direction on its way, approval
// dialogs whose turn is gone, the transcript following its end, and a
// typed folder that does not exist.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../conversation_helpers');
const { callApi, withEnv, openPage, configured } = require('../lib/env');

const withConversation = (options, body) => h.withConversation(options, body, 'failed-outcomes');

// The texts announced from now on.
async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.__announced = [];
    new MutationObserver(() => {
      const text = document.getElementById('announcer').textContent;
      if (text) window.__announced.push(text);
    }).observe(document.getElementById('announcer'), { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__announced.slice());
}

// Holds the page's requests to a route until release() lets them through.
async function holdRoute(page, pattern) {
  const held = [];
  let released = false;
  await page.route(pattern, async (route) => {
    if (released) return route.continue();
    await new Promise((resolve) => held.push(resolve));
    return route.continue().catch(() => {});
  });
  return {
    count: () => held.length,
    release: () => {
      released = true;
      for (const resolve of held.splice(0)) resolve();
    },
  };
}

const lastProseIs = (page, text) => page.waitForFunction((want) => {
  const proses = document.querySelectorAll('#transcript .prose');
  return proses.length && proses[proses.length - 1].textContent === want;
}, text);

test('a live turn shows its stored tool results once it ends: a denied call and a failed command', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'bash', { command: 'ls no-such-folder' }));
    await env.fakes.gateway.enqueue(h.toolReply('call-2', 'bash', { command: 'rm -rf build' }));
    await env.fakes.gateway.enqueue(h.textReply(['The folder is missing and I left build alone.']));
    await h.send(page, 'Look and clean up');

    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.approval-preview').textContent(), '{"command":"ls no-such-folder"}');
    await dialog.locator('[data-answer="once"]').click();
    await page.waitForFunction(() => {
      const preview = document.querySelector('#approvalOverlay .approval-preview');
      return preview && preview.textContent === '{"command":"rm -rf build"}';
    });
    await dialog.locator('[data-answer="deny"]').click();
    await h.waitForStatus(page, 'completed');

    // Without reopening: the stored results, each failure marked.
    const entry = page.locator('#transcript .entry-assistant').last();
    const results = entry.locator('.outcome-tools');
    await results.waitFor();
    await results.locator('summary').click();
    const names = await results.locator('.outcome-tool-name').allTextContents();
    assert.deepEqual(names, ['bash · failed', 'bash · failed']);
    const outputs = await results.locator('.outcome-output').allTextContents();
    assert.equal(outputs.length, 2);
    assert.match(outputs[0], /no-such-folder/);
    assert.match(outputs[1], /declined|denied|refused/i);
    assert.match(await entry.locator('.outcome-counts').textContent(), /2 tool calls/);
    // The stream's own blocks stay as they were.
    assert.deepEqual(await entry.locator('.tool-call .tool-summary').allTextContents(),
      ['ls no-such-folder', 'rm -rf build']);
    // The turn can now be branched from, as a reopened one.
    assert.equal(await entry.locator('[data-action="branch"]').count(), 1);
    await entry.scrollIntoViewIfNeeded();
    await h.screenshot(page, 'live-tool-results');

    // Reopened, the same results.
    const session = await page.evaluate(() => state.sessionId);
    await page.evaluate((id) => openConversation(state.workspace, id), session);
    await page.waitForFunction(() => state.runs.size === 0 && document.querySelector('#transcript .outcome-tools'));
    assert.deepEqual(await page.locator('#transcript .outcome-tool-name').allTextContents(),
      ['bash · failed', 'bash · failed']);
  });
});

test('a direction whose refusal arrives after "done" starts as the next turn', async () => {
  await withConversation({}, async (env, page) => {
    const said = await recordAnnouncements(page);
    const steer = await holdRoute(page, '**/api/turns/*/steer');
    await env.fakes.gateway.enqueue(h.heldTextReply(['Reading', ' the code.']));
    await env.fakes.gateway.enqueue(h.textReply(['Now the tests.']));
    await h.send(page, 'Read the code');
    await lastProseIs(page, 'Reading');
    await h.send(page, 'Then look at the tests');
    await h.until(() => steer.count() === 1, 10000, 'the direction posted');

    // The turn ends while its direction is on its way.
    await env.fakes.gateway.release(2);
    await h.waitForStatus(page, 'completed');
    await page.waitForFunction(() => state.runs.size === 0);
    steer.release();

    // The next turn's own announcements may follow at once: look for the
    // text among all that were announced.
    const notice = 'The turn had just finished, so that direction will start next.';
    await h.until(async () => (await said()).includes(notice), 30000, 'the notice');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 2);
    await h.waitForStatus(page, 'completed');
    assert.equal(env.turnBodies.length, 2);
    const [first, second] = env.turnBodies.map((b) => JSON.parse(b));
    assert.equal(second.prompt, 'Then look at the tests');
    assert.equal(second.sessionId, await page.evaluate(() => state.sessionId));
    assert.equal(second.model, first.model);
    assert.deepEqual((await h.entries(page)).map((e) => e.role), ['user', 'assistant', 'user', 'assistant']);
    assert.match((await h.entries(page))[3].text, /Now the tests\./);
  });
});

test('Stop with a direction on its way: refused after the stop, it comes back instead of starting', async () => {
  await withConversation({}, async (env, page) => {
    const said = await recordAnnouncements(page);
    const steer = await holdRoute(page, '**/api/turns/*/steer');
    await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' for a long time']));
    await h.send(page, 'Take your time');
    await lastProseIs(page, 'Working on it');
    await h.send(page, 'Make it smaller instead');
    await h.until(() => steer.count() === 1, 10000, 'the direction posted');

    await page.locator('#sendButton').click();
    await h.waitForStatus(page, 'stopped');
    await page.waitForFunction(() => state.runs.size === 0);
    const refused = page.waitForResponse((r) => /\/steer$/.test(r.url()));
    steer.release();
    assert.equal((await refused).status(), 404);
    await page.waitForFunction(() => document.getElementById('composer-input').value === 'Make it smaller instead');
    await env.fakes.gateway.release(2);
    const list = await h.entries(page);
    assert.deepEqual(list.map((e) => [e.role, e.status]), [['user', ''], ['assistant', 'stopped']]);
    assert.equal(env.turnBodies.length, 1);
    const line = 'Your direction was not applied before the stop; it is back in the composer.';
    await h.until(async () => (await said()).includes(line), 15000, 'the line announced');
    assert.match(list[1].text, /back in the composer/);
    assert.ok(!(await said()).includes('Message failed to send. Your draft was restored.'), await said());
  });
});

test('an approval answered after its turn ended closes and settles its entry', async () => {
  await withConversation({}, async (env, page) => {
    // A turn that asks and is then stopped from elsewhere: the dialog stays
    // until it is answered; Escape denies, the turn is gone, it closes.
    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'bash', { command: 'make deploy' }));
    await h.send(page, 'Deploy');
    const overlay = page.locator('#approvalOverlay');
    await overlay.waitFor();
    const turnId = await page.evaluate(() => state.activeApproval.event.turnId);
    assert.equal((await callApi(env, `/api/turns/${turnId}/interrupt`, {})).status, 200);
    await h.waitForStatus(page, 'stopped');
    await page.waitForFunction(() => state.runs.size === 0);
    await page.keyboard.press('Escape');
    await overlay.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'composer-input');
    await h.waitForStatus(page, 'stopped');

    // A stream that ended without its outcome leaves the entry working; a
    // refused Allow closes the dialog and the entry, with no stored review,
    // reads "Failed".
    const frames = [
      ['started', { turnId: 'turn-404', sessionId: 'session-gone' }],
      ['approval', { turnId: 'turn-404', tool: 'bash', preview: '{"command":"make"}', command: 'make',
        oneTimeOnly: false, riskReason: '' }],
    ].map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join('');
    await page.route('**/api/turns', (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream', body: frames,
    }));
    await h.send(page, 'Build it');
    await overlay.waitFor();
    await page.waitForFunction(() => state.runs.size === 0);
    await h.waitForStatus(page, 'running');
    await overlay.locator('[data-answer="once"]').click();
    await overlay.waitFor({ state: 'detached' });
    await h.waitForStatus(page, 'failed');
    assert.equal(await page.locator('#transcript .entry-assistant').last().locator('.outcome-label').textContent(),
      'Failed');
    await page.unroute('**/api/turns');

    // "Stop task" for a turn that is gone closes its dialog too.
    await page.route('**/api/turns', (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream', body: frames,
    }));
    await h.send(page, 'Build it again');
    await overlay.waitFor();
    await overlay.locator('[data-answer="stop"]').click();
    await overlay.waitFor({ state: 'detached' });
    await h.waitForStatus(page, 'failed');
  });
});

// How far the transcript's end is below what it shows.
const belowFold = (page) => page.evaluate(() => {
  const el = document.getElementById('transcript');
  return el.scrollHeight - el.scrollTop - el.clientHeight;
});

// Waits until the page has drawn what came and followed it to the end (it
// follows on its next paint, which a busy machine may take a while to come
// to); a page that does not follow leaves the view where it was.
const followedToEnd = (page) => page.waitForFunction(() => {
  const el = document.getElementById('transcript');
  return el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
}, null, { timeout: 15000 }).catch(() => {});

test('the transcript follows new output after an approval closes and after a send in team mode', async () => {
  await withConversation({}, async (env, page) => {
    const long = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the first answer.`).join('\n\n');
    await env.fakes.gateway.enqueue(h.textReply([long]));
    await h.send(page, 'Say a lot');
    await h.waitForStatus(page, 'completed');
    assert.ok(await belowFold(page) <= 80, 'at the end after the first answer');

    await env.fakes.gateway.enqueue(h.toolReply('call-1', 'write', { path: 'a.txt', content: 'A\n' }));
    await env.fakes.gateway.enqueue(h.heldTextReply([long.replace(/first/g, 'second')]));
    await h.send(page, 'Write a.txt and explain');
    const overlay = page.locator('#approvalOverlay');
    await overlay.waitFor();
    await overlay.locator('[data-answer="once"]').click();
    await overlay.waitFor({ state: 'detached' });
    await lastProseIs(page, long.replace(/first/g, 'second').replace(/\n\n/g, ''));
    await followedToEnd(page);
    assert.ok(await belowFold(page) <= 80, `at the end after the approval: ${await belowFold(page)}`);
    await env.fakes.gateway.release(1);
    await h.waitForStatus(page, 'completed');
    await followedToEnd(page);
    assert.ok(await belowFold(page) <= 80, `at the end when the turn ended: ${await belowFold(page)}`);

    // A message sent from up there brings the view to the end; a reader who
    // then scrolls up while its answer streams stays where they are.
    await page.locator('#transcript').evaluate((el) => { el.scrollTop = 0; });
    await env.fakes.gateway.enqueue(h.heldTextReply(['More.', ` ${long}`]));
    await h.send(page, 'And more');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry-assistant').length === 3);
    assert.ok(await belowFold(page) <= 80, `at the end after sending: ${await belowFold(page)}`);
    await page.locator('#transcript').evaluate((el) => { el.scrollTop = 0; });
    await env.fakes.gateway.release(2);
    await h.waitForStatus(page, 'completed');
    assert.ok(await belowFold(page) > 80, 'not pulled down');

    // Team mode: the card above the transcript changes as the turn starts.
    await page.locator('#transcript').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.locator('#modeButton').click();
    await page.locator('#modeMenu [data-mode="team"]').click();
    await env.fakes.gateway.enqueue(h.heldTextReply([long.replace(/first/g, 'team')]));
    await h.send(page, 'Shape my idea');
    await lastProseIs(page, long.replace(/first/g, 'team').replace(/\n\n/g, ''));
    await followedToEnd(page);
    assert.ok(await belowFold(page) <= 80, `at the end in team mode: ${await belowFold(page)}`);
    await env.fakes.gateway.release(1);
    await h.waitForStatus(page, 'completed');
    await followedToEnd(page);
    assert.ok(await belowFold(page) <= 80, `at the end when the team turn ended: ${await belowFold(page)}`);
  });
});

test('"Enter path" with a folder that does not exist keeps nothing', async () => {
  const base = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'varnoc-missing-'));
  try {
    await withEnv({ ...configured, noAuth: true }, async (env) => {
      await openPage(env);
      const page = env.page;
      const missing = path.join(base, 'no-such-folder');
      await page.getByRole('button', { name: 'Enter path' }).click();
      await page.getByLabel('Folder path').fill(missing);
      await page.getByLabel('Folder path').press('Enter');
      await page.locator('#folder-hint').getByText('That folder does not exist.', { exact: true }).waitFor();
      await h.screenshot(page, 'missing-folder');
      // A file is not a folder, and the hint says so.
      const file = path.join(base, 'notes.txt');
      fs.writeFileSync(file, 'x');
      await page.getByLabel('Folder path').fill(file);
      await page.getByLabel('Folder path').press('Enter');
      await page.locator('#folder-hint').getByText('That is a file, not a folder.', { exact: true }).waitFor();
      await page.getByLabel('Folder path').fill(missing);
      assert.equal(await page.evaluate(() => state.workspace), null);
      assert.equal(await page.evaluate(() => localStorage.getItem('lastWorkspace')), null);
      assert.deepEqual((await callApi(env, '/api/projects')).body.projects, []);
      assert.ok(!fs.existsSync(missing));

      // Made, the same path opens.
      fs.mkdirSync(missing);
      await page.getByRole('button', { name: 'Open', exact: true }).click();
      await page.locator('#conversation').waitFor();
      assert.equal(await page.evaluate(() => state.workspace), missing);
    });
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
});

// A turn that ends well reads "Completed" only when nothing that tells
// whether the work holds failed: a failed check (`verify`) or team run
// makes it "Needs attention", live and reopened; another failed call does not.
test('a turn whose check or team run failed needs attention, live and reopened', async () => {
  const cases = [
    ['a failed check', 'verify', { command: 'make test' }, 'partial', 'Needs attention'],
    ['a failed team run', 'team', { action: 'run', ids: ['a', 'b'] }, 'partial', 'Needs attention'],
    ['a failed command', 'bash', { command: 'ls no-such-folder' }, 'completed', 'Completed'],
  ];
  for (const [what, tool, args, status, label] of cases) {
    await withConversation({}, async (env, page) => {
      await env.fakes.gateway.enqueue(h.toolReply('call-1', tool, args));
      await env.fakes.gateway.enqueue(h.textReply(['All done.']));
      await h.send(page, `Build it (${what})`);
      const dialog = page.locator('#approvalOverlay .approval-dialog');
      const answered = page.locator('#transcript .tool-call.tool-failed');
      await Promise.race([dialog.waitFor(), answered.waitFor()]);
      if (await dialog.isVisible()) await dialog.locator('[data-answer="once"]').click();
      await h.waitForStatus(page, status);
      const strip = page.locator('#transcript .entry-assistant').last().locator('.outcome');
      assert.equal(await strip.locator('.outcome-label').textContent(), label, what);
      assert.equal(await page.locator('#transcript .tool-call.tool-failed').count(), 1, what);
      if (status === 'partial') await h.screenshot(page, `needs-attention-${tool}`);

      // Reopened: the same words from the stored review.
      const session = await page.evaluate(() => state.sessionId);
      await page.evaluate((id) => openConversation(state.workspace, id), session);
      await page.waitForFunction(() => state.runs.size === 0 && document.querySelector('#transcript .outcome-tools'));
      await h.waitForStatus(page, status);
      assert.equal(await page.locator('#transcript .entry-assistant').last().locator('.outcome-label').textContent(),
        label, `${what}, reopened`);
    });
  }
});

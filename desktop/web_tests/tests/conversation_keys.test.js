// What a person meets at the keys and the mouse: after a click on Send or
// Stop the keys are in the composer again (a Space types, it does not press
// the button that changed its meaning); a tool row says that its call waits
// for approval, was denied, or ran and failed, with what the call answered;
// a message sent while scrolled up brings the view down, and a reader who
// then scrolls up is not pulled down by the reply.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../conversation_helpers');

async function withConversation(options, body) {
  const env = await h.startConversation(options);
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await h.screenshot(env.page, 'failed-keys');
      console.log(JSON.stringify(await h.entries(env.page)), env.harnessOutput.join('\n'));
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

// A click of the mouse at the middle of the element, as a person makes it.
async function clickAt(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

const focusedId = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const interrupts = (env) => env.page.evaluate(() => window.__interrupts || 0);

// Counts the page's interrupt requests.
async function countInterrupts(page) {
  page.on('request', (r) => {
    if (/\/api\/turns\/[^/]+\/interrupt$/.test(new URL(r.url()).pathname)) {
      page.evaluate(() => { window.__interrupts = (window.__interrupts || 0) + 1; }).catch(() => {});
    }
  });
}

test('after a click on Send the keys type into the composer; after a click on Stop a Space starts nothing', async () => {
  await withConversation({}, async (env, page) => {
    await countInterrupts(page);
    await env.fakes.gateway.enqueue(h.heldTextReply(['Working on it', ' still']));
    await page.locator('#composer-input').fill('Please look at the build');
    await clickAt(page, '#sendButton');
    await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
    assert.equal(await focusedId(page), 'composer-input');

    // The next sentence, spaces and all, goes into the composer; the turn
    // just sent goes on.
    await page.keyboard.type('And then the tests');
    assert.equal(await page.inputValue('#composer-input'), 'And then the tests');
    assert.equal(await page.locator('#sendButton.is-stop').count(), 1);
    assert.equal(await interrupts(env), 0);
    await h.screenshot(page, 'keys-after-send');

    // Stop by the mouse: the button becomes Send again, and a Space types a
    // blank into the composer instead of sending it as a new turn.
    await clickAt(page, '#sendButton');
    await page.waitForFunction(() => document.querySelector('#sendButton[data-mode="send"]'), null,
      { timeout: 15000 });
    assert.equal(await focusedId(page), 'composer-input');
    await page.keyboard.press('Space');
    await page.waitForTimeout(300);
    assert.equal(env.turnBodies.length, 1, 'no new turn');
    assert.equal(await page.inputValue('#composer-input'), 'And then the tests ');
    assert.equal(await h.entries(page).then((e) => e.length), 2);
    await h.screenshot(page, 'keys-after-stop');
  });
});

test('keys typed while the mouse presses Send land in the composer and go with the message', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.textReply(['Done.']));
    await page.locator('#composer-input').fill('Pl');
    const box = await page.locator('#sendButton').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // The press left the keys where they were.
    assert.equal(await focusedId(page), 'composer-input');
    await page.keyboard.type('ease fix it');
    await page.mouse.up();
    await h.waitForStatus(page, 'completed');
    assert.equal(JSON.parse(env.turnBodies[0]).prompt, 'Please fix it');
    assert.equal(await focusedId(page), 'composer-input');
  });
});

test('a call waiting for approval says so without a running time; a denied call reads "Denied", a failed one "Failed"', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.toolReply('call-push', 'bash', { command: 'git push origin main' }));
    await env.fakes.gateway.enqueue(h.textReply(['Not pushed.']));
    await h.send(page, 'Push it');
    const dialog = page.locator('#approvalOverlay .approval-dialog');
    await dialog.waitFor();
    const row = page.locator('#transcript .tool-call').first();
    await row.locator('.tool-state-waiting').waitFor();
    // A second later it still waits, with no time and no spinner.
    await page.waitForTimeout(1300);
    assert.equal(await row.locator('.tool-state').textContent(), 'Waiting for approval');
    assert.equal(await row.locator('.spinner, .tool-elapsed').count(), 0);
    await h.screenshot(page, 'row-waiting');

    await clickAt(page, '#approvalOverlay [data-answer="deny"]');
    await h.waitForStatus(page, 'completed');
    await page.waitForFunction(() => {
      const entry = document.querySelector('#transcript .entry-assistant');
      return entry && entry.querySelector('.outcome-tools');
    });
    assert.equal(await row.locator('.tool-state').textContent(), 'Denied');
    await row.locator('.tool-head').click();
    assert.match(await row.locator('.tool-result pre').textContent(),
      /^Permission denied: bash was not run because the user declined this call\./);
    // The outcome strip's tool results keep their mark of an error result.
    const strip = page.locator('#transcript .entry-assistant .outcome');
    assert.equal(await strip.locator('.outcome-tool-name').first().textContent(), 'bash · failed');
    await h.screenshot(page, 'row-denied');

    // A call that ran and failed.
    await env.fakes.gateway.enqueue(h.toolReply('call-fail', 'bash', { command: 'echo broken >&2; exit 3' }));
    await env.fakes.gateway.enqueue(h.textReply(['It failed.']));
    await h.send(page, 'Run the check');
    await dialog.waitFor();
    const second = page.locator('#transcript .entry-assistant').nth(1).locator('.tool-call');
    await second.locator('.tool-state-waiting').waitFor();
    await clickAt(page, '#approvalOverlay [data-answer="once"]');
    await page.waitForFunction(() => {
      const entries = document.querySelectorAll('#transcript .entry-assistant');
      const strip = entries[1] && entries[1].querySelector('.outcome');
      return strip && strip.dataset.status === 'completed';
    });
    assert.equal(await second.locator('.tool-state').textContent(), 'Failed');
    // The stream itself brought what the call answered (before the turn's
    // record was read).
    assert.match(await page.evaluate(() => state.messages[3].blocks.find((b) => b.kind === 'tool').result),
      /broken[\s\S]*Command exited 3\./);
    await second.locator('.tool-head').click();
    assert.match(await second.locator('.tool-result pre').textContent(), /broken[\s\S]*3/);
    await h.screenshot(page, 'row-failed');

    // The same after the conversation is read again.
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#transcript .tool-call').length === 2);
    assert.deepEqual(await page.locator('#transcript .tool-state').allTextContents(), ['Denied', 'Failed']);
  });
});

// Waits until the transcript's view has stayed where it is for a few
// frames: a wheel may scroll smoothly, and a repaint that would move the
// view comes with a frame.
const viewAtRest = (page) => page.evaluate(() => new Promise((resolve) => {
  const el = document.getElementById('transcript');
  let last = el.scrollTop;
  let still = 0;
  const look = () => {
    still = el.scrollTop === last ? still + 1 : 0;
    last = el.scrollTop;
    if (still >= 5) resolve();
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}));

// Scrolls the transcript up with the wheel and waits until the view has
// moved and come to rest, however slowly the machine draws it.
async function wheelUp(page, dy) {
  const before = await page.evaluate(() => document.getElementById('transcript').scrollTop);
  await page.mouse.wheel(0, -dy);
  await page.waitForFunction((top) => document.getElementById('transcript').scrollTop < top, before,
    { timeout: 15000 });
  await viewAtRest(page);
}

test('a message sent while scrolled up brings the view down; a reader who scrolls up again is not pulled down', async () => {
  await withConversation({}, async (env, page) => {
    const long = Array.from({ length: 80 }, (_, i) => `Paragraph ${i + 1} of a long answer.\n\n`);
    await env.fakes.gateway.enqueue(h.textReply(long));
    await h.send(page, 'Tell me a lot');
    await h.waitForStatus(page, 'completed');
    const toEnd = () => page.evaluate(() => {
      const el = document.getElementById('transcript');
      return el.scrollHeight - el.scrollTop - el.clientHeight;
    });
    const box = await page.locator('#transcript').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 3 && (await toEnd()) < 1500; i++) await wheelUp(page, 2000);
    assert.ok((await toEnd()) > 1000, 'scrolled up');

    // Sent with the mouse from up there: the message and its answer are in
    // sight.
    await env.fakes.gateway.enqueue(h.heldTextReply(['First part.\n\n', 'Second part.\n\n', 'Third.']));
    await page.locator('#composer-input').click();
    await page.keyboard.type('And one more thing');
    await clickAt(page, '#sendButton');
    await page.waitForFunction(() => {
      const el = document.getElementById('transcript');
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2 &&
        el.textContent.includes('First part.');
    });
    const bubble = await page.locator('#transcript .entry-user').last().boundingBox();
    assert.ok(bubble.y >= box.y && bubble.y + bubble.height <= box.y + box.height, 'the message is in sight');
    await h.screenshot(page, 'sent-from-above');

    // The reader scrolls up while the answer streams: it is not pulled down.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await wheelUp(page, 600);
    const top = await page.evaluate(() => document.getElementById('transcript').scrollTop);
    await env.fakes.gateway.release(1);
    await page.waitForFunction(() => document.getElementById('transcript').textContent.includes('Second part.'));
    await viewAtRest(page);
    assert.equal(await page.evaluate(() => document.getElementById('transcript').scrollTop), top);
    await env.fakes.gateway.release(2);
    await h.waitForStatus(page, 'completed');
    assert.equal(await page.evaluate(() => document.getElementById('transcript').scrollTop), top);
  });
});

test('Retry clicked on an earlier turn brings the view to its new answer', async () => {
  await withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.heldTextReply(['Half an answer', ' and more']));
    await h.send(page, 'First try');
    await page.waitForFunction(() => document.querySelector('#sendButton.is-stop'));
    await page.locator('#transcript .prose').first().waitFor();
    await clickAt(page, '#sendButton');
    await h.waitForStatus(page, 'stopped', 15000);
    const long = Array.from({ length: 80 }, (_, i) => `Paragraph ${i + 1} of a long answer.\n\n`);
    await env.fakes.gateway.enqueue(h.textReply(long));
    await h.send(page, 'Tell me a lot');
    await h.waitForStatus(page, 'completed');

    // Up at the stopped turn, the person retries it.
    const box = await page.locator('#transcript').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 4; i++) {
      await page.mouse.wheel(0, -3000);
      await page.waitForTimeout(150);
    }
    const retry = page.locator('#transcript .entry-assistant').first().locator('[data-action="retry"]');
    await env.fakes.gateway.enqueue(h.textReply(['Answered again.']));
    await retry.click();
    await h.waitForStatus(page, 'completed');
    await page.waitForFunction(() => {
      const el = document.getElementById('transcript');
      return el.scrollHeight - el.scrollTop - el.clientHeight < 2 && el.textContent.includes('Answered again.');
    });
    assert.equal(JSON.parse(env.turnBodies[2]).prompt, 'First try');
  });
});

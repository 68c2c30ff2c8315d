// The composer at the keys: a typed key does not lay the page out (the
// composer grows in the next frame, up to 190 pixels, and shrinks again when
// text goes, without working out the styles of the reply above it; the
// transcript makes room for it a frame later still), the
// folder's draft is written at every key, and a click on
// Send takes what was typed before it, leaving keys typed after it in the
// composer. (The real window, where keys typed before a click can reach the
// page after it, is tested in desktop/internal/shell/window_keys_test.cc.)
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../conversation_helpers');

async function clickAt(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

test('a typed key is drawn without a layout; the composer grows in the next frame and shrinks again', async () => {
  await h.withConversation({}, async (env, page) => {
    const input = page.locator('#composer-input');
    await input.click();
    // The composer's height before each key and after the page's own
    // handling of its input event (this listener runs after the page's):
    // a resize inside a key's handling (a layout at each key) shows as a
    // change at a key that starts a new line.
    await page.evaluate(() => {
      const el = document.getElementById('composer-input');
      window.__atInput = [];
      let before = '';
      el.addEventListener('keydown', () => { before = el.style.height; }, {capture: true});
      el.addEventListener('input', () => {
        window.__atInput.push({before, after: el.style.height,
          draft: localStorage.getItem('draft:' + state.workspace), value: el.value});
      });
    });
    const start = await input.evaluate((el) => el.getBoundingClientRect().height);
    await page.keyboard.type('one');
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type(`line ${i}`);
    }
    const seen = await page.evaluate(() => window.__atInput);
    // The height is set in frames, never inside a key's own handling.
    assert.deepEqual(seen.filter((s) => s.before !== s.after), [], 'no resize inside a key');
    // The draft is written at every key, before the next one.
    const typed = 'one' + Array.from({length: 8}, (_, i) => `\nline ${i}`).join('');
    assert.equal(seen.length, typed.length);
    assert.deepEqual(seen.filter((s) => s.draft !== s.value), [], 'the draft written at each key');
    assert.equal(await page.evaluate(() => localStorage.getItem('draft:' + state.workspace)), typed);
    await page.waitForFunction(() => document.getElementById('composer-input').getBoundingClientRect().height >= 190);
    const grown = await input.evaluate((el) => el.getBoundingClientRect().height);
    assert.ok(grown > start && grown <= 190 + 40, `grown from ${start} to ${grown}`);
    // Text removed: back to one line in the next frame.
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('x');
    await page.waitForFunction((h0) =>
      Math.abs(document.getElementById('composer-input').getBoundingClientRect().height - h0) <= 1, start);
    // A longer text pasted over a shorter one of more lines is measured anew.
    await input.fill('a\nb\nc\nd');
    await page.waitForFunction((h0) => document.getElementById('composer-input').getBoundingClientRect().height > h0 + 20, start);
    await input.fill('a single line that is longer than the four short lines before it');
    await page.waitForFunction((h0) =>
      Math.abs(document.getElementById('composer-input').getBoundingClientRect().height - h0) <= 1, start);
  }, 'failed-composer-grow');
});

test('the composer growing a line below a long reply works out the styles of a few elements, not the page\'s', async () => {
  const list = Array.from({ length: 2000 }, (_, i) => `- item ${i}: \`src/file${i}.cc\` reads its **input**`);
  await h.withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.textReply(['Every file:\n\n' + list.join('\n')]));
    await h.send(page, 'List them');
    await h.waitForStatus(page, 'completed');
    const elements = await page.evaluate(() => document.getElementsByTagName('*').length);
    const input = page.locator('#composer-input');
    await input.click();
    const start = await input.evaluate((el) => el.getBoundingClientRect().height);
    const grew = await h.restyledWhile(env, page, async () => {
      await page.keyboard.type('first');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('second');
      await page.waitForFunction((h0) =>
        document.getElementById('composer-input').getBoundingClientRect().height > h0 + 10, start);
    });
    assert.ok(elements > 6000, `the page holds ${elements} elements`);
    assert.ok(grew.passes > 0, 'the trace saw the style passes');
    // A few hundred at most: the composer, its bar and what the window
    // shows around it. The whole page would be every element above.
    assert.ok(grew.most < 1000, `a style pass covered ${grew.most} of ${elements} elements`);
  }, 'failed-composer-restyle');
});

test('the frame that grows the composer leaves the transcript as it was; the next makes room, the reader kept at the end', async () => {
  const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i}: the function reads a file and returns its lines.`);
  await h.withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.textReply([paragraphs.join('\n\n')]));
    await h.send(page, 'Write it out');
    await h.waitForStatus(page, 'completed');
    await page.locator('#composer-input').click();
    // What the transcript is in the frame where the composer's new height
    // is laid out (this observer runs after the page's own).
    await page.evaluate(() => {
      const composer = document.getElementById('composer');
      const transcript = document.getElementById('transcript');
      let last = composer.getBoundingClientRect().height;
      window.__atGrowth = [];
      new ResizeObserver(() => {
        const height = composer.getBoundingClientRect().height;
        if (height === last) return;
        last = height;
        window.__atGrowth.push({composer: height, transcript: transcript.getBoundingClientRect().height});
      }).observe(composer);
    });
    const boxes = () => page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const t = document.getElementById('transcript');
      return {transcript: box('transcript'), composer: box('composer'), room: box('composer-room'),
        toEnd: t.scrollHeight - t.scrollTop - t.clientHeight};
    });
    const before = await boxes();
    assert.ok(before.toEnd <= 1, `the reader is at the end (${before.toEnd} px from it)`);
    assert.ok(before.transcript.bottom <= before.composer.top + 0.5, 'the transcript ends above the composer');
    await page.keyboard.type('first');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('second');
    await page.waitForFunction(() => {
      const room = document.getElementById('composer-room').getBoundingClientRect();
      const composer = document.getElementById('composer').getBoundingClientRect();
      return composer.height > 0 && Math.abs(room.top - composer.top) <= 0.5;
    });
    const [growth] = await page.evaluate(() => window.__atGrowth);
    assert.ok(growth && growth.composer > before.composer.height + 10, 'the composer grew by a line');
    assert.equal(growth.transcript, before.transcript.height, 'the transcript as it was in the frame of the growth');
    const after = await boxes();
    assert.ok(Math.abs(after.transcript.height - (before.transcript.height - (growth.composer - before.composer.height))) <= 1,
      `the transcript gave the composer its room (${before.transcript.height} to ${after.transcript.height})`);
    assert.ok(after.transcript.bottom <= after.composer.top + 0.5, 'the transcript ends above the grown composer');
    assert.ok(after.toEnd <= 1, `the reader is still at the end (${after.toEnd} px from it)`);
  }, 'failed-composer-room');
});

test('a click on Send sends what was typed before it; keys typed after it stay in the composer', async () => {
  await h.withConversation({}, async (env, page) => {
    await env.fakes.gateway.enqueue(h.textReply(['Done.']));
    const input = page.locator('#composer-input');
    await input.click();
    await page.keyboard.type('Please refactor calc.py');
    await clickAt(page, '#sendButton');
    await page.keyboard.type('Next');
    await h.waitForStatus(page, 'completed');
    const users = (await h.entries(page)).filter((e) => e.role === 'user').map((e) => e.text);
    assert.deepEqual(users, ['Please refactor calc.py']);
    assert.equal(await input.inputValue(), 'Next');
    assert.equal(await page.evaluate(() => localStorage.getItem('draft:' + state.workspace)), 'Next');
    const asked = (await h.chatRequests(env)).map((r) => r.body);
    assert.equal(asked.length, 1);
    assert.ok(asked[0].includes('Please refactor calc.py') && !asked[0].includes('Next'), asked[0]);

    // No key after the click: the message goes a moment later, alone.
    await env.fakes.gateway.enqueue(h.textReply(['Again.']));
    await input.fill('');
    await page.keyboard.type('Once more');
    await clickAt(page, '#sendButton');
    await page.waitForFunction(() => state.messages.filter((m) => m.role === 'user').length === 2);
    await h.waitForStatus(page, 'completed');
    assert.equal(await input.inputValue(), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('draft:' + state.workspace)), null);
  }, 'failed-composer-send');
});

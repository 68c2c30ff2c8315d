// The composer at the keys: a typed key does not lay the page out (the
// composer grows in the next frame, up to 190 pixels, and shrinks again when
// text goes, without working out the styles of the reply above it), the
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

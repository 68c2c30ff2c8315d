// The page's layout in the window's sizes: nothing overflows the window
// (no page-level scroll bar), and the team card never covers a message and
// leaves the transcript most of the height in the smallest window.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { screenshot } = require('../team_helpers');
const { textReply, send, entries } = require('../conversation_helpers');
const { withDiskTeam, showDisk, stages, until } = require('../lib/team_state');

const sizes = [{ width: 1180, height: 820 }, { width: 880, height: 600 }];

// The page's scroll extent against the window's.
function extent(page) {
  return page.evaluate(() => ({
    scrollHeight: document.scrollingElement.scrollHeight,
    scrollWidth: document.scrollingElement.scrollWidth,
    height: window.innerHeight,
    width: window.innerWidth,
  }));
}

function rect(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
  }, selector);
}

for (const size of sizes) {
  test(`at ${size.width}×${size.height} the team card covers no message and nothing overflows`, async () => {
    await withDiskTeam({ viewport: size }, async (env) => {
      const page = env.page;
      const before = await extent(page);
      assert.equal(before.scrollHeight, before.height, 'no page-level vertical overflow');
      assert.equal(before.scrollWidth, before.width, 'no page-level horizontal overflow');
      await showDisk(env, { steps: stages.awaitingSpec() });
      await page.locator('#team-card').waitFor();
      await env.fakes.gateway.enqueue(textReply(['Here is the plan.']));
      await send(page, 'Build me a small notes app with tags and search');
      await until(async () => (await entries(page)).some((e) => e.role === 'user'));
      await page.waitForTimeout(300);
      // The transcript starts at its top: the first message is where a
      // reader begins.
      await page.evaluate(() => { document.getElementById('transcript').scrollTop = 0; });
      const cardBox = await rect(page, '#team-card');
      const bubble = await rect(page, '#transcript .entry-user');
      const transcript = await rect(page, '#transcript');
      await screenshot(page, `layout-team-card-${size.width}x${size.height}`);
      assert.ok(bubble.top >= cardBox.bottom, `the first message (top ${bubble.top}) is below the card (bottom ${cardBox.bottom})`);
      assert.ok(bubble.top >= transcript.top, 'the first message starts inside the transcript');
      assert.ok(transcript.height >= size.height / 2,
        `the transcript keeps most of the height: ${transcript.height} of ${size.height}`);
      const after = await extent(page);
      assert.equal(after.scrollHeight, after.height, 'no page-level vertical overflow with the card');
      assert.equal(after.scrollWidth, after.width, 'no page-level horizontal overflow with the card');
    });
  });
}

// A streamed reply drawn piece by piece shows the same document as the
// whole reply drawn at once: the growing prose (only its unfinished end is
// drawn again) for a table of Markdown texts cut inside fences, lists,
// tables and paragraphs, and a live turn whose finished paragraphs keep
// their elements while it grows and when it ends.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../conversation_helpers');

async function withConversation(body) {
  const env = await h.startConversation();
  try {
    try {
      await body(env, env.page);
    } catch (err) {
      await h.screenshot(env.page, 'failed-streaming');
      throw err;
    }
    assert.deepEqual(env.outside, [], 'no request leaves the page origin');
    assert.deepEqual(env.consoleErrors, []);
  } finally {
    await env.close();
  }
}

// Texts and the places they arrive cut at (each cut is where one piece ends).
const cases = [
  ['paragraphs', 'First line\nsecond line\n\nAnother **bold** one.\n\n\nThird *one*', [3, 11, 12, 13, 30, 31, 32, 40]],
  ['a fence cut in its tag, its body and its closing', 'Before\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\nAfter the code',
    [9, 10, 12, 13, 20, 24, 25, 38, 39, 40, 41]],
  ['a fence right after prose, and one never closed', 'Text ```\ncode <b>\n``` tail\n\n```py\nopen', [5, 6, 7, 8, 20, 22, 28, 30, 33]],
  ['a list with a continued item and a blank line', '- one\n- two\n  more of two\n\n- three\n* four\nafter', [2, 6, 8, 13, 14, 24, 25, 26, 33]],
  ['a table cut in its header, separator and rows', '| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |\n\nafter', [4, 9, 10, 14, 19, 25, 36, 37]],
  ['headings and backtick runs', '# Title\n## Sub `code`\n````\nfour\n```` end\n\n``not a fence``', [1, 2, 8, 20, 23, 24, 30, 35, 42]],
  ['a list right after a paragraph, closed by one, then a table and a list', 'Here:\n- a *one*\n- b\n  more b\n  |x|\n- c\nAfter.\n| h | i |\n|:-:|---|\n| 1 | 2 |\n| 3\n- d\n# End',
    [3, 7, 9, 14, 20, 27, 30, 34, 38, 45, 52, 60, 66, 70]],
  ['a list item that may turn into a table, and rows past the header width', '- item\n  | p | q |\n  |---|---|\n| r | s | t |\n|-|\n- tail *x', [8, 18, 22, 30, 40, 45, 50]],
  ['a list that grows past the length drawn in parts, with a continued item at the edge, then closed',
    'Files:\n' + Array.from({ length: 53 }, (_, i) => `- f${i}` + (i === 49 ? '\n  more' : '')).join('\n') + '\nDone.',
    [7, 292, 297, 300, 303, 304, 305, 306, 310, 311, 320, 322]],
  ['blank lines of blanks and a carriage return', 'a\r\n \t\nb\n   \n\nc\r\n\r\nd', [1, 2, 3, 5, 7, 9, 11, 14, 16]],
];

test('the growing prose shows what the whole text drawn at once shows, at every cut', async () => {
  await withConversation(async (env, page) => {
    const failures = await page.evaluate((table) => {
      const bad = [];
      for (const [name, text, cuts] of table) {
        // Cut where the table says, then also after every character.
        for (const points of [cuts, Array.from({ length: text.length }, (_, i) => i + 1)]) {
          const growing = document.createElement('div');
          growing.className = 'prose';
          const whole = document.createElement('div');
          whole.className = 'prose';
          for (const end of [...points, text.length]) {
            const shown = text.slice(0, end);
            window.Transcript.drawGrowingProse(growing, shown);
            whole.innerHTML = window.markdown(shown);
            if (!growing.isEqualNode(whole)) {
              bad.push({ name, shown, got: growing.innerHTML, want: whole.innerHTML });
              break;
            }
          }
        }
      }
      return bad;
    }, cases);
    assert.deepEqual(failures, []);
  });
});

test('a long streamed list and table keep their drawn items: each complete item is drawn once', async () => {
  await withConversation(async (env, page) => {
    const kept = await page.evaluate(() => {
      const prose = document.createElement('div');
      prose.className = 'prose';
      let text = 'Items:\n';
      const same = [];
      for (let i = 0; i < 300; i++) {
        text += '- item ' + i + (i % 7 === 0 ? '\n  more' : '') + '\n';
        window.Transcript.drawGrowingProse(prose, text.slice(0, -3));
        window.Transcript.drawGrowingProse(prose, text);
        if (i === 3) same.push(prose.querySelector('li'));
      }
      // The list drawn once more whole when it ends; until then, the same items.
      const firstKept = same.pop() === prose.querySelector('li');
      text += '\n| a | b |\n|---|---|\n';
      for (let i = 0; i < 300; i++) {
        text += '| ' + i + ' | x |\n';
        window.Transcript.drawGrowingProse(prose, text);
        if (i === 5) same.push(prose.querySelectorAll('tr')[2]);
      }
      same.push(prose.querySelectorAll('tr')[2]);
      const whole = document.createElement('div');
      whole.className = 'prose';
      whole.innerHTML = window.markdown(text);
      // A text that is not the drawn one grown (a retried reply) is drawn anew.
      const other = document.createElement('div');
      other.className = 'prose';
      window.Transcript.drawGrowingProse(other, 'Items:\n- a\n- b\n- c\n');
      window.Transcript.drawGrowingProse(other, 'Items:\n- a\n- x');
      const shrunk = document.createElement('div');
      shrunk.className = 'prose';
      shrunk.innerHTML = window.markdown('Items:\n- a\n- x');
      return { equal: prose.isEqualNode(whole) && other.isEqualNode(shrunk), firstKept,
        rowKept: same[0] === same[1], items: prose.querySelectorAll('li').length };
    });
    assert.deepEqual(kept, { equal: true, firstKept: true, rowKept: true, items: 300 });
  });
});

test('a live reply grows in place: finished paragraphs keep their elements, the end equals a full render', async () => {
  await withConversation(async (env, page) => {
    const pieces = ['Intro para', 'graph.\n\n- one\n- tw', 'o\n\n```sh\necho hi', '\n```\nTail ', 'text.'];
    await env.fakes.gateway.enqueue(h.heldTextReply(pieces));
    // Repaints make no message channel of their own (WebKit keeps every
    // port in another process: a channel a frame cost thousands of messages
    // between the processes a second).
    await page.evaluate(() => {
      const Made = window.MessageChannel;
      window.channelsMade = 0;
      window.MessageChannel = function MessageChannel() { window.channelsMade++; return new Made(); };
    });
    await h.send(page, 'Write it');
    const prose = '#transcript .entry-assistant .prose';
    let shown = '';
    for (let i = 0; i < pieces.length; i++) {
      shown += pieces[i];
      await page.waitForFunction(([selector, want]) => {
        const node = document.querySelector(selector);
        const whole = document.createElement('div');
        whole.innerHTML = window.markdown(want);
        return node && node.innerHTML === whole.innerHTML;
      }, [prose, shown]);
      if (i === 1) await page.evaluate((s) => { window.firstParagraph = document.querySelector(s).firstElementChild; }, prose);
      if (i < pieces.length - 1) await env.fakes.gateway.release(1);
    }
    await env.fakes.gateway.release(1);
    await h.waitForStatus(page, 'completed');
    // The finished paragraph was drawn once: the same element, through the
    // later pieces and the end of the turn.
    assert.equal(await page.evaluate((s) => document.querySelector(s).firstElementChild === window.firstParagraph, prose), true);
    assert.equal(await page.evaluate(() => window.channelsMade), 0, 'message channels made while the reply streamed');
    await h.screenshot(page, 'streamed-reply');
    // What the page shows equals the conversation drawn again from scratch.
    const live = await page.$eval('#transcript .entry-assistant .assistant-content', (n) => n.innerHTML);
    await page.evaluate(() => window.Transcript.renderTranscript());
    assert.equal(await page.$eval('#transcript .entry-assistant .assistant-content', (n) => n.innerHTML), live);
  });
});

// A reply's blocks keep their look whichever block comes last: a block's
// margins do not change when another is added after it (a style that
// depends on the last block makes WebKit restyle the whole block that was
// last, a long table at every repaint while a row is being written), and
// the gaps between blocks are those of a reply drawn whole.
test('a block\'s style does not change when another block comes after it; blocks keep their gaps', async () => {
  await withConversation(async (env, page) => {
    const blocks = [
      ['a paragraph', 'Some text.'],
      ['a list', '- one\n- two'],
      ['a table', '| a | b |\n|---|---|\n| 1 | 2 |'],
      ['a code block', '```\ncode\n```'],
      ['a heading', '## Title'],
    ];
    const found = await page.evaluate((table) => {
      const content = document.createElement('div');
      content.className = 'assistant-content';
      content.style.width = '600px';
      document.body.prepend(content);
      const margins = (el) => { const s = getComputedStyle(el); return `${s.marginTop} ${s.marginBottom}`; };
      const out = {};
      for (const [name, text] of table) {
        const prose = document.createElement('div');
        prose.className = 'prose';
        content.replaceChildren(prose);
        window.Transcript.drawGrowingProse(prose, text + '\n\n');
        const block = prose.firstElementChild;
        const alone = margins(block);
        window.Transcript.drawGrowingProse(prose, text + '\n\nAfter');
        const after = prose.lastElementChild.getBoundingClientRect().top - block.getBoundingClientRect().bottom;
        out[name] = { kept: prose.firstElementChild === block && margins(block) === alone, gap: Math.round(after) };
      }
      const prose = document.createElement('div');
      prose.className = 'prose';
      content.replaceChildren(prose);
      // The ends: no space above the first block nor below the last.
      prose.innerHTML = window.markdown('## Top\n\nText.\n\n## Next\n\nEnd.');
      const box = prose.getBoundingClientRect();
      out.ends = [Math.round(prose.firstElementChild.getBoundingClientRect().top - box.top),
        Math.round(box.bottom - prose.lastElementChild.getBoundingClientRect().bottom),
        Math.round(prose.children[2].getBoundingClientRect().top - prose.children[1].getBoundingClientRect().bottom)];
      content.remove();
      return out;
    }, blocks);
    assert.deepEqual(found, {
      'a paragraph': { kept: true, gap: 10 },
      'a list': { kept: true, gap: 10 },
      'a table': { kept: true, gap: 10 },
      'a code block': { kept: true, gap: 10 },
      'a heading': { kept: true, gap: 8 },
      ends: [0, 0, 14],
    });
  });
});

// A long streamed reply grows at its end only, and the page keeps what a
// person sees in place: a reader who scrolled up while a long list or table
// streams stays on what they read, to its end, and the items drawn before
// are kept, not drawn again; a table wider than the reply scrolls in its own
// box, in the streaming entry and in the entries above it, and nothing of it
// is cut off; scrolling up through entries never drawn before does not move
// what the reader sees. Skipping what is out of view (content-visibility)
// would cut off an unboxed wide table and move the view as entries never
// drawn come into it: both shown once here with it put on.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('../conversation_helpers');

const withConversation = (body) => h.withConversation({}, body, 'failed-containment');

const frames = (page, n = 2) => page.evaluate((count) => new Promise((resolve) => {
  const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : resolve());
  step(count);
}), n);

// Waits until the entries' entrance (a short slide, which moves what a
// box measures) has ended, however long the machine takes to play it.
const entered = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
  .map((a) => a.finished.catch(() => {}))));

// The element at the middle of the transcript's view and where it is.
const inView = (page) => page.$eval('#transcript', (el) => {
  const box = el.getBoundingClientRect();
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const node = document.elementFromPoint(x, y);
  window.seenNode = node;
  return { top: el.scrollTop, y: node.getBoundingClientRect().top, text: node.textContent.slice(0, 60) };
});

const kItems = 400;
const longReplies = [
  ['list', () => ['Every file:\n\n', ...Array.from({ length: kItems }, (_, i) => `- item ${i}: \`src/file${i}.cc\` is **read**\n`)]],
  ['table', () => ['The checks:\n\n| # | file | status |\n|---|---|:-:|\n',
    ...Array.from({ length: kItems }, (_, i) => `| ${i} | \`src/file${i}.cc\` | **ok** |\n`)]],
];

for (const [name, reply] of longReplies) {
  test(`a reader who scrolled up while a long ${name} streams stays on what they read, to its end`, async () => {
    await withConversation(async (env, page) => {
      const pieces = reply();
      await env.fakes.gateway.enqueue(h.heldTextReply(pieces));
      await h.send(page, `Write a long ${name}`);
      await env.fakes.gateway.release(200);
      await page.waitForFunction((n) => document.querySelectorAll(
        '#transcript .entry-assistant .prose li, #transcript .entry-assistant .prose tbody tr').length >= n, 190);
      await frames(page);
      const end = await page.$eval('#transcript', (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
      assert.ok(end <= 2, `following the end while it grows (${end} px from it)`);

      await page.locator('#transcript').hover();
      await page.mouse.wheel(0, -600);
      await page.waitForFunction(() => {
        const el = document.getElementById('transcript');
        return el.scrollHeight - el.clientHeight - el.scrollTop > 300;
      });
      await frames(page);
      const before = await inView(page);
      for (let i = 0; i < 4; i++) {
        await env.fakes.gateway.release(40);
        await frames(page, 3);
        const now = await page.$eval('#transcript', (el) => ({
          top: el.scrollTop, y: window.seenNode.getBoundingClientRect().top, connected: window.seenNode.isConnected,
        }));
        assert.deepEqual(now, { top: before.top, y: before.y, connected: true }, `${before.text} stays put`);
      }
      // The last 40 items and the reply's end come while no frame is drawn,
      // until the turn has ended and its stored record been read: its end
      // is drawn at once with the rest of the reply, as it is when frames
      // come late.
      await page.evaluate(() => {
        const held = [];
        const real = window.requestAnimationFrame;
        window.requestAnimationFrame = (f) => held.push(f);
        window.releaseFrames = () => {
          window.requestAnimationFrame = real;
          for (const f of held) real(f);
        };
      });
      await env.fakes.gateway.release(pieces.length);
      await page.waitForFunction(() => state.runs.size === 0 &&
        !!state.messages[state.messages.length - 1].review, null, { polling: 20 });
      await page.evaluate(() => window.releaseFrames());
      await h.waitForStatus(page, 'completed');
      await frames(page);
      // The turn's end adds its "Thought" line above: the view keeps what
      // the reader sees where it was (the scroll offset follows).
      const after = await page.$eval('#transcript', () => ({
        y: window.seenNode.getBoundingClientRect().top, connected: window.seenNode.isConnected,
      }));
      assert.ok(after.connected && Math.abs(after.y - before.y) <= 1, `and where the reply ended: ${before.y} → ${after.y}`);
      await h.screenshot(page, `scrolled-up-long-${name}`);

      // The whole reply is there, as a full render draws it.
      const live = await page.$eval('#transcript .entry-assistant .prose', (n) => n.innerHTML);
      assert.equal(live, await page.evaluate((text) => window.markdown(text), pieces.join('')));
      const count = name === 'list' ? '.prose li' : '.prose tbody tr';
      assert.equal(await page.locator(`#transcript ${count}`).count(), kItems);
    });
  });
}

// The first header cell and the last of the last table in the transcript,
// each brought to the middle of the view as a person can (scrolling the
// boxes around it that scroll), and whether what is drawn at its middle is
// that cell: it is not cut off by an element around it.
const tableCellsShown = (page) => page.evaluate(() => {
  const tables = document.querySelectorAll('#transcript .prose table');
  const table = tables[tables.length - 1];
  const cells = table.querySelectorAll('thead th');
  const transcript = document.getElementById('transcript');
  const shown = (cell) => {
    for (let n = cell.parentElement; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      const box = n.getBoundingClientRect();
      const at = cell.getBoundingClientRect();
      if (['auto', 'scroll'].includes(style.overflowX)) n.scrollLeft += at.left + at.width / 2 - (box.left + box.width / 2);
      if (n === transcript) n.scrollTop += at.top - (box.top + box.height / 2);
    }
    const box = cell.getBoundingClientRect();
    const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !!at && (at === cell || cell.contains(at));
  };
  const wrap = table.parentElement;
  return {
    wrapped: wrap.classList.contains('table-wrap'),
    scrolls: wrap.scrollWidth > wrap.clientWidth + 100,
    pageWidth: document.scrollingElement.scrollWidth === document.documentElement.clientWidth,
    first: shown(cells[0]),
    last: shown(cells[cells.length - 1]),
  };
});

test('a table wider than the reply scrolls in its own box and is never cut off, streaming and above', async () => {
  await withConversation(async (env, page) => {
    const columns = 70;
    const row = (cell) => `|${Array.from({ length: columns }, (_, i) => ` ${cell(i)} `).join('|')}|\n`;
    const wide = `A wide table:\n\n${row((i) => `col${i}`)}${row(() => '---')}` +
      Array.from({ length: 6 }, (_, r) => row((i) => `r${r}c${i}`)).join('');
    const pieces = wide.match(/[^\n]*\n/g);
    await env.fakes.gateway.enqueue(h.heldTextReply(pieces));
    await h.send(page, 'Show the wide table');
    await env.fakes.gateway.release(pieces.length - 3);
    await page.waitForFunction(() => document.querySelectorAll('#transcript .prose tbody tr').length >= 3);
    await frames(page);
    const all = { wrapped: true, scrolls: true, pageWidth: true, first: true, last: true };
    assert.deepEqual(await tableCellsShown(page), all, 'while it streams');
    await env.fakes.gateway.release(pieces.length);
    await h.waitForStatus(page, 'completed');
    await h.screenshot(page, 'wide-table');

    // Another turn below: the table's entry is one of the entries above.
    await env.fakes.gateway.enqueue(h.textReply(['Done.']));
    await h.send(page, 'Thanks');
    // The last entry is the first turn's until the new turn is drawn.
    await page.waitForFunction(() => document.querySelectorAll('#transcript .entry').length === 4);
    await h.waitForStatus(page, 'completed');
    assert.equal(await page.locator('#transcript .entry').count(), 4);
    await frames(page);
    assert.deepEqual(await tableCellsShown(page), all, 'in an entry above the last');
    await page.$eval('#transcript', (el) => { el.scrollTop = 0; });
    await frames(page);
    await h.screenshot(page, 'wide-table-above');

    // Each block of the reply skipped while out of view, as content-
    // visibility does (its paint containment clips at the block's edge): the
    // boxed table still shows every column; without its box it would be cut
    // off where its block ends.
    await page.addStyleTag({ content: '.prose > * { content-visibility: auto !important; }' });
    await frames(page);
    assert.deepEqual(await tableCellsShown(page), all, 'boxed, with the blocks contained');
    await page.$eval('#transcript .table-wrap', (wrap) => { wrap.scrollLeft = 0; });
    await page.addStyleTag({ content: '.prose .table-wrap { overflow: visible !important; }' });
    await frames(page);
    assert.equal((await tableCellsShown(page)).last, false, 'unboxed and contained, the last column is cut off');
  });
});

// Every table of the transcript: its column count, whether a cell's word
// was broken (one word a cell, so a cell drawn on more than one line is a
// word cut), whether it scrolls in its box, and whether it fits there.
const tablesShown = (page) => page.$$eval('#transcript .prose table', (tables) => tables.map((table) => {
  const wrap = table.parentElement;
  const broken = Array.from(table.querySelectorAll('th, td')).filter((cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size > 1;
  }).length;
  return {
    columns: table.rows[0].cells.length,
    wrapped: wrap.classList.contains('table-wrap'),
    broken,
    scrolls: wrap.scrollWidth > wrap.clientWidth,
    fits: table.getBoundingClientRect().width <= wrap.clientWidth + 1,
    pageWidth: document.scrollingElement.scrollWidth === document.documentElement.clientWidth,
  };
}));

test('a table keeps its cells\' words whole and scrolls in its box at any column count, live and reopened, light and dark', async () => {
  const counts = [3, 8, 16, 24, 40];
  const table = (columns) => {
    const row = (cell) => `|${Array.from({ length: columns }, (_, i) => ` ${cell(i)} `).join('|')}|\n`;
    return `${row((i) => `heading${i}`)}${row(() => '---')}` +
      Array.from({ length: 3 }, (_, r) => row((i) => `value${r}x${i}`)).join('') + '\n';
  };
  const reply = counts.map((n) => `${n} columns:\n\n${table(n)}`).join('');
  const expected = (shown) => shown.map((t) => ({
    columns: t.columns, wrapped: true, broken: 0, scrolls: !t.fits, pageWidth: true,
  }));
  const plain = (shown) => shown.map(({ columns, wrapped, broken, scrolls, pageWidth }) =>
    ({ columns, wrapped, broken, scrolls, pageWidth }));
  for (const colorScheme of ['light', 'dark']) {
    await h.withConversation({ colorScheme }, async (env, page) => {
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), colorScheme);
      await env.fakes.gateway.enqueue(h.textReply(reply.match(/[^\n]*\n/g)));
      await h.send(page, 'Show the tables');
      await h.waitForStatus(page, 'completed');
      await frames(page);
      const live = await tablesShown(page);
      assert.deepEqual(live.map((t) => t.columns), counts);
      assert.deepEqual(plain(live), expected(live), `live, ${colorScheme}`);
      // The wide ones cannot fit with their words whole: they scroll.
      assert.deepEqual(live.map((t) => t.scrolls), counts.map((n) => n >= 16), `live, ${colorScheme}`);
      await page.locator('#transcript .table-wrap').nth(3).scrollIntoViewIfNeeded();
      await h.screenshot(page, `tables-${colorScheme}`);

      // Reopened from the store, the same.
      const session = await page.evaluate(() => state.sessionId);
      await page.evaluate((id) => openConversation(state.workspace, id), session);
      await page.waitForFunction((n) => state.runs.size === 0 &&
        document.querySelectorAll('#transcript .prose table').length === n, counts.length);
      await frames(page);
      const reopened = await tablesShown(page);
      assert.deepEqual(plain(reopened), plain(live), `reopened, ${colorScheme}`);

      // With the reply's breaking anywhere reaching the cells, the wide
      // table is squeezed into its box instead, its words cut.
      await page.addStyleTag({ content: '.prose th, .prose td { overflow-wrap: anywhere !important; }' });
      await frames(page);
      const squeezed = (await tablesShown(page))[counts.indexOf(24)];
      assert.ok(squeezed.broken > 0 && !squeezed.scrolls, `breaking anywhere: ${JSON.stringify(squeezed)}`);
    }, 'failed-tables');
  }
});

test('entries never drawn come into view as the reader scrolls up without moving what they see', async () => {
  await withConversation(async (env, page) => {
    // Replies of different heights, all of them drawn from one stored list
    // at once: the ones above the view have never been laid out. The
    // browser's scroll anchoring is off throughout, as in an engine without
    // it: the page keeps the view itself, and with anchoring on, whether it
    // hides an entry that changes size above the view depends on the frame
    // the change lands in.
    await page.addStyleTag({ content: '#transcript { overflow-anchor: none !important; }' });
    const turns = 16;
    const messages = [];
    for (let i = 0; i < turns; i++) {
      messages.push({ role: 'user', text: `Question ${i}` });
      const lines = 1 + (i * 7) % 12;
      messages.push({ role: 'assistant', text: Array.from({ length: lines }, (_, k) => `Answer ${i}, line ${k}.`).join('\n\n') });
    }
    const draw = () => page.evaluate((list) => {
      state.messages = list.slice();
      window.Transcript.renderTranscript();
    }, messages);
    await draw();
    await entered(page);
    await frames(page, 3);
    const el = page.locator('#transcript');
    assert.equal(await el.evaluate((t) => t.scrollHeight - t.clientHeight - t.scrollTop <= 2), true);

    // Up a step at a time: the entry at the middle of the view moves down by
    // exactly the step, whatever the entries above it turn out to measure.
    // Frames run only while the climb waits between a step and its
    // measurement, so whatever an entry drawn late changes shows in a step.
    const climb = (steps) => page.evaluate(async (count) => {
      const t = document.getElementById('transcript');
      const wait = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const moved = [];
      for (let i = 0; i < count && t.scrollTop > 0; i++) {
        const middle = t.getBoundingClientRect().top + t.clientHeight / 2;
        const node = Array.from(t.querySelectorAll('.entry')).find((n) => n.getBoundingClientRect().bottom > middle);
        const y = node.getBoundingClientRect().top;
        const step = Math.min(150, t.scrollTop);
        t.dispatchEvent(new WheelEvent('wheel', { deltaY: -step }));
        t.scrollTop -= step;
        await wait();
        moved.push(node.getBoundingClientRect().top - y - step);
      }
      return moved;
    }, steps);
    const moved = await climb(40);
    assert.ok(moved.length >= 5, `the view climbed ${moved.length} steps`);
    assert.ok(moved.every((d) => Math.abs(d) <= 1), `what the reader sees moves by the step only: ${moved}`);
    await h.screenshot(page, 'climbed-to-the-top');

    // With entries skipped while out of view (content-visibility, each
    // standing at a guessed height until drawn), the same climb through
    // entries never drawn moves what the reader sees. The guess is far from
    // every real height (well above the tallest entry), so each entry drawn
    // above the middle one moves it by hundreds of pixels.
    const tallest = await page.$$eval('#transcript .entries > .entry', (nodes) =>
      Math.max(...nodes.map((n) => n.getBoundingClientRect().height)));
    const guess = Math.ceil(tallest) + 400;
    await page.addStyleTag({
      content: `.entries > .entry { content-visibility: auto !important; contain-intrinsic-size: auto ${guess}px; }`,
    });
    await draw();
    await entered(page);
    await frames(page, 3);
    const skipped = await climb(40);
    assert.ok(skipped.some((d) => Math.abs(d) > 100), `skipped while out of view, the view moves: ${skipped}`);
  });
});

// A long table is drawn in parts (a table each, laid out on its own): each
// column starts and ends at the same place in every part, every cell's
// text stays on one line within its cell, and the table streamed piece by
// piece is the table drawn whole, for cells of plain words, wide letters,
// bold and inline code.
test('a long table\'s parts line up and keep each cell on one line, streamed and drawn whole', async () => {
  await withConversation(async (env, page) => {
    const shown = await page.evaluate(() => {
      const cell = (i) => [String(i * 37), i % 9 === 0 ? 'WWWWMMMM' : 'ok',
        `\`src/mod${i % 40}/file${i}.cc\``, i % 5 === 0 ? '**FAILED BADLY**' : '*fine*', `${(i * 7) % 300} ms`];
      let text = 'The checks:\n\n| # | status | file | note | time |\n|---|---|---|---|--:|\n';
      for (let i = 0; i < 130; i++) text += `| ${cell(i).join(' | ')} |\n`;
      const transcript = document.getElementById('transcript');
      const streamed = document.createElement('div');
      streamed.className = 'prose';
      const whole = document.createElement('div');
      whole.className = 'prose';
      transcript.append(streamed, whole);
      // At every cut the streamed table is the one drawn whole from what
      // has come (its parts and their columns' widths too).
      let at = 0;
      const differ = [];
      for (const piece of text.match(/\S+\s*/g)) {
        at += piece.length;
        window.Transcript.drawGrowingProse(streamed, text.slice(0, at));
        whole.innerHTML = window.markdown(text.slice(0, at));
        if (!streamed.isEqualNode(whole) && differ.length < 3) differ.push(at);
      }
      whole.innerHTML = window.markdown(text);
      const measure = (prose) => {
        const tables = Array.from(prose.querySelectorAll('table'));
        const edges = tables.map((t) => Array.from(t.rows[0].cells).map((c) => {
          const box = c.getBoundingClientRect();
          return `${Math.round(box.left)}-${Math.round(box.right)}`;
        }).join(' '));
        const cut = Array.from(prose.querySelectorAll('th, td')).filter((c) => {
          const range = document.createRange();
          range.selectNodeContents(c);
          // Boxes of one line start within a few pixels (inline code's
          // padding): a second line starts a line's height lower.
          const tops = Array.from(range.getClientRects()).map((r) => r.top).sort((a, b) => a - b);
          const lines = 1 + tops.filter((top, i) => i > 0 && top - tops[i - 1] > 8).length;
          const text = range.getBoundingClientRect();
          return lines > 1 || text.right > c.getBoundingClientRect().right + 0.5;
        }).length;
        return { tables: tables.length, edges: new Set(edges).size, cut };
      };
      const result = { differ, equal: streamed.isEqualNode(whole), streamed: measure(streamed), whole: measure(whole) };
      streamed.remove();
      whole.remove();
      return result;
    });
    const drawn = { tables: 3, edges: 1, cut: 0 };
    assert.deepEqual(shown, { differ: [], equal: true, streamed: drawn, whole: drawn });
  });
});

// A column that widens far down a streaming table (its numbers reach four
// digits) widens in every part drawn so far, and those parts' rows keep
// their elements and styles: only the columns change.
test('a column widening far down a streaming table changes the parts\' columns, not their rows', async () => {
  await withConversation(async (env, page) => {
    await page.evaluate(() => {
      let text = 'The checks:\n\n| # | file | time |\n|---|---|--:|\n';
      for (let i = 0; i < 1000; i++) text += `| ${i} | \`src/file${i % 10}.cc\` | ${i % 90} ms |\n`;
      const prose = document.createElement('div');
      prose.className = 'prose';
      document.getElementById('transcript').append(prose);
      window.Transcript.drawGrowingProse(prose, text);
      window.widening = {prose, text: text + '| 1000 | `src/file0.cc` | 10 ms |\n', before: prose.querySelector('tbody tr:nth-child(7)')};
    });
    const elements = await page.evaluate(() => window.widening.prose.getElementsByTagName('*').length);
    const widened = await h.restyledWhile(env, page, () => page.evaluate(() => {
      const w = window.widening;
      window.Transcript.drawGrowingProse(w.prose, w.text);
    }));
    const shown = await page.evaluate(() => {
      const w = window.widening;
      const tables = Array.from(w.prose.querySelectorAll('table'));
      const edges = new Set(tables.map((t) => Array.from(t.rows[0].cells, (c) => {
        const box = c.getBoundingClientRect();
        return `${Math.round(box.left)}-${Math.round(box.right)}`;
      }).join(' ')));
      const whole = document.createElement('div');
      whole.className = 'prose';
      whole.innerHTML = window.markdown(w.text);
      const same = w.prose.isEqualNode(whole);
      const rowKept = w.prose.contains(w.before);
      w.prose.remove();
      return { parts: tables.length, edges: edges.size, same, rowKept };
    });
    assert.deepEqual(shown, { parts: 21, edges: 1, same: true, rowKept: true });
    assert.ok(elements > 4000, `the table holds ${elements} elements`);
    assert.ok(widened.most < 500, `a style pass covered ${widened.most} of the table's ${elements} elements`);
  });
});

// The columns of a long table's parts are estimated from their texts, so
// they must hold what the estimate knows least: a column of East Asian
// letters (each about two characters wide) keeps every cell on one line
// within its cell, and a column of long descriptions is held to a readable
// width, its text wrapping between words inside its cells instead of
// running the table out into one very long line.
test('a long table\'s parts hold wide letters and wrap long descriptions inside their cells', async () => {
  await withConversation(async (env, page) => {
    const shown = await page.evaluate(() => {
      const description = 'a longer description of what this option does, when to use it, what it costs, ' +
        'which of the other options it leaves out, and where the project sets it by default';
      let text = '| 名前 | description |\n|---|---|\n';
      for (let i = 0; i < 60; i++) text += `| 設定項目${'の値'.repeat(i % 4)} | ${description} ${i} |\n`;
      const prose = document.createElement('div');
      prose.className = 'prose';
      document.getElementById('transcript').append(prose);
      prose.innerHTML = window.markdown(text);
      const lines = (cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        const tops = Array.from(range.getClientRects()).map((r) => r.top).sort((a, b) => a - b);
        return 1 + tops.filter((top, i) => i > 0 && top - tops[i - 1] > 8).length;
      };
      const overflows = (cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return range.getBoundingClientRect().right > cell.getBoundingClientRect().right + 0.5;
      };
      const cells = Array.from(prose.querySelectorAll('th, td'));
      const names = cells.filter((c) => c.cellIndex === 0);
      const descriptions = cells.filter((c) => c.cellIndex === 1 && c.tagName === 'TD');
      const result = {
        parts: prose.querySelectorAll('table').length,
        overflowing: cells.filter(overflows).length,
        namesOnTwoLines: names.filter((c) => lines(c) > 1).length,
        descriptionsWrapped: descriptions.every((c) => lines(c) > 1),
      };
      prose.remove();
      return result;
    });
    assert.deepEqual(shown, { parts: 2, overflowing: 0, namesOnTwoLines: 0, descriptionsWrapped: true });
  });
});

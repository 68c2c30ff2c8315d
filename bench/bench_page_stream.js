// The page while a long reply streams in, sent by the fake gateway in 7,000
// pieces over 35 s, with a key pressed in the composer every 250 ms
// meanwhile. Three replies (VARNOC_STREAM_CASES, default "prose,list,table"):
//   prose   20,000 words in paragraphs, short bullet lists and code blocks
//   list    one bullet list of 2,500 items
//   table   one table of 2,500 rows
// Three ratios each (the prose case without a suffix, the others with
// _list or _table after "page_stream"):
//   page_stream_input_p99   p99 of the key-to-paint latency during the
//                           stream over the same p99 on the idle page
//                           (keys pressed before the turn)
//   page_stream_input_p99_floor
//                           the same p99 over the p99 of the floor: the
//                           same reply growing on a bare page, with the
//                           program's style sheets and the transcript's
//                           elements but none of its scripts, where a few
//                           lines append each block, list item and table
//                           row once when its line is complete and draw
//                           the unfinished line again, every frame, on the
//                           same schedule (what the browser itself needs
//                           for that growth: bench/stream_floor.js)
//   page_stream_finish      time from the final stream event's write to
//                           the final paint (the outcome strip drawn and
//                           the frame after it) over 100 ms
// VARNOC_STREAM_FLOOR=0 leaves the floor out.
// A key's latency runs from the moment node sends it to the frame that shows
// its letter (the page stamps the end of the frame after its input event);
// both ends read the machine's one clock (performance.timeOrigin +
// performance.now() in node and in the page). The gateway writes each piece
// when the benchmark releases it, on the reply's schedule, and the final one
// (the end of the reply) only after all the text is out, so that the time of
// its write is known; the figure includes the harness's passing it on. Each round runs in a new
// conversation (VARNOC_STREAM_ROUNDS, default 2). Runs against the harness
// and headless Chromium of the browser tests (desktop/web_tests/lib/env.js):
// VARNOC_HARNESS / VARNOC_FAKES name the binaries. Prints VARNOC_RATIO and
// VARNOC_FIGURE lines for scripts/bench.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const h = require('../desktop/web_tests/conversation_helpers');
const { openPage } = require('../desktop/web_tests/lib/env');
const md = require('../desktop/internal/api/static/app/markdown.js');
const floor = require('./stream_floor.js');
const kFloorPage = fs.readFileSync(path.join(__dirname, 'stream_floor.html'), 'utf8');

const kWords = 20000;
const kItems = 2500;
const kPieces = 7000;
const kPieceGapMs = 5;  // 7,000 pieces 5 ms apart: 35 s
const kStreamMs = kPieces * kPieceGapMs;
const kKeyGapMs = 250;
const kIdleKeys = 140;
const kRounds = Number(process.env.VARNOC_STREAM_ROUNDS || 2);
const kFloor = process.env.VARNOC_STREAM_FLOOR !== '0';
const kGiveUpMs = 120000;

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(values, percent) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * percent) / 100))];
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// A reply of kWords words as a model writes one: paragraphs of about 60
// words, now and then a bullet list or a code block.
function replyText() {
  const vocabulary = ['the', 'function', 'reads', 'a', '**file**', 'and', 'returns', 'its', 'lines',
    'so', 'that', 'each', '`caller`', 'can', 'check', 'what', 'changed', 'in', '*this*', 'module'];
  const out = [];
  let words = 0;
  let block = 0;
  while (words < kWords) {
    block += 1;
    if (block % 7 === 0) {
      out.push('```js');
      for (let i = 0; i < 6 && words < kWords; i++, words += 4) out.push(`const line${block}_${i} = read(${i});`);
      out.push('```', '');
    } else if (block % 5 === 0) {
      for (let i = 0; i < 4 && words < kWords; i++, words += 6) out.push(`- step ${i} checks the ${vocabulary[i]} output`);
      out.push('');
    } else {
      const line = [];
      for (let i = 0; i < 60 && words < kWords; i++, words++) line.push(vocabulary[(block * 7 + i) % vocabulary.length]);
      out.push(line.join(' ') + '.', '');
    }
  }
  return out.join('\n');
}

// A reply that is one long list, or one long table, after a line of prose.
function listText() {
  const out = ['Here is every file the change touches:', ''];
  for (let i = 0; i < kItems; i++) out.push(`- item ${i}: \`src/mod${i % 40}/file${i}.cc\` reads its **input** and checks the *result*`);
  return out.join('\n') + '\n';
}

function tableText() {
  const out = ['The timings of every check:', '', '| # | file | status | time |', '|---|------|:------:|-----:|'];
  for (let i = 0; i < kItems; i++) out.push(`| ${i} | \`src/mod${i % 40}/file${i}.cc\` | **ok** | ${(i * 7) % 300} ms |`);
  return out.join('\n') + '\n';
}

// The text cut into kPieces pieces of about the same number of words.
function pieces(text) {
  const tokens = text.match(/\S+\s*/g);
  const out = [];
  for (let i = 0; i < kPieces; i++) {
    const from = Math.floor((i * tokens.length) / kPieces);
    const to = Math.floor(((i + 1) * tokens.length) / kPieces);
    out.push(tokens.slice(from, to).join(''));
  }
  out[0] = text.slice(0, text.length - text.trimStart().length) + out[0];
  return out;
}

// The gateway's reply: the first piece at once, every other piece and the
// end of the reply each when released (streamPieces).
function streamedReply(texts) {
  const frame = (payload) => `data: ${JSON.stringify(payload)}\n\n`;
  const list = texts.map((text, i) => ({ data: frame(h.content(text)), waitForRelease: i > 0 }));
  list.push({ data: frame(h.finish('stop')) + frame(h.usage(10, 5)) + 'data: [DONE]\n\n', waitForRelease: true });
  return { path: '/chat/completions', status: 200, contentType: 'text/event-stream', pieces: list };
}

// Releases the held pieces on the reply's schedule (one every kPieceGapMs
// from `start`, in small batches), then, once all the text is out, the end
// of the reply; resolves with the time of that last release.
async function streamPieces(env, start) {
  let released = 1;  // the first piece went out at once
  while (released < kPieces) {
    await sleep(10);
    const due = Math.min(kPieces, 1 + Math.floor((now() - start) / kPieceGapMs));
    if (due > released) {
      await env.fakes.gateway.release(due - released);
      released = due;
    }
  }
  // The gateway writes a released piece at once: after this pause the text
  // is all written and the last piece is the only one left.
  await sleep(200);
  const at = now();
  await env.fakes.gateway.release(1);
  return at;
}

// In the page: stamps, for the i-th letter of the composer, the end of the
// frame after its input event; and the end of the frame after the outcome
// strip of a finished turn appeared.
function instrument(page) {
  return page.evaluate(() => {
    const input = document.getElementById('composer-input');
    const afterFrame = (done) => requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => done(performance.timeOrigin + performance.now());
      channel.port2.postMessage(0);
    });
    window.benchKeys = [];
    if (!window.benchWired) {
      window.benchWired = true;
      input.addEventListener('input', () => {
        const i = input.value.length - 1;
        if (i < 0) return;
        afterFrame((t) => {
          if (!window.benchKeys[i]) window.benchKeys[i] = t;
        });
      });
      const transcript = document.getElementById('transcript');
      new MutationObserver(() => {
        if (window.benchFinished || !window.benchWatching) return;
        if (transcript.querySelector('.entry-assistant:last-child .outcome[data-status="completed"]')) {
          window.benchFinished = -1;
          afterFrame((t) => { window.benchFinished = t; });
        }
      }).observe(transcript, { childList: true, subtree: true });
    }
    window.benchFinished = 0;
    window.benchWatching = false;
  });
}

// Presses `count` letters kKeyGapMs apart (or until `stop()` holds), each
// sent without waiting for the last; the latencies in ms.
async function pressKeys(page, count, stop) {
  await page.evaluate(() => { window.benchKeys = []; });
  const sent = [];
  const presses = [];
  for (let i = 0; i < count && !(stop && stop()); i++) {
    const due = (sent.length ? sent[0] : now()) + i * kKeyGapMs;
    const wait = due - now();
    if (wait > 0) await sleep(wait);
    sent.push(now());
    presses.push(page.keyboard.press(String.fromCharCode(97 + (i % 26))));
  }
  // A page that cannot keep up may not paint them for minutes: a key not
  // painted within kGiveUpMs counts with the time waited (a lower bound).
  const painting = page.waitForFunction((n) => window.benchKeys.filter(Boolean).length >= n, sent.length,
    { timeout: kGiveUpMs }).catch(() => {});
  await Promise.race([Promise.all(presses), sleep(kGiveUpMs)]);
  await painting;
  const gaveUp = now();
  const painted = await page.evaluate(() => window.benchKeys);
  const late = sent.filter((t, i) => !painted[i]).length;
  if (late) console.log(`${late} of ${sent.length} keys not painted within ${kGiveUpMs / 1000} s`);
  return sent.map((t, i) => (painted[i] || gaveUp) - t);
}

async function round(env, text, texts, index) {
  const page = env.page;
  await page.getByRole('button', { name: 'New Chat' }).click();
  await page.waitForFunction(() => state.sessionId === null && state.messages.length === 0);
  await instrument(page);
  const input = page.locator('#composer-input');

  // The idle page.
  await input.fill('');
  await input.focus();
  const idle = await pressKeys(page, kIdleKeys);

  // The stream.
  await env.fakes.gateway.enqueue(streamedReply(texts));
  await h.send(page, `Write the long report ${index}`);
  await page.evaluate(() => { window.benchWatching = true; });
  await page.waitForFunction(() => {
    const prose = document.querySelector('#transcript .entry-assistant:last-child .prose');
    return prose && prose.textContent.length > 0;
  }, null, { timeout: 30000 });
  const streamStart = now();
  const streamer = streamPieces(env, streamStart);
  let textOut = false;
  streamer.then(() => { textOut = true; });
  await input.focus();
  // Keys while the text streams; the last one well before the end.
  const streaming = await pressKeys(page, Math.floor(kStreamMs / kKeyGapMs),
    () => textOut || now() - streamStart > kStreamMs - kKeyGapMs);
  const released = await streamer;
  await page.waitForFunction(() => window.benchFinished > 0, null, { timeout: 300000 });
  const finished = await page.evaluate(() => window.benchFinished);
  const shown = await page.evaluate(() =>
    document.querySelector('#transcript .entry-assistant:last-child .assistant-content').textContent.length);
  const finishMs = finished - released;

  const idleP99 = percentile(idle, 99);
  const streamP99 = percentile(streaming, 99);
  console.log(`round ${index}: idle keys p50 ${percentile(idle, 50).toFixed(1)} ms p99 ${idleP99.toFixed(1)} ms; ` +
    `${streaming.length} keys during the stream p50 ${percentile(streaming, 50).toFixed(1)} ms ` +
    `p99 ${streamP99.toFixed(1)} ms max ${Math.max(...streaming).toFixed(1)} ms; ` +
    `final event to final paint ${finishMs.toFixed(1)} ms; ${shown} characters shown of a ${text.length}-character reply`);
  return { input: streamP99 / idleP99, finish: finishMs / 100, streamP99, idleP99, finishMs };
}

async function floorRound(env, texts, steps, index) {
  const page = env.page;
  const origin = new URL(env.url).origin;
  await page.route(`${origin}/bench-floor`, (route) => route.fulfill({ body: kFloorPage, contentType: 'text/html' }));
  await page.goto(`${origin}/bench-floor`);
  await page.waitForLoadState('load');
  await instrument(page);
  await page.locator('#composer-input').focus();
  const streamStart = now();
  let grown = false;
  const growing = page.evaluate(floor.grow, { texts, steps, gapMs: kPieceGapMs }).then(() => { grown = true; });
  const streaming = await pressKeys(page, Math.floor(kStreamMs / kKeyGapMs),
    () => grown || now() - streamStart > kStreamMs - kKeyGapMs);
  await growing;
  const streamP99 = percentile(streaming, 99);
  console.log(`floor round ${index}: ${streaming.length} keys while the same reply grows on a bare page ` +
    `p50 ${percentile(streaming, 50).toFixed(1)} ms p99 ${streamP99.toFixed(1)} ms max ${Math.max(...streaming).toFixed(1)} ms`);
  return streamP99;
}

const kCases = {
  prose: { text: replyText, suffix: '', what: '20,000 words stream in', target: '≤ 1.5' },
  list: { text: listText, suffix: '_list', what: `a list of ${kItems.toLocaleString('en')} items streams in`, target: '≤ 2' },
  table: { text: tableText, suffix: '_table', what: `a table of ${kItems.toLocaleString('en')} rows streams in`, target: '≤ 2' },
};

async function main() {
  const names = (process.env.VARNOC_STREAM_CASES || 'prose,list,table').split(',').filter(Boolean);
  for (const name of names) if (!kCases[name]) throw new Error(`no stream case named ${name}`);
  const env = await h.startConversation();
  try {
    let index = 0;
    for (const name of names) {
      const kind = kCases[name];
      const text = kind.text();
      const texts = pieces(text);
      if (texts.join('') !== text) throw new Error('the pieces do not make up the reply');
      console.log(`case ${name}:`);
      const results = [];
      for (let i = 1; i <= kRounds; i++) results.push(await round(env, text, texts, ++index));
      const floors = [];
      if (kFloor) {
        const steps = floor.growthSteps(text, md);
        for (let i = 1; i <= kRounds; i++) floors.push(await floorRound(env, texts, steps, i));
        await openPage(env);
        await env.page.locator('#composer-input').waitFor();
      }
      const line = (ratio, values, target) => {
        console.log(`VARNOC_RATIO|${ratio}|${Math.min(...values).toFixed(3)}|${median(values).toFixed(3)}|${target}`);
      };
      line(`page_stream${kind.suffix}_input_p99`, results.map((r) => r.input), kind.target);
      if (floors.length) {
        // Each round of the program over the floor round of the same number.
        line(`page_stream${kind.suffix}_input_p99_floor`, results.map((r, i) => r.streamP99 / floors[i]), '≤ 1.2');
      }
      line(`page_stream${kind.suffix}_finish`, results.map((r) => r.finish), '≤ 1');
      console.log(`VARNOC_FIGURE|key-to-paint p99 while ${kind.what}, median|${median(results.map((r) => r.streamP99)).toFixed(1)} ms|(beside the idle page's ${median(results.map((r) => r.idleP99)).toFixed(1)} ms)`);
      if (floors.length) {
        console.log(`VARNOC_FIGURE|key-to-paint p99 on the floor page (${name}), median|${median(floors).toFixed(1)} ms|(its ratio to the idle page ${median(floors.map((f, i) => f / results[i].idleP99)).toFixed(2)})`);
      }
      console.log(`VARNOC_FIGURE|final stream event to final paint (${name}), median|${median(results.map((r) => r.finishMs)).toFixed(1)} ms|≤ 100 ms`);
    }
  } finally {
    await env.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

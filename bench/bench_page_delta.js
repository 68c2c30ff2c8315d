// The latency of one streamed delta on to the page: a reply of the fake
// gateway whose pieces each wait for a release, and for each piece the time
// from the release (the gateway writes the piece at once) to its text in the
// page's transcript, seen by a MutationObserver on the transcript. Both ends
// read the machine's one clock (performance.timeOrigin + performance.now()
// in node and in the page). The figure includes the control request that
// releases the piece (node to the fakes, one way); its round trip is printed
// beside it. Runs against the harness and headless Chromium of the browser
// tests (desktop/web_tests/lib/env.js): VARNOC_HARNESS / VARNOC_FAKES name the
// binaries. Prints VARNOC_FIGURE lines for scripts/bench.
'use strict';

const { performance } = require('node:perf_hooks');
const h = require('../desktop/web_tests/conversation_helpers');

const kDeltas = 200;
const kGapMs = 15;  // between releases, so that each delta is measured alone

function percentile(values, percent) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * percent) / 100))];
}

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const env = await h.startConversation();
  try {
    const page = env.page;
    // Words that no other word contains: " w1;" is not in " w10;".
    const words = Array.from({ length: kDeltas }, (_, i) => ` w${i};`);
    await env.fakes.gateway.enqueue(h.heldTextReply(words));
    // The observer stamps each word the first time the transcript shows it.
    await page.evaluate((count) => {
      window.benchSeen = new Array(count).fill(0);
      window.benchNext = 0;
      const transcript = document.querySelector('#transcript');
      const look = () => {
        const stamp = performance.timeOrigin + performance.now();
        const text = transcript.textContent;
        while (window.benchNext < count && text.includes(` w${window.benchNext};`)) {
          window.benchSeen[window.benchNext++] = stamp;
        }
      };
      new MutationObserver(look).observe(transcript, { childList: true, subtree: true, characterData: true });
    }, kDeltas);
    await h.send(page, 'Stream the words');
    await page.waitForFunction(() => window.benchNext >= 1, null, { timeout: 30000 });

    const released = new Array(kDeltas).fill(0);
    const roundTrips = [];
    for (let i = 1; i < kDeltas; i++) {
      await sleep(kGapMs);
      released[i] = now();
      await env.fakes.gateway.release(1);
      roundTrips.push(now() - released[i]);
    }
    await page.waitForFunction((count) => window.benchNext >= count, kDeltas, { timeout: 30000 });
    await env.fakes.gateway.release(1);  // the end of the reply
    await h.waitForStatus(page, 'completed');

    const seen = await page.evaluate(() => window.benchSeen);
    const latencies = [];
    for (let i = 1; i < kDeltas; i++) latencies.push(seen[i] - released[i]);
    const p50 = percentile(latencies, 50);
    const p99 = percentile(latencies, 99);
    console.log(`${latencies.length} deltas: p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms, ` +
      `max ${Math.max(...latencies).toFixed(2)} ms; the release request's round trip ` +
      `p50 ${percentile(roundTrips, 50).toFixed(2)} ms`);
    console.log(`VARNOC_FIGURE|delta latency, gateway write to text in the page, p50|${p50.toFixed(2)} ms|(beside p99)`);
    console.log(`VARNOC_FIGURE|delta latency, gateway write to text in the page, p99|${p99.toFixed(2)} ms|(no target of its own)`);
  } finally {
    await env.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

// The page's cost of reopening a long conversation: a conversation of 10,000
// events (5,000 user and assistant messages) in the store, the page on its
// folder, and the time from a click on its sidebar row to the transcript
// drawn (its entries in the document and the frame after them painted),
// measured inside the page; the median of 3 opens, each after New Chat.
// Runs against the harness and headless Chromium of the browser tests
// (desktop/web_tests/lib/env.js): VARNOC_HARNESS / VARNOC_FAKES name the
// binaries (a sanitizer build's harness is slower than the program).
// Prints VARNOC_FIGURE lines for scripts/bench.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startEnv, openPage } = require('../desktop/web_tests/lib/env');

const kEvents = 10000;
const kOpens = 3;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function main() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'varnoc-bench-page-'));
  const workspace = path.join(base, 'work');
  fs.mkdirSync(workspace);
  const messages = [];
  for (let i = 0; i < kEvents; i++) {
    messages.push(i % 2 === 0
      ? { role: 'user', text: `Question ${i / 2}: what does the function on line ${i} do?` }
      : { role: 'assistant', text: `It reads the **file** and returns its lines; step ${i} of the work.` });
  }
  const env = await startEnv({
    noAuth: true,
    env: { GORVANE_API_KEY: 'bench-key' },
    seed: [{ workspace, sessions: [{ id: 'long', messages, updated: Date.now() }] }],
    localStorage: { lastWorkspace: workspace },
  });
  try {
    const page = env.page;
    await openPage(env);
    await page.locator('.chat-row[data-session-id="long"]').waitFor();
    const times = [];
    const apiTimes = [];
    for (let i = 0; i < kOpens; i++) {
      await page.getByRole('button', { name: 'New Chat' }).click();
      await page.waitForFunction(() => state.sessionId === null);
      const ms = await page.evaluate(() => new Promise((resolve, reject) => {
        const start = performance.now();
        document.querySelector('.chat-row[data-session-id="long"]').click();
        const give = performance.now() + 30000;
        const poll = () => {
          if (state.sessionId === 'long' && document.querySelectorAll('#transcript .entry').length > 0) {
            // The frame after the entries arrived is the one that shows them.
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
          } else if (performance.now() > give) {
            reject(new Error('the transcript was not drawn'));
          } else {
            requestAnimationFrame(poll);
          }
        };
        poll();
      }));
      const drawn = await page.evaluate(() => document.querySelectorAll('#transcript .entry').length);
      // The local API's part alone: the same read the page makes.
      const fetchMs = await page.evaluate(async (folder) => {
        const start = performance.now();
        const response = await fetch(`/api/sessions/long?workspace=${encodeURIComponent(folder)}`);
        await response.text();
        return performance.now() - start;
      }, workspace);
      console.log(`open ${i + 1}: ${ms.toFixed(1)} ms, ${drawn} entries drawn; the API read alone ${fetchMs.toFixed(1)} ms`);
      apiTimes.push(fetchMs);
      times.push(ms);
    }
    console.log(`VARNOC_FIGURE|reopen 10,000 events to a drawn transcript in the page, median|${median(times).toFixed(1)} ms|≤ 300 ms`);
    console.log(`VARNOC_FIGURE|reopen 10,000 events: the API read in the page, median|${median(apiTimes).toFixed(1)} ms|(its part)`);
  } finally {
    await env.close();
    fs.rmSync(base, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

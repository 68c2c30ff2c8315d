// Helpers of the team workspace's browser tests: held turn requests, the
// card's and the gate footer's texts, the inspector's tabs and screenshots.
// Team states are prepared on disk (lib/team_state.js).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { until } = require('./conversation_helpers');

// Holds turn requests on the page: each POST /api/turns waits until the
// test calls release(), then gets a stream that starts and finishes.
async function holdTurns(env) {
  const held = { bodies: [], waiting: [] };
  await env.page.route('**/api/turns', async (route) => {
    held.bodies.push(JSON.parse(route.request().postData()));
    await new Promise((resolve) => held.waiting.push(resolve));
    const frames = [
      `event: started\ndata: ${JSON.stringify({ turnId: 'turn-1', sessionId: 'session-1' })}\n\n`,
      `event: done\ndata: ${JSON.stringify({ steps: 1, cacheHit: 0 })}\n\n`,
    ];
    await route.fulfill({ status: 200, contentType: 'text/event-stream', body: frames.join('') });
  });
  held.release = () => {
    for (const resolve of held.waiting.splice(0)) resolve();
  };
  return held;
}

// The card's texts: {title, description, steps: [state], marks, progress,
// action}.
function card(page) {
  return page.evaluate(() => ({
    title: document.getElementById('team-title').textContent,
    description: document.getElementById('team-description').textContent,
    steps: Array.from(document.querySelectorAll('#team-steps li')).map((li) => li.dataset.state),
    marks: Array.from(document.querySelectorAll('#team-steps .team-step-mark')).map((m) => m.textContent),
    progress: document.getElementById('team-progress').textContent,
    action: Array.from(document.querySelectorAll('#team-action button')).map((b) => b.textContent),
    notice: document.getElementById('team-notice').hidden ? '' : document.getElementById('team-notice').textContent,
  }));
}

// The gate footer: null when hidden, else {text, button, disabled}.
function gate(page) {
  return page.evaluate(() => {
    const footer = document.getElementById('team-gate');
    if (footer.hidden) return null;
    const button = document.getElementById('team-gate-button');
    return { text: document.getElementById('team-gate-text').textContent, button: button.textContent,
      disabled: button.disabled };
  });
}

// The gate footer once it is shown, read in the same look that finds it
// shown: the page hides the footer while it draws the open tab again (a
// turn's start, a status refresh), so a separate read may find it hidden.
async function shownGate(page) {
  const handle = await page.waitForFunction(() => {
    if (document.getElementById('team-gate').hidden) return false;
    const button = document.getElementById('team-gate-button');
    return { text: document.getElementById('team-gate-text').textContent, button: button.textContent,
      disabled: button.disabled };
  });
  return handle.jsonValue();
}

// Opens the inspector on a tab and waits until its pane has content.
async function openTab(page, tab) {
  await page.evaluate((t) => window.TeamWorkspace.openInspector(t), tab);
  await page.waitForFunction((t) => {
    const pane = document.getElementById(`team-pane-${t}`);
    return pane && !pane.hidden && pane.textContent.length > 0;
  }, tab);
}

// Saves a screenshot as team-NAME.png in VARNOC_SCREENS, when that is set.
async function screenshot(page, name) {
  const dir = process.env.VARNOC_SCREENS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `team-${name}.png`) });
}

module.exports = {
  holdTurns, card, gate, shownGate, openTab, screenshot, until,
};

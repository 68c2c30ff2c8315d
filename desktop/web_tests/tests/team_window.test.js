// The team workspace panel in the window: beside the main column at the
// window's default size, over it in a narrower window with the composer's
// Send and Model still usable, also once the composer has grown; one Escape
// closes one dialog (the cloud dialog over the panel); running-app
// addresses on [::1] and on port 80.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openTab, screenshot } = require('../team_helpers');
const { withDiskTeam, stages } = require('../lib/team_state');

// The boxes of the panel, the main column, the team card and the composer's
// buttons, and whether a click at the middle of each button reaches it.
function layout(page) {
  return page.evaluate(() => {
    const box = (id) => {
      const b = document.getElementById(id).getBoundingClientRect();
      return { left: b.left, top: b.top, right: b.right, bottom: b.bottom };
    };
    const reachable = (id) => {
      const b = document.getElementById(id).getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
      return !!(hit && hit.closest(`#${id}`));
    };
    return {
      inspector: box('inspector'), main: box('main'), card: box('team-card'), composer: box('composer'),
      send: reachable('sendButton'), model: reachable('modelButton'), window: innerWidth,
    };
  });
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

test('the panel stands beside the main column at 1180×820 and leaves the composer free when it overlays', async () => {
  // The window's default size, and narrower ones (down to its minimum).
  for (const [width, height, beside] of [[1180, 820, true], [1000, 820, false], [880, 600, false]]) {
    await withDiskTeam({ viewport: { width, height }, state: { steps: stages.awaitingDesign() } }, async (env) => {
      const page = env.page;
      await page.evaluate(() => window.TeamWorkspace.refresh());
      await openTab(page, 'preview');
      await page.locator('#team-gate-button').waitFor();
      const got = await layout(page);
      const size = `${width}×${height}`;
      if (beside) {
        assert.ok(got.main.right <= got.inspector.left, `${size}: the main column ends where the panel starts`);
        assert.ok(!overlaps(got.inspector, got.card), `${size}: the team card is not covered`);
      } else {
        assert.ok(got.inspector.left < got.main.right, `${size}: the panel overlays the main column`);
        assert.ok(got.inspector.bottom <= got.composer.top, `${size}: the panel ends above the composer`);
      }
      assert.ok(!overlaps(got.inspector, got.composer), `${size}: the composer is not covered`);
      assert.equal(got.send, true, `${size}: Send is reachable`);
      assert.equal(got.model, true, `${size}: Model is reachable`);
      if (!beside) {
        // A composer grown by a few lines pushes the panel's end up with it.
        const before = got.composer.top;
        await page.locator('#composer-input').fill('one\ntwo\nthree\nfour');
        await page.waitForFunction((top) => document.getElementById('composer').getBoundingClientRect().top < top - 20, before);
        await page.waitForFunction(() => document.getElementById('inspector').getBoundingClientRect().bottom <=
          document.getElementById('composer').getBoundingClientRect().top);
        await page.locator('#composer-input').fill('');
      }
      // The gate's button in the panel stays usable too.
      assert.equal(await page.isVisible('#team-gate-button'), true);
      await screenshot(page, `panel-${width}x${height}`);
      // Model opens its popover with the panel open, and closes it again.
      await page.click('#modelButton');
      await page.locator('#modelPopover').waitFor();
      await page.click('#modelButton');
      await page.locator('#modelPopover').waitFor({ state: 'hidden' });
    });
  }
});

test('Escape in the cloud dialog closes that dialog, not the panel behind it', async () => {
  await withDiskTeam({ state: { steps: stages.awaitingDesign() } }, async (env) => {
    const page = env.page;
    await page.evaluate(() => window.TeamWorkspace.refresh());
    await openTab(page, 'plan');
    await page.evaluate(() => window.QuarnelWorkspace.open('files'));
    await page.locator('#cloud-workspace[open]').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#cloud-workspace[open]').waitFor({ state: 'detached' });
    assert.equal(await page.isVisible('#inspector'), true, 'the panel stays open');
    // The next Escape closes the panel.
    await page.keyboard.press('Escape');
    await page.locator('#inspector').waitFor({ state: 'hidden' });
  });
});

test('running-app addresses: [::1] is framed as localhost; port 80 is refused only on a page served on port 80', async () => {
  await withDiskTeam({ state: { steps: stages.awaitingDesign() } }, async (env) => {
    const page = env.page;
    await page.evaluate(() => window.TeamWorkspace.refresh());
    await openTab(page, 'preview');
    await page.click('[data-source="app"]');
    // An app on [::1] is framed on the same loopback host by a name the
    // page's frame policy allows (a refused frame reports a violation).
    await page.evaluate(() => {
      window.frameViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.frameViolations.push(e.blockedURI));
    });
    await page.fill('#team-app-url', 'http://[::1]:5173/');
    await page.press('#team-app-url', 'Enter');
    assert.equal(await page.textContent('#team-app-hint'), 'Previewing http://[::1]:5173/');
    assert.equal(await page.$eval('#team-frame iframe', (f) => f.src), 'http://localhost:5173/');
    await page.waitForTimeout(300);
    assert.deepEqual(await page.evaluate(() => window.frameViolations), []);
    const frameAddress = (v) => page.evaluate((a) => window.TeamWorkspace.rules.frameAddress(a), v);
    assert.equal(await frameAddress('https://[::1]/app?x=1'), 'https://localhost/app?x=1');
    assert.equal(await frameAddress('http://127.0.0.1:3000/'), 'http://127.0.0.1:3000/');

    // The rule about the page's own port, for the page's possible places.
    const rule = (value, where) => page.evaluate(([v, w]) =>
      window.TeamWorkspace.rules.localPreviewURL(v, { href: w }), [value, where]);
    const own = 'Use your application’s port, rather than the desktop app’s port.';
    const table = [
      ['http://localhost/', 'varnoc://app/index.html', { url: 'http://localhost/' }],
      ['http://127.0.0.1:80/', 'varnoc://app/', { url: 'http://127.0.0.1/' }],
      ['http://localhost/', 'http://127.0.0.1/', { error: own }],
      ['http://localhost:8080/', 'http://127.0.0.1:8080/', { error: own }],
      ['https://localhost/', 'https://127.0.0.1/', { error: own }],
      ['http://localhost/', 'https://127.0.0.1/', { url: 'http://localhost/' }],
    ];
    for (const [value, where, want] of table) assert.deepEqual(await rule(value, where), want, `${value} on ${where}`);
  });
});

// The appearance setting.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, withEnv, configured } = require('../lib/env');

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);
const pressed = (page) => page.locator('[data-theme-choice][aria-pressed="true"]').getAttribute('data-theme-choice');

test('the appearance follows the stored choice, the buttons and the system', async () => {
  await withEnv({ ...configured, colorScheme: 'dark', localStorage: { theme: 'sepia' } }, async (env) => {
    await openPage(env);
    const page = env.page;
    // An unknown stored value reads as system and is left alone.
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'sepia');
    await page.locator('#account-button').click();
    assert.equal(await pressed(page), 'system');
    // The system's setting applies at once while the preference is system.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'sepia');

    await page.getByRole('button', { name: 'Dark', exact: true }).click();
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    assert.equal(await pressed(page), 'dark');
    // An Appearance button leaves the menu open; the system no longer counts.
    assert.equal(await page.locator('#account-menu').isVisible(), true);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.equal(await theme(page), 'dark');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#account-menu').isVisible(), false);

    // The stored choice is applied before the first paint of the next load.
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    assert.equal(await theme(page), 'dark');
  });
});

test('the sidebar toggle hides the sidebar and remembers it', async () => {
  await withEnv(configured, async (env) => {
    await openPage(env);
    const page = env.page;
    await page.getByRole('button', { name: 'Toggle project sidebar' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('sidebarCollapsed')), 'true');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'true');
    assert.equal(await page.locator('#layout').evaluate((n) => n.classList.contains('sidebar-collapsed')), true);
  });
});

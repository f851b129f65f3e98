// The web view in headless Chromium against the real vlx-rest on the simulated rig: what a
// user sees and does on the page, checked against the server's own API.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch, openPage } from './support/browser.mjs';
import { until, VlxRest } from './support/vlxrest.mjs';

const DEMO_TARGETS = ['TargetA', 'TargetB', 'TargetC'];
// The default rig's cameras (sim.xml); pictures are sent 512 pixels wide.
const RIG_WIDTH = 1280;
const RIG_HEIGHT = 1024;

// Names of the targets whose label the 3D view shows now.
function labelsShown(page) {
  return page.evaluate(() => [...document.querySelectorAll('.target-label')]
    .filter((label) => label.isConnected && label.style.display !== 'none')
    .map((label) => label.textContent));
}

const framesReceived = (page) => page.evaluate(() => window.vlx.feed.received);

describe('web view on the simulated rig', { timeout: 240000 }, () => {
  let server;
  let browser;
  let page;
  let problems;

  before(async () => {
    server = new VlxRest();
    await server.start();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await server?.remove();
  });

  test('loads without console errors and names the three demo targets in the view within 3 s', async () => {
    assert.equal((await server.post('Start')).status, 200);
    const loaded = Date.now();
    ({ page, problems } = await openPage(browser.context, server.url));
    await page.waitForFunction((names) => {
      const shown = [...document.querySelectorAll('.target-label')]
        .filter((label) => label.isConnected && label.style.display !== 'none')
        .map((label) => label.textContent);
      return names.every((name) => shown.includes(name));
    }, DEMO_TARGETS, { timeout: Math.max(1, 3000 - (Date.now() - loaded)) });
    const listed = await page.locator('table.targets tr[data-target]').evaluateAll(
      (rows) => rows.map((row) => row.dataset.target));
    assert.deepEqual(listed, DEMO_TARGETS);
    assert.equal(await page.locator('[data-field="state"] .value').textContent(), 'Tracking');
    assert.equal(await page.locator('[data-field="visible"] .value').textContent(), '3');
    assert.deepEqual(problems, []);
  });

  test('the status switch of a target changes GetTargetStatus', async () => {
    const status = async () => (await server.get('GetTargetStatus?TargetB')).body.TargetStatus;
    assert.equal(await status(), true);
    await page.locator('tr[data-target="TargetB"] input[name="status"]').click();
    await until('TargetB to be switched off', async () => (await status()) === false);
    await until('the view to drop TargetB', async () => !(await labelsShown(page)).includes('TargetB'));
    await page.locator('tr[data-target="TargetB"] input[name="status"]').click();
    await until('TargetB to be switched on', async () => (await status()) === true);
    await until('the view to show TargetB', async () => (await labelsShown(page)).includes('TargetB'));
  });

  test('an id typed in the panel reaches the server', async () => {
    const id = page.locator('tr[data-target="TargetA"] input[name="id"]');
    await id.fill('17');
    await id.press('Enter');
    await until('TargetA to get id 17', async () => (await server.get('SendModelID?TargetA')).body.id === 17);
  });

  test('Pause stops the frames and Start brings them back', async () => {
    await page.locator('button[name="pause"]').click();
    // Frames already on their way may still arrive; then the counter must stand still.
    let last = -1;
    await until('the frame counter to stop', async () => {
      const now = await framesReceived(page);
      const stopped = now === last;
      last = now;
      return stopped;
    }, { everyMs: 700 });
    const counter = page.locator('[data-field="frames"] .value');
    const shown = await counter.textContent();
    await new Promise((resolve) => setTimeout(resolve, 1500)); // a window in which nothing may come
    assert.equal(await framesReceived(page), last);
    assert.equal(await counter.textContent(), shown);
    await until('the state to read Paused', async () =>
      (await page.locator('[data-field="state"] .value').textContent()) === 'Paused');

    await page.locator('button[name="start"]').click();
    await until('frames to come again', async () => (await framesReceived(page)) > last + 10);
  });

  test('a camera tile shows a JPEG picture in the rig\'s aspect ratio', async () => {
    await page.locator('input[name="camera-images"]').check();
    await page.waitForFunction(() => document.querySelector('.tile img')?.naturalWidth > 0, null,
      { timeout: 10000 });
    const tile = await page.evaluate(async () => {
      const image = document.querySelector('.tile img');
      const bytes = new Uint8Array(await (await fetch(image.src)).arrayBuffer());
      return {
        width: image.naturalWidth,
        height: image.naturalHeight,
        start: [bytes[0], bytes[1]],
        caption: image.closest('.tile').querySelector('figcaption').textContent,
      };
    });
    assert.equal(tile.width, 512);
    assert.equal(tile.height, Math.floor((RIG_HEIGHT * 512) / RIG_WIDTH));
    assert.deepEqual(tile.start, [0xff, 0xd8]); // a JPEG's start-of-image marker
    assert.notEqual(tile.caption, '');
    await page.locator('input[name="camera-images"]').uncheck();
    await until('the tiles to go', async () => (await page.locator('.tile').count()) === 0);
  });

  test('a value the server refuses comes back as a readable message', async () => {
    const filter = page.locator('input[name="position-filter"]');
    await filter.fill('1.5');
    await filter.press('Enter');
    const message = page.locator('.message.error .text', { hasText: 'Position filter value not in range' });
    await message.waitFor({ timeout: 5000 });
    assert.match(await message.textContent(), /^SetPositionFilter: Position filter value not in range \[0, 0\.99\] \(1\.5\)\.$/);
    // The field shows what the tracker holds again.
    await until('the field to show the server\'s value', async () => Number(await filter.inputValue()) < 1);
    await page.locator('.message.error .close').first().click();
  });

  test('says so while the server is away and carries on when it is back', async () => {
    await server.stop();
    const banner = page.locator('#connection');
    await banner.waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await banner.textContent(), /not answering/);
    assert.equal(await page.locator('[data-field="state"] .value').textContent(), 'Server away');

    await server.start();
    await banner.waitFor({ state: 'hidden', timeout: 15000 });
    await page.locator('.message', { hasText: 'The server is back.' }).waitFor({ timeout: 5000 });
    // A restarted server idles until asked to track; the page's streams are open again.
    const before = await framesReceived(page);
    await page.locator('button[name="start"]').click();
    await until('frames from the new server', async () => (await framesReceived(page)) > before + 10,
      { timeoutMs: 15000 });
  });
});

// The web view in headless Chromium against the real vlx-rest on the simulated rig: what a
// user sees and does on the page, checked against the server's own API.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, openPage } from './support/browser.mjs';
import { BIN_DIR, until, VlxRest } from './support/vlxrest.mjs';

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

const statusField = (page, key) => page.locator(`[data-field="${key}"] .value`).textContent();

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
    await until('the status bar to show the tracking state', async () =>
      (await statusField(page, 'state')) === 'Tracking' && (await statusField(page, 'visible')) === '3');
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

  test('the view starts with every camera of the rig in sight', async () => {
    const box = await page.locator('#view').boundingBox();
    await until('the four cameras in the view', async () =>
      (await page.evaluate(() => window.vlx.view.projectCameras().length)) === 4);
    const cameras = await page.evaluate(() => window.vlx.view.projectCameras());
    for (const camera of cameras) {
      const [x, y] = camera.at;
      assert.ok(camera.inFront && x >= box.x && x <= box.x + box.width && y >= box.y && y <= box.y + box.height,
        `${camera.name} is out of sight at ${camera.at.map(Math.round)} (view ${box.width}x${box.height})`);
    }
  });

  test('the view orbits, pans and zooms with the mouse, and Reset view goes back', async () => {
    const camera = () => page.evaluate(() => {
      const { position, zoom } = window.vlx.view.camera;
      const { target } = window.vlx.view.controls;
      return [position.x, position.y, position.z, target.x, target.y, target.z, zoom].map((v) => v.toFixed(4));
    });
    const start = await camera();
    const box = await page.locator('#view').boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const drag = async (button, dx, dy) => {
      await page.mouse.move(cx, cy);
      await page.mouse.down({ button });
      await page.mouse.move(cx + dx, cy + dy, { steps: 5 });
      await page.mouse.up({ button });
    };
    await drag('left', 120, 0);
    const orbited = await camera();
    assert.notDeepEqual(orbited.slice(0, 3), start.slice(0, 3), 'a left drag does not orbit');
    assert.deepEqual(orbited.slice(3, 6), start.slice(3, 6), 'orbiting moved the centre');
    await drag('right', 80, 40);
    const panned = await camera();
    assert.notDeepEqual(panned.slice(3, 6), orbited.slice(3, 6), 'a right drag does not pan');
    await page.mouse.move(cx, cy);
    await page.mouse.wheel(0, -400);
    await until('the wheel to zoom in', async () => {
      const [x, y, z, tx, ty, tz] = (await camera()).map(Number);
      const [px, py, pz, ptx, pty, ptz] = panned.map(Number);
      return Math.hypot(x - tx, y - ty, z - tz) < Math.hypot(px - ptx, py - pty, pz - ptz) - 0.01;
    });
    await page.locator('button[name="reset-view"]').click();
    assert.deepEqual(await camera(), start);
  });

  test('trails draw where the targets went while switched on', async () => {
    const trail = () => page.evaluate(() => Math.min(...[...window.vlx.view.glyphs.values()]
      .filter((glyph) => glyph.seen).map((glyph) => (glyph.trail.visible ? glyph.trailCount : 0))));
    assert.equal(await trail(), 0);
    await page.locator('input[name="trail"]').check();
    await until('every target to leave a trail', async () => (await trail()) > 20);
    await page.locator('input[name="trail"]').uncheck();
    assert.equal(await trail(), 0);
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
      (await statusField(page, 'state')) === 'Paused');

    await page.locator('button[name="start"]').click();
    await until('frames to come again', async () => (await framesReceived(page)) > last + 10);
  });

  test('every camera tile shows a JPEG picture in the rig\'s aspect ratio', async () => {
    await page.locator('input[name="camera-images"]').check();
    // A shown picture: its size on the tile and the bytes it came from.
    const tile = await page.evaluate(async () => {
      const end = performance.now() + 10000;
      while (performance.now() < end) {
        const tiles = [...document.querySelectorAll('.tile')];
        const shown = tiles.length > 0 && tiles.every((t) => t.lastPicture) ? tiles[tiles.length - 1] : null;
        if (shown) {
          const picture = shown.querySelector('canvas.picture');
          const bytes = new Uint8Array(await shown.lastPicture.arrayBuffer());
          return {
            width: picture.width,
            height: picture.height,
            start: [bytes[0], bytes[1]],
            caption: shown.querySelector('figcaption').textContent,
          };
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      return null;
    });
    assert.ok(tile, 'not every camera showed a picture within 10 s');
    assert.equal(tile.width, 512);
    assert.equal(tile.height, Math.floor((RIG_HEIGHT * 512) / RIG_WIDTH));
    assert.deepEqual(tile.start, [0xff, 0xd8]); // a JPEG's start-of-image marker
    assert.notEqual(tile.caption, '');
    await page.locator('input[name="camera-images"]').uncheck();
    await until('the tiles to go', async () => (await page.locator('.tile').count()) === 0);
  });

  test('points-only mode shows each camera\'s blobs and the markers, and ends again', async () => {
    const pointsOnly = page.locator('input[name="points-only"]');
    await pointsOnly.check();
    await until('the state to read Points only', async () =>
      (await statusField(page, 'state')) === 'Points only');
    await until('camera points', () => page.evaluate(() => window.vlx.points.received > 10));
    const record = await page.evaluate(() => window.vlx.points.latest);
    assert.equal(record.Cameras.length, 4);
    assert.ok(record.Cameras.every((blobs) => blobs.length > 0), 'a camera without blobs');
    assert.equal(await page.locator('.tile canvas.blobs').count(), 4);
    assert.equal(await labelsShown(page).then((labels) => labels.length), 0, 'targets shown in points-only mode');
    await pointsOnly.uncheck();
    await until('the state to read Tracking', async () =>
      (await statusField(page, 'state')) === 'Tracking');
    await until('the view to name the targets again', async () => (await labelsShown(page)).length === 3);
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

  test('a stream the server refuses is reported with the server\'s reason', async () => {
    // Two picture streams are the server's limit: hold both, then ask the page for pictures.
    const held = await Promise.all([0, 1].map(async () => {
      const controller = new AbortController();
      const response = await fetch(`${server.url}VLXapi/StartRawImageDataStream`, { signal: controller.signal });
      assert.equal(response.status, 200);
      return controller;
    }));
    try {
      await page.locator('input[name="camera-images"]').check();
      await page.locator('.message.error .text', { hasText: 'StartRawImageDataStream: the server has two picture streams open' })
        .waitFor({ timeout: 10000 });
    } finally {
      for (const controller of held) controller.abort();
    }
    // Once they are gone the page's own stream gets through.
    await page.waitForFunction(() => [...document.querySelectorAll('.tile')].some((t) => t.lastPicture),
      null, { timeout: 15000 });
    await page.locator('input[name="camera-images"]').uncheck();
    await page.locator('.message.error .close').first().click();
  });

  test('says so while the server is away and carries on when it is back', async () => {
    await server.stop();
    const banner = page.locator('#connection');
    await banner.waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await banner.textContent(), /not answering/);
    await until('the state to read Server away', async () => (await statusField(page, 'state')) === 'Server away');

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

// A scene of one target the tracker does not know yet: a five-marker wand, every distance
// unique, moving slowly enough to be followed from frame to frame.
const WAND_SCENE = '<target><name>Wand</name>' +
  '<points>-0.100 0.000 0.000; -0.030 0.004 0.002; 0.050 -0.003 -0.001; 0.140 0.002 0.003; 0.020 0.065 0.004</points>' +
  '<motion><type>circular</type><centre>0 0 1.0</centre><radius>0.1</radius><period>20</period></motion>' +
  '</target>';

function sceneReplacement(scene) {
  const xml = fs.readFileSync(path.join(BIN_DIR, 'sim.xml'), 'utf8');
  const begin = xml.indexOf('<target>');
  const end = xml.indexOf('</loose>') + '</loose>'.length;
  return { [xml.slice(begin, end)]: scene };
}

describe('target training from the page', { timeout: 240000 }, () => {
  let server;
  let browser;

  before(async () => {
    server = new VlxRest({ grabber: 'sim.xml', replacements: sceneReplacement(WAND_SCENE) });
    // vlx-simrig stored the scene's wand as a model: the page is to learn it instead.
    fs.writeFileSync(path.join(server.dataFolder, 'models.db'), '');
    await server.start();
    assert.equal((await server.post('SetFramerate', { Framerate: 60 })).status, 200);
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await server?.remove();
  });

  test('a training run ends with a saved target that the tracker then recognises', async () => {
    const { page, problems } = await openPage(browser.context, server.url);
    assert.deepEqual((await server.get('GetTargetList')).body.TargetList, []);
    await page.locator('button[name="start-training"]').click();
    await until('the state to read Training', async () =>
      (await statusField(page, 'state')) === 'Training');

    // The learnt markers and the progress figure follow the stream until the wand is learnt.
    const progress = page.locator('[data-field="progress"]');
    const seen = new Set();
    await until('the training to complete', async () => {
      const text = await progress.textContent();
      seen.add(text);
      return text === '100 %';
    }, { timeoutMs: 120000, everyMs: 200 });
    assert.ok(seen.size >= 3, `the progress figure only showed ${[...seen]}`);
    assert.equal(await page.locator('ol.learnt li').count(), 5);

    await page.locator('input[name="training-name"]').fill('Wand');
    await page.locator('button[name="save-training"]').click();
    await page.locator('.message', { hasText: 'Target Wand saved' }).waitFor({ timeout: 10000 });
    assert.deepEqual((await server.get('GetTargetList')).body.TargetList, ['Wand']);
    await page.locator('tr[data-target="Wand"]').waitFor({ timeout: 5000 });
    await until('the view to name the wand', async () => (await labelsShown(page)).includes('Wand'),
      { timeoutMs: 30000 });
    assert.deepEqual(problems, []);
  });
});

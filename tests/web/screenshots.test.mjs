// Screenshots of the main view on the default and the hard scene, kept in $VLX_SCREENSHOT_DIR
// (build/screenshots by `make screenshots`), each checked for drawn content: around every
// recognised target's markers, as the view projects them, there are pixels of its colour.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, openPage } from './support/browser.mjs';
import { until, VlxRest } from './support/vlxrest.mjs';

const OUT_DIR = process.env.VLX_SCREENSHOT_DIR ?? path.resolve(import.meta.dirname, '../../build/screenshots');
const RADIUS_PX = 7; // markers are drawn as discs 10 pixels across
const COLOR_DISTANCE = 48; // RGB distance still counted as the target's colour
const PIXELS_PER_MARKER = 8;

// Per target, how many of its markers have enough pixels of its colour around them.
async function markersDrawn(checker, png, targets) {
  return checker.evaluate(async ({ base64, targets, radius, distance }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const { data, width, height } = context.getImageData(0, 0, bitmap.width, bitmap.height);
    return targets.map((target) => {
      const want = [1, 3, 5].map((i) => parseInt(target.color.slice(i, i + 2), 16));
      const counts = target.markers.map(([mx, my]) => {
        let count = 0;
        for (let y = Math.round(my) - radius; y <= Math.round(my) + radius; y++) {
          for (let x = Math.round(mx) - radius; x <= Math.round(mx) + radius; x++) {
            if (x < 0 || y < 0 || x >= width || y >= height) continue;
            const at = (y * width + x) * 4;
            const d = Math.hypot(data[at] - want[0], data[at + 1] - want[1], data[at + 2] - want[2]);
            if (d <= distance) count += 1;
          }
        }
        return count;
      });
      return { name: target.name, counts };
    });
  }, { base64: png.toString('base64'), targets, radius: RADIUS_PX, distance: COLOR_DISTANCE });
}

const SCENES = [
  // name, grabber configuration, targets that must be recognised (at least)
  { name: 'default', grabber: 'sim.xml', mustSee: ['TargetA', 'TargetB', 'TargetC'], minimum: 3 },
  { name: 'hard', grabber: 'sim-hard.xml', mustSee: [], minimum: 4 },
];

describe('screenshots of the main view', { timeout: 300000 }, () => {
  let browser;

  before(async () => {
    fs.mkdirSync(OUT_DIR, { recursive: true });
    browser = await launch({ width: 1280, height: 800 });
  });

  after(async () => {
    await browser?.close();
  });

  for (const scene of SCENES) {
    test(`the ${scene.name} scene: every recognised target drawn in its colour where it is`, async () => {
      const server = new VlxRest({ grabber: scene.grabber });
      try {
        await server.start();
        await server.post('Start');
        const { page, problems } = await openPage(browser.context, server.url);
        // Let the recognition settle, then freeze the picture: a paused tracker's last frame stays.
        await until(`${scene.minimum} targets in the view`, () => page.evaluate(
          (minimum) => window.vlx.feed.isFresh() && window.vlx.feed.received >= 60 &&
            window.vlx.feed.latest.TargetPoses.length >= minimum,
          scene.minimum), { timeoutMs: 20000 });
        assert.equal((await server.post('Pause')).status, 200);
        let last = -1;
        await until('the frames to stop', async () => {
          const now = await page.evaluate(() => window.vlx.feed.received);
          const stopped = now === last;
          last = now;
          return stopped;
        }, { everyMs: 700 });
        await until('the status bar to read Paused', async () =>
          (await page.locator('[data-field="state"] .value').textContent()) === 'Paused');
        // Two animation frames: the last frame is drawn.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const targets = await page.evaluate(() => window.vlx.feed.latest.TargetPoses
          .map((t) => window.vlx.view.project(t.TargetPose.name)).filter((t) => t));
        const names = targets.map((t) => t.name);
        for (const name of scene.mustSee) assert.ok(names.includes(name), `${name} is not recognised`);
        assert.ok(targets.length >= scene.minimum, `only ${names.join(', ')} recognised`);

        const file = path.join(OUT_DIR, `main-${scene.name}.png`);
        const png = await page.screenshot({ path: file });
        const checker = await browser.context.newPage();
        const drawn = await markersDrawn(checker, png, targets);
        await checker.close();
        for (const target of drawn) {
          const found = target.counts.filter((count) => count >= PIXELS_PER_MARKER).length;
          assert.ok(found * 2 >= target.counts.length,
            `${target.name}: only ${found} of ${target.counts.length} markers drawn in its colour (${target.counts})`);
        }
        assert.deepEqual(problems, []);
        await page.goto('about:blank');
      } finally {
        await server.remove();
      }
    });
  }
});

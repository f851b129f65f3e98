// The web view's calibration panel in headless Chromium against the real vlx-rest on the
// simulated rig's calibration scene, started from wrong calibration files: a user starts the
// capture, watches every camera's coverage grow, solves with the progress bar and reads the
// quality report with each camera's coverage picture.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, openPage } from './support/browser.mjs';
import { BIN_DIR, until, VlxRest } from './support/vlxrest.mjs';

// Seconds of wand in the scene, then the L-frame; free-running, so they pass in a few seconds.
const WAND_SECONDS = 20;
const LFRAME_SECONDS = 5;

// The panel as a user sees it, kept with the other screenshots.
async function screenshot(panel, name) {
  if (!process.env.VLX_SCREENSHOT_DIR) return;
  fs.mkdirSync(process.env.VLX_SCREENSHOT_DIR, { recursive: true });
  await panel.screenshot({ path: path.join(process.env.VLX_SCREENSHOT_DIR, name) });
}

describe('calibration panel on the simulated rig', { timeout: 300000 }, () => {
  let server;
  let browser;
  let page;
  let problems;

  before(async () => {
    server = new VlxRest({
      grabber: 'sim-calib.xml',
      replacements: {
        '<pacing>realtime</pacing>': '<pacing>free</pacing>',
        '<visible>0 60</visible>': `<visible>0 ${WAND_SECONDS}</visible>`,
        '<visible>60</visible>': `<visible>${WAND_SECONDS}</visible>`,
      },
    });
    // The calibration a user starts from: cameras somewhere on a ring, lenses a few % off.
    const guess = spawnSync(path.join(BIN_DIR, 'vlx-simrig'), ['--guess', '9', `${server.grabber}.xml`, server.dataFolder]);
    assert.equal(guess.status, 0, String(guess.stderr));
    await server.start();
    assert.equal((await server.post('SetFramerate', { Framerate: 100 })).status, 200);
    browser = await launch();
    ({ page, problems } = await openPage(browser.context, server.url));
  });

  after(async () => {
    await browser?.close();
    await server?.remove();
  });

  test('the capture shows each camera\'s frames and coverage as they grow', async () => {
    const panel = page.locator('[data-panel="calibration"]');
    await panel.locator('button[name="start-calibration"]').click();
    await until('the panel to show the capture', async () =>
      (await panel.locator('[data-field="calibration-state"]').textContent()).startsWith('Capturing'), { timeoutMs: 20000 });
    await until('every camera to have kept wand frames', async () => {
      const kept = await panel.locator('[data-field="wand-frames"]').allTextContents();
      return kept.length === 4 && kept.every((n) => Number(n) > 200);
    }, { timeoutMs: 60000 });
    // The grids are drawn: some cells are no longer the colour of an empty cell.
    const painted = await panel.locator('canvas.coverage-grid').evaluateAll((canvases) => canvases.map((canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let green = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 100) green += 1;
      return green;
    }));
    assert.equal(painted.length, 4);
    for (const cells of painted) assert.ok(cells > 0, `a coverage grid shows no covered cell: ${painted}`);
    await screenshot(panel, 'calibration-capture.png');
    await until('the L-frame to have been in view', async () => {
      const { body } = await server.get('GetCalibrationStatus');
      return body.CalibrationStatus.capture.seconds >= WAND_SECONDS + LFRAME_SECONDS;
    }, { timeoutMs: 120000, everyMs: 200 });
  });

  test('solving shows the progress and then the report with the coverage pictures', async () => {
    const panel = page.locator('[data-panel="calibration"]');
    await panel.locator('button[name="solve-calibration"]').click();
    // The progress bar while it solves (the solve may be quick: the report also counts).
    await until('the solve to show its progress or end', async () =>
      (await panel.locator('progress').isVisible()) || (await panel.getAttribute('data-state')) !== 'capturing', { timeoutMs: 20000 });
    await until('the report', async () => (await panel.locator('.calibration-result [data-field="calibration-summary"]').count()) === 1,
      { timeoutMs: 180000, everyMs: 200 });
    assert.equal(await panel.locator('[data-field="calibration-state"]').textContent(), 'Calibrated');
    const summary = await panel.locator('[data-field="calibration-summary"]').textContent();
    assert.match(summary, /Wand length error: mean -?0\.\d+ mm, RMS 0\.\d+ mm/);
    const rms = await panel.locator('table.calibration-report tr[data-camera] td:nth-child(2)').allTextContents();
    assert.equal(rms.length, 4);
    for (const value of rms) assert.ok(Number(value) < 0.2, `reprojection RMS ${value} px`);
    await until('the four coverage pictures', async () => {
      const sizes = await panel.locator('.coverage-pictures img').evaluateAll((images) =>
        images.map((img) => (img.complete ? img.naturalWidth : 0)));
      return sizes.length === 4 && sizes.every((w) => w === 320);
    }, { timeoutMs: 20000 });
    await screenshot(panel, 'calibration-result.png');
    assert.deepEqual(problems, []);
  });
});

// The web view kept busy: the hard scene (eight targets, spurious blobs, drop-outs) at 120 fps
// for a while (120 s unless the first argument says otherwise), in headless Chromium.
// Reports, every 10 s: distinct frames received and new frames drawn per second, animation
// frames per second, the tab's JavaScript heap after a forced collection, its DOM nodes and
// listeners, the view's GPU objects, and the renderer process's resident memory.
// Goals: new frames drawn per second >= 55; memory flat (heap after collection within 10 %
// or 2 MB of its first figure after the warm-up).
//
//   make web-bench                 (WEB_BENCH_SECONDS=30 for a shorter run)
//   node tests/web/fluid.bench.mjs 60 tiles     (with the camera pictures shown as well)

import fs from 'node:fs';
import os from 'node:os';

import { launch } from './support/browser.mjs';
import { until, VlxRest } from './support/vlxrest.mjs';

const seconds = Number(process.argv[2] ?? 120);
const withTiles = process.argv[3] === 'tiles';
const SAMPLE_MS = 10000;
const WARM_UP_MS = 10000;
const FRAMERATE = 120;

function residentMb(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  } catch {
    return NaN;
  }
}

const mb = (bytes) => bytes / (1024 * 1024);
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

const server = new VlxRest({ grabber: 'sim-hard.xml' });
const browser = await launch({ width: 1280, height: 800 });
try {
  await server.start();
  const rate = await server.post('SetFramerate', { Framerate: FRAMERATE });
  if (rate.status !== 200) throw new Error(`SetFramerate ${FRAMERATE}: ${rate.body.message}`);
  await server.post('Start');

  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    // Animation frames the page gets, whether or not it draws in them.
    window.animationFrames = 0;
    const tick = () => {
      window.animationFrames += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.goto(server.url);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const browserCdp = await browser.browser.newBrowserCDPSession();

  // The renderer process of the page: the one whose resident set grows with the page's work.
  async function rendererPids() {
    const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
    return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
  }

  await until('targets in the view', () => page.evaluate(() => window.vlx.feed.isFresh()), { timeoutMs: 20000 });
  if (withTiles) await page.locator('input[name="camera-images"]').check();
  // Chromium renders WebGL on the CPU here (--disable-gpu): a busy machine shows in the figures.
  const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
  console.log(`web view, hard scene at ${FRAMERATE} fps${withTiles ? ' with camera pictures' : ''}, ${seconds} s (warm-up ${WARM_UP_MS / 1000} s); ` +
    `${os.availableParallelism()} cores, load average ${load()}`);
  await new Promise((r) => setTimeout(r, WARM_UP_MS));

  const read = () => page.evaluate(() => ({
    at: performance.now(),
    received: window.vlx.feed.received,
    events: window.vlx.feed.events,
    drawn: window.vlx.view.rendered,
    animation: window.animationFrames,
    targets: window.vlx.feed.latest?.TargetPoses.length ?? 0,
    gpu: { ...window.vlx.view.renderer.info.memory },
  }));
  const busy = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { task: value('TaskDuration'), script: value('ScriptDuration'),
      layout: value('LayoutDuration') + value('RecalcStyleDuration') };
  };
  const samples = [];
  let previous = await read();
  let previousBusy = await busy();
  const end = Date.now() + seconds * 1000;
  console.log('  t s  recv/s  drawn/s  anim/s  events/s  targets  heap MB  nodes  listeners  geometries  renderer RSS MB  main busy % (script, style+layout)');
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, Math.min(SAMPLE_MS, end - Date.now())));
    const now = await read();
    const nowBusy = await busy();
    await cdp.send('HeapProfiler.collectGarbage');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const metric = (name) => metrics.find((m) => m.name === name)?.value ?? NaN;
    const dt = (now.at - previous.at) / 1000;
    const pids = await rendererPids();
    const sample = {
      t: samples.length ? samples.at(-1).t + dt : dt,
      received: (now.received - previous.received) / dt,
      drawn: (now.drawn - previous.drawn) / dt,
      animation: (now.animation - previous.animation) / dt,
      events: (now.events - previous.events) / dt,
      targets: now.targets,
      heapMb: mb(metric('JSHeapUsedSize')),
      nodes: metric('Nodes'),
      listeners: metric('JSEventListeners'),
      geometries: now.gpu.geometries,
      rssMb: pids.reduce((sum, pid) => sum + residentMb(pid), 0),
      // main-thread busy share: all tasks, scripts, style and layout
      taskShare: (nowBusy.task - previousBusy.task) / dt,
      scriptShare: (nowBusy.script - previousBusy.script) / dt,
      layoutShare: (nowBusy.layout - previousBusy.layout) / dt,
    };
    previousBusy = await busy();
    samples.push(sample);
    previous = now;
    console.log(`  ${f1(sample.t).padStart(4)}  ${f1(sample.received).padStart(6)}  ${f1(sample.drawn).padStart(7)}  ` +
      `${f1(sample.animation).padStart(6)}  ${f1(sample.events).padStart(8)}  ${String(sample.targets).padStart(7)}  ` +
      `${f1(sample.heapMb).padStart(7)}  ${String(sample.nodes).padStart(5)}  ${String(sample.listeners).padStart(9)}  ` +
      `${String(sample.geometries).padStart(10)}  ${f1(sample.rssMb).padStart(15)}  ` +
      `${f1(sample.taskShare * 100)} (${f1(sample.scriptShare * 100)}, ${f1(sample.layoutShare * 100)})`);
  }

  const drawn = samples.map((s) => s.drawn);
  const meanDrawn = drawn.reduce((a, b) => a + b, 0) / drawn.length;
  const minDrawn = Math.min(...drawn);
  const first = samples[0];
  const last = samples.at(-1);
  const heapGrowth = last.heapMb - first.heapMb;
  const flat = heapGrowth <= Math.max(2, first.heapMb * 0.1) && last.nodes <= first.nodes + 50;
  console.log(`load average at the end: ${load()}`);
  console.log(`new frames drawn per second: mean ${f1(meanDrawn)}, lowest 10 s window ${f1(minDrawn)} ` +
    `(goal >= 55: ${meanDrawn >= 55 && minDrawn >= 55 ? 'met' : 'MISSED'})`);
  console.log(`JS heap after collection: ${f1(first.heapMb)} MB -> ${f1(last.heapMb)} MB (${heapGrowth >= 0 ? '+' : ''}${f1(heapGrowth)} MB), ` +
    `DOM nodes ${first.nodes} -> ${last.nodes}, renderer RSS ${f1(first.rssMb)} -> ${f1(last.rssMb)} MB ` +
    `(goal flat: ${flat ? 'met' : 'MISSED'})`);
} finally {
  await browser.close();
  await server.remove();
}

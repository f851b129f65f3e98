// Wand calibration: start a capture, watch every camera's coverage fill up while the wand is
// waved, solve with a progress bar, then the quality report with each camera's coverage
// picture. Follows the server's calibration status, so a calibration started elsewhere
// shows here too.

import * as api from '../api.js';
import { act, button, input, labelled, row, section } from './ui.js';

const POLL_MS = 500;
const IDLE_POLL_MS = 3000;
// Markers a grid cell needs to count as well covered (full green).
const WELL_COVERED = 60;

const STATE_TEXT = {
  idle: 'No calibration yet.',
  capturing: 'Capturing',
  captured: 'Captured',
  solving: 'Solving',
  done: 'Calibrated',
  failed: 'Failed',
};

function numbers(text) {
  const values = String(text).trim().split(/[\s,;]+/).filter((s) => s).map(Number);
  if (values.some((v) => !Number.isFinite(v))) throw new Error(`Calibration: "${text}" holds something that is no number`);
  return values;
}

// A coverage grid as a small canvas: each cell shaded from dark red (no marker) to green.
function drawGrid(canvas, grid) {
  const { columns, rows, counts } = grid;
  const cell = 8;
  canvas.width = columns * cell;
  canvas.height = rows * cell;
  const g = canvas.getContext('2d');
  for (let r = 0; r < rows; r += 1) {
    for (let c = 0; c < columns; c += 1) {
      const share = Math.min(1, (counts[r * columns + c] ?? 0) / WELL_COVERED);
      const red = share < 0.5 ? 1 : 2 * (1 - share);
      const green = share < 0.5 ? 2 * share : 1;
      const light = share > 0 ? 0.75 : 0.35;
      g.fillStyle = `rgb(${Math.round(light * 200 * red + 30)}, ${Math.round(light * 200 * green)}, 24)`;
      g.fillRect(c * cell, r * cell, cell - 1, cell - 1);
    }
  }
}

const fixed = (x, digits) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

export function mountCalibrationPanel(root, app) {
  const body = section(root, 'Calibration', 'calibration');
  const wand = input('text', { name: 'wand-markers', value: '0 0.15 0.40', size: 16,
    title: 'The wand\'s marker offsets along the bar, metres from the first marker' });
  const frame = input('text', { name: 'lframe-markers', value: '0 0 0; 0.5 0 0; 0 0.3 0', size: 22,
    title: 'The L-frame\'s markers in its own coordinates, metres (x y z; ...)' });
  const start = button('Start capture', () => act(app, start, async () => {
    const markers = String(frame.value).split(';').map((p) => numbers(p)).filter((p) => p.length);
    await api.post('StartCalibration', { WandMarkers: numbers(wand.value), LFrameMarkers: markers });
    await poll();
    app.watch.poll();
  }), { name: 'start-calibration' });
  const stop = button('Stop', () => act(app, stop, async () => {
    await api.post('StopCalibration');
    await poll();
    app.watch.poll();
  }), { name: 'stop-calibration' });
  const solve = button('Solve', () => act(app, solve, async () => {
    await api.post('SolveCalibration');
    await poll();
    app.watch.poll();
  }), { name: 'solve-calibration' });
  const cancel = button('Cancel', () => act(app, cancel, async () => {
    await api.post('CancelCalibration');
    await poll();
  }), { name: 'cancel-calibration' });

  const state = document.createElement('p');
  state.className = 'calibration-state';
  state.dataset.field = 'calibration-state';
  const message = document.createElement('p');
  message.className = 'hint';
  const progress = document.createElement('progress');
  progress.className = 'progress';
  progress.max = 1;
  progress.value = 0;
  progress.hidden = true;
  const cameras = document.createElement('table');
  cameras.className = 'targets calibration-cameras';
  const result = document.createElement('div');
  result.className = 'calibration-result';
  body.append(row(labelled('Wand', wand)), row(labelled('L-frame', frame)), row(start, stop, solve, cancel),
    state, message, progress, cameras, result);

  let shownResult = null; // the result object whose report is on show
  let timer = 0;
  const pictures = new Map(); // camera index -> object URL of its coverage picture

  function renderCapture(capture, active) {
    const list = capture?.cameras ?? [];
    cameras.replaceChildren();
    if (!list.length) return;
    const head = document.createElement('tr');
    head.innerHTML = '<th>Camera</th><th>Wand</th><th>L-frame</th><th>Coverage</th>';
    cameras.append(head);
    for (const camera of list) {
      const tr = document.createElement('tr');
      tr.dataset.camera = String(camera.index);
      const name = document.createElement('td');
      name.textContent = camera.name;
      const kept = document.createElement('td');
      kept.dataset.field = 'wand-frames';
      kept.textContent = String(camera.wandFrames);
      kept.title = 'frames in which this camera saw exactly the wand\'s markers';
      const lframe = document.createElement('td');
      lframe.textContent = String(camera.lframeFrames);
      const cover = document.createElement('td');
      const canvas = document.createElement('canvas');
      canvas.className = 'coverage-grid';
      drawGrid(canvas, camera.coverage);
      const share = document.createElement('span');
      share.className = 'hint';
      share.dataset.field = 'covered';
      share.textContent = ` ${Math.round(camera.coverage.covered * 100)} %`;
      cover.append(canvas, share);
      tr.append(name, kept, lframe, cover);
      if (active && camera.blobs !== 3) tr.title = `${camera.blobs} blobs in the latest frame`;
      cameras.append(tr);
    }
  }

  async function picture(index) {
    const response = await fetch(api.apiUrl('GetCalibrationCoverage', String(index)), { cache: 'no-store' });
    if (!response.ok) return '';
    const url = URL.createObjectURL(await response.blob());
    if (pictures.has(index)) URL.revokeObjectURL(pictures.get(index));
    pictures.set(index, url);
    return url;
  }

  async function renderResult(report) {
    result.replaceChildren();
    if (!report) return;
    const summary = document.createElement('p');
    summary.dataset.field = 'calibration-summary';
    if (!report.ok) {
      summary.textContent = report.error;
      result.append(summary);
      return;
    }
    summary.textContent = `Wand length error: mean ${fixed(report.wandErrorMeanMm, 3)} mm, RMS ${fixed(report.wandErrorRmsMm, 3)} mm; `
      + `${report.framesUsed} frames used; L-frame seen by ${report.lframeCameras} cameras `
      + `(fit ${fixed(report.lframeRmsMm, 3)} mm); solved in ${fixed(report.seconds, 1)} s.`;
    const table = document.createElement('table');
    table.className = 'targets calibration-report';
    table.innerHTML = '<tr><th>Camera</th><th>RMS px</th><th>Frames</th><th>Focal mm</th></tr>';
    const figures = document.createElement('div');
    figures.className = 'coverage-pictures';
    for (const camera of report.cameras) {
      const tr = document.createElement('tr');
      tr.dataset.camera = String(camera.index);
      for (const text of [camera.name, fixed(camera.rmsPx, 3), String(camera.framesUsed), fixed(camera.focalLength, 4)]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.append(td);
      }
      table.append(tr);
      const figure = document.createElement('figure');
      figure.className = 'coverage-picture';
      const img = document.createElement('img');
      img.alt = `Coverage of ${camera.name}`;
      img.dataset.camera = String(camera.index);
      const caption = document.createElement('figcaption');
      caption.textContent = `${camera.name}: ${Math.round(camera.coverage.covered * 100)} % of the picture`;
      figure.append(img, caption);
      figures.append(figure);
      picture(camera.index).then((url) => { if (url) img.src = url; }).catch(() => {});
    }
    result.append(summary, table, figures);
  }

  function render(status) {
    const phase = status.state ?? 'idle';
    body.dataset.state = phase;
    const capturing = phase === 'capturing';
    const solving = phase === 'solving';
    start.disabled = capturing || solving;
    stop.disabled = !capturing;
    solve.disabled = solving;
    cancel.disabled = !capturing && !solving;
    const capture = status.capture ?? {};
    let text = STATE_TEXT[phase] ?? phase;
    if (capturing || phase === 'captured') text += `: ${capture.frames ?? 0} frame sets, ${fixed(capture.seconds, 1)} s`;
    if (solving) text += `: ${status.solve?.step ?? ''} ${Math.round((status.solve?.progress ?? 0) * 100)} %`;
    state.textContent = text;
    message.textContent = status.message ?? '';
    progress.hidden = !solving;
    progress.value = status.solve?.progress ?? 0;
    if (capturing || phase === 'captured' || !status.result) renderCapture(capture, capturing);
    else cameras.replaceChildren();
    const report = solving || capturing ? null : status.result ?? null;
    if (JSON.stringify(report) !== JSON.stringify(shownResult)) {
      shownResult = report;
      renderResult(report);
      if (phase === 'done') app.loadCameras().catch((error) => app.messages.error(error));
    }
    return capturing || solving;
  }

  async function poll() {
    clearTimeout(timer);
    let busy = false;
    try {
      const reply = await api.get('GetCalibrationStatus');
      busy = render(reply.CalibrationStatus ?? {});
    } catch (error) {
      if (error.status !== 0) app.messages.error(error);
    } finally {
      timer = setTimeout(poll, busy ? POLL_MS : IDLE_POLL_MS);
    }
  }

  app.watch.addEventListener('back', () => poll());
  poll();
  return { load: poll };
}

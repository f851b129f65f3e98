// The web view: wires the data stream, the server watch, the 3D view, the status bar and the
// panels. Everything reaches the server through api.js.
//
// A panel is one module in panels/ exporting mountSomethingPanel(root, app): it adds its section
// to the side panel (section() of panels/ui.js) and returns an object whose optional load()
// reads what it shows from the server (called at start and when the server is back). It reaches
// the rest through `app`: messages, watch (the tracker's state, 'status'/'back' events), feed
// (tracker frames), view (the 3D view, once loaded), targets, cameras.

import * as api from './api.js';
import { FrameFeed } from './frames.js';
import { createMessages } from './messages.js';
import { mountCalibrationPanel } from './panels/calibration.js';
import { mountCamerasPanel } from './panels/cameras.js';
import { mountControlPanel } from './panels/control.js';
import { mountSettingsPanel } from './panels/settings.js';
import { mountTargetsPanel } from './panels/targets.js';
import { mountTrainingPanel } from './panels/training.js';
import { PointsFeed } from './points.js';
import { ServerWatch } from './server-watch.js';
import { mountStatusBar } from './statusbar.js';

// Distinct, saturated colours that stand apart from the axes' red, green and blue.
const PALETTE = ['#ff9f1c', '#e040fb', '#00e5ff', '#ffee58', '#ff4081', '#76ff03', '#7c4dff',
  '#1de9b6', '#ff6e40', '#40c4ff', '#eeff41', '#f48fb1'];

// The lens from a calibration file's text: image size, pixel size and focal length (mm), focal
// scales, principal point (pixels).
function lensOf(text) {
  const n = String(text).trim().split(/\s+/).slice(0, 8).map(Number);
  if (n.length < 8 || n.some((x) => !Number.isFinite(x)) || n[2] <= 0) return {};
  const focalPx = n[3] / n[2];
  return { fx: n[4] * focalPx, fy: n[5] * focalPx, cx: n[6], cy: n[7] };
}

class App extends EventTarget {
  constructor() {
    super();
    this.messages = createMessages(document.getElementById('messages'));
    this.watch = new ServerWatch();
    this.feed = new FrameFeed();
    this.points = new PointsFeed(this.watch, this.messages);
    this.targets = []; // [{ name, uuid, id, status }] in name order
    this.cameras = []; // [{ name, width, height, pose, lens }] in camera order
    this.reference = null; // the reference matrix the cameras' poses were read with
    this.colors = new Map();
    this.panels = {};
    this.view = null;
  }

  colorOf(name) {
    let color = this.colors.get(name);
    if (!color) {
      // A target not in the list (an external model): a colour from its name.
      let hash = 0;
      for (const c of name) hash = (hash * 31 + c.codePointAt(0)) >>> 0;
      color = PALETTE[hash % PALETTE.length];
    }
    return color;
  }

  async loadTargets() {
    const reply = await api.get('GetTargetListExtended');
    const list = reply.ExtendedModelList;
    this.targets = list.name.map((name, i) => ({
      name, uuid: list.uuid[i], id: list.id[i], status: list.status[i],
    }));
    this.colors = new Map(this.targets.map((t, i) => [t.name, PALETTE[i % PALETTE.length]]));
    this.view?.recolor();
    this.dispatchEvent(new Event('targets'));
  }

  trackerStateText() {
    return this.watch.stateText;
  }

  // The cameras with their poses in the reference frame and, where calibrated, their lens.
  async loadCameras() {
    const [list, reference] = await Promise.all([api.get('GetCameras'), api.get('GetReference')]);
    const cameras = list.Cameras.map((c) => ({ ...c }));
    await Promise.all(cameras.filter((c) => c.calibrated).map(async (camera) => {
      const reply = await api.get('GetCalibrationData', String(camera.index));
      Object.assign(camera, lensOf(reply.CalibrationData));
    }));
    this.cameras = cameras;
    this.reference = reference.ReferenceMatrix;
    this.view?.setCameras(cameras, this.reference);
    this.dispatchEvent(new Event('cameras'));
  }

  // Everything the page shows that the server holds, e.g. after the server came back.
  async reload() {
    const loads = [this.loadTargets(), this.loadCameras(), ...Object.values(this.panels).map((p) => p.load?.())];
    const results = await Promise.allSettled(loads);
    for (const result of results) if (result.status === 'rejected') this.messages.error(result.reason);
  }
}

function showConnection(app) {
  const banner = document.getElementById('connection');
  let timer = 0;
  const render = () => {
    const since = new Date(app.watch.awaySince).toLocaleTimeString();
    banner.textContent = `The server is not answering (since ${since}). Reconnecting…`;
  };
  app.watch.addEventListener('away', () => {
    banner.hidden = false;
    document.body.classList.add('away');
    render();
    timer = setInterval(render, 1000);
  });
  app.watch.addEventListener('back', () => {
    banner.hidden = true;
    document.body.classList.remove('away');
    clearInterval(timer);
    app.messages.note('The server is back.');
    app.feed.restart();
    app.dispatchEvent(new Event('back'));
    app.reload();
  });
}

// The streams and the panels start first; three.js (the largest part of the page) loads
// meanwhile, and the view takes the newest frame once it is there.
async function main() {
  const app = new App();
  window.vlx = app; // for the browser tests and for poking around in the console
  app.feed.start();
  app.watch.start();
  const panel = document.getElementById('panel');
  mountStatusBar(document.getElementById('statusbar'), app);
  app.panels.control = mountControlPanel(panel, app);
  app.panels.targets = mountTargetsPanel(panel, app);
  app.panels.settings = mountSettingsPanel(panel, app);
  app.panels.training = mountTrainingPanel(panel, app);
  app.panels.calibration = mountCalibrationPanel(panel, app);
  app.panels.cameras = mountCamerasPanel(panel, app, document.getElementById('cameras'), app.points);
  app.points.addEventListener('points', () => app.view?.showMarkers(app.points.latest.Points ?? []));
  showConnection(app);
  app.feed.addEventListener('error', (event) => app.messages.error(event.detail));
  let shownError = '';
  app.watch.addEventListener('status', () => {
    const error = app.watch.status.error ?? '';
    if (error && error !== shownError) app.messages.error(error);
    shownError = error;
  });
  app.reload();
  try {
    const { View3D } = await import('./view3d.js');
    app.view = new View3D(document.getElementById('view'), app.feed, (name) => app.colorOf(name));
    if (app.cameras.length) app.view.setCameras(app.cameras, app.reference);
  } catch (error) {
    // Without WebGL the panels still work.
    document.getElementById('view').textContent = `The 3D view cannot start: ${error.message}`;
  }
}

main();

// The status bar: tracker state, measured and set frame rate, targets visible, and the health
// of the data stream (distinct frames received per second, new frames drawn per second).

function field(root, key, title) {
  const element = document.createElement('span');
  element.className = 'field';
  element.dataset.field = key;
  element.title = title;
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = title;
  const value = document.createElement('span');
  value.className = 'value';
  value.textContent = '–';
  element.append(name, value);
  root.append(element);
  return value;
}

const fixed = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : '–');

export function mountStatusBar(root, app) {
  const title = document.createElement('span');
  title.className = 'title';
  title.textContent = 'VLX tracker';
  root.append(title);
  const state = field(root, 'state', 'State');
  const cameras = field(root, 'cameras', 'Cameras');
  const measured = field(root, 'measured', 'Measured fps');
  const set = field(root, 'set', 'Set fps');
  const visible = field(root, 'visible', 'Targets visible');
  const stream = field(root, 'stream', 'Stream fps');
  const shown = field(root, 'shown', 'Drawn fps');
  const frames = field(root, 'frames', 'Frames');

  function update() {
    const status = app.watch.status;
    const text = app.trackerStateText();
    state.textContent = text;
    state.dataset.state = text.toLowerCase().replace(/[^a-z]+/g, '-');
    cameras.textContent = status.cameraStatusMessage ?? '–';
    cameras.dataset.state = status.cameraStatus === 0 ? 'ok' : 'error';
    measured.textContent = fixed(status.measuredFramerate);
    set.textContent = fixed(status.framerate, 0);
    const frame = app.feed.latest;
    visible.textContent = frame && app.feed.isFresh() ? String(frame.TargetPoses.length) : '0';
    // The health of the stream that feeds the view in the tracker's present mode.
    const rate = { 0: app.panels.training?.rate.fps, 2: app.points.rate.fps }[status.state];
    stream.textContent = fixed(rate ?? app.feed.fps);
    shown.textContent = fixed(app.view ? app.view.fps : 0);
    frames.textContent = String(app.feed.received);
  }

  app.watch.addEventListener('status', update);
  app.feed.addEventListener('rate', update);
  setInterval(update, 250);
  update();
}

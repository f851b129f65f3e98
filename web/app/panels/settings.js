// Filter settings, exposure and frame rate. Values are read from the server after every
// change, so the panel shows what the tracker holds, not what was typed.

import * as api from '../api.js';
import { act, button, input, labelled, row, section } from './ui.js';

function numberField(name, attributes) {
  return input('number', { name, ...attributes });
}

export function mountSettingsPanel(root, app) {
  const body = section(root, 'Settings', 'settings');

  const positionFilter = numberField('position-filter', { min: 0, max: 0.99, step: 0.01 });
  const orientationFilter = numberField('orientation-filter', { min: 0, max: 0.99, step: 0.01 });
  positionFilter.addEventListener('change', () => act(app, positionFilter, async () => {
    try {
      await api.post('SetPositionFilter', { PositionFilter: Number(positionFilter.value) });
    } finally {
      await load();
    }
  }));
  orientationFilter.addEventListener('change', () => act(app, orientationFilter, async () => {
    try {
      await api.post('SetOrientationFilter', { OrientationFilter: Number(orientationFilter.value) });
    } finally {
      await load();
    }
  }));
  body.append(row(labelled('Position filter', positionFilter)),
    row(labelled('Orientation filter', orientationFilter)));

  // The server has no getter for these two switches: each button says what it does.
  const switches = [
    ['EnableFiltering', 'Filtering on'], ['DisableFiltering', 'Filtering off'],
    ['EnableTremorFilter', 'Tremor filter on'], ['DisableTremorFilter', 'Tremor filter off'],
  ].map(([endpoint, text]) => {
    const control = button(text, () => act(app, control, async () => {
      const reply = await api.post(endpoint);
      app.messages.note(reply?.message ?? text);
    }), { name: endpoint });
    return control;
  });
  body.append(row(switches[0], switches[1]), row(switches[2], switches[3]));

  const exposure = numberField('exposure', { step: 0.01 });
  const exposureRange = document.createElement('span');
  exposureRange.className = 'hint';
  exposure.addEventListener('change', () => act(app, exposure, async () => {
    try {
      // Shown in milliseconds, kept in seconds.
      await api.post('SetExposure', { Exposure: Number(exposure.value) / 1000 });
    } finally {
      await load();
    }
  }));
  body.append(row(labelled('Exposure (ms)', exposure), exposureRange));

  const framerate = document.createElement('select');
  framerate.name = 'framerate';
  framerate.addEventListener('change', () => act(app, framerate, async () => {
    try {
      await api.post('SetFramerate', { Framerate: Number(framerate.value) });
    } finally {
      await load();
      app.watch.poll();
    }
  }));
  body.append(row(labelled('Frame rate (fps)', framerate)));

  const formatMs = (seconds) => String(Math.round(seconds * 1e6) / 1e3);

  async function load() {
    const [position, orientation, current, range, rates, rate] = await Promise.all([
      api.get('GetPositionFilter'), api.get('GetOrientationFilter'), api.get('GetExposure'),
      api.get('GetExposureRange'), api.get('GetSupportedFramerates'), api.get('GetFramerate'),
    ]);
    positionFilter.value = String(position.PositionFilter);
    orientationFilter.value = String(orientation.OrientationFilter);
    exposure.min = formatMs(range.ExposureRange.min);
    exposure.max = formatMs(range.ExposureRange.max);
    exposure.value = formatMs(current.Exposure);
    exposureRange.textContent = `${exposure.min} – ${exposure.max} ms`;
    const supported = rates.SupportedFramerates;
    const options = supported.includes(rate.Framerate) ? supported : [...supported, rate.Framerate];
    framerate.replaceChildren(...options.map((value) => {
      const option = document.createElement('option');
      option.value = String(value);
      option.textContent = String(value);
      option.disabled = !supported.includes(value);
      return option;
    }));
    framerate.value = String(rate.Framerate);
  }

  return { load };
}

// Start/Pause, and the view's own switches (trail, reset).

import * as api from '../api.js';
import { act, button, input, labelled, row, section } from './ui.js';

export function mountControlPanel(root, app) {
  const body = section(root, 'Tracker', 'control');
  const start = button('Start', () => act(app, start, async () => {
    await api.post('Start');
    app.watch.poll();
  }), { name: 'start', title: 'Start tracking' });
  const pause = button('Pause', () => act(app, pause, async () => {
    await api.post('Pause');
    app.watch.poll();
  }), { name: 'pause', title: 'Pause tracking' });
  body.append(row(start, pause));

  const trail = input('checkbox', { name: 'trail' });
  trail.addEventListener('change', () => app.view?.setTrail(trail.checked));
  const reset = button('Reset view', () => app.view?.resetCamera(), { name: 'reset-view' });
  body.append(row(labelled('Trails', trail), reset));
  return {};
}

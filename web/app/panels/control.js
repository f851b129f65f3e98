// Start/Pause, points-only mode, and the view's own switches (trails, reset).

import * as api from '../api.js';
import { act, button, input, labelled, row, section } from './ui.js';

const POINTS_ONLY = 2;

export function mountControlPanel(root, app) {
  const body = section(root, 'Tracker', 'control');
  const command = (name, endpoint, text, title) => {
    const control = button(text, () => act(app, control, async () => {
      try {
        await api.post(endpoint);
      } finally {
        app.watch.poll();
      }
    }), { name, title });
    return control;
  };
  body.append(row(command('start', 'Start', 'Start', 'Start tracking'),
    command('pause', 'Pause', 'Pause', 'Pause tracking')));

  // Points-only: the cameras' blobs and the triangulated markers, no targets.
  const pointsOnly = input('checkbox', { name: 'points-only' });
  pointsOnly.addEventListener('change', () => act(app, pointsOnly, async () => {
    try {
      await api.post(pointsOnly.checked ? 'StartPointsOnly' : 'StopPointsOnly');
    } finally {
      await app.watch.poll();
    }
  }));
  body.append(row(labelled('Points only', pointsOnly)));
  app.watch.addEventListener('status', () => {
    if (!pointsOnly.disabled) pointsOnly.checked = app.watch.status.state === POINTS_ONLY;
  });

  const trail = input('checkbox', { name: 'trail' });
  trail.addEventListener('change', () => app.view?.setTrail(trail.checked));
  const reset = button('Reset view', () => app.view?.resetCamera(), { name: 'reset-view' });
  body.append(row(labelled('Trails', trail), reset));
  return {};
}

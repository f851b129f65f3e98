// Target training: start, watch the learnt markers and the progress, save under a name, or
// cancel. Follows the tracker's state, so a training started elsewhere shows here too.

import * as api from '../api.js';
import { RateMeter } from '../frames.js';
import { act, button, input, labelled, row, section } from './ui.js';

const TRAINING = 0;
const STATUS_TEXT = {
  Learning: 'Learning: move the target slowly in front of the cameras',
  StoppedNoPose: 'Stopped: the target is out of sight',
  StoppedModelFull: 'Stopped: no room for more markers',
};

export function mountTrainingPanel(root, app) {
  const body = section(root, 'Training', 'training');
  const start = button('Start training', () => act(app, start, async () => {
    try {
      await api.post('StartTraining');
    } finally {
      await app.watch.poll();
    }
  }), { name: 'start-training' });
  body.append(row(start));

  const live = document.createElement('div');
  live.className = 'training';
  live.hidden = true;
  const progress = document.createElement('progress');
  progress.className = 'progress';
  progress.max = 1;
  progress.value = 0;
  const figure = document.createElement('span');
  figure.className = 'figure';
  figure.dataset.field = 'progress';
  const status = document.createElement('p');
  status.className = 'hint';
  const markers = document.createElement('ol');
  markers.className = 'learnt';
  const name = input('text', { name: 'training-name', placeholder: 'Name of the new target', maxlength: 64 });
  const save = button('Save', () => act(app, save, async () => {
    const text = name.value.trim();
    if (!text) throw new Error('Training: the new target needs a name');
    const reply = await api.post('SaveTraining', { name: text });
    app.messages.note(`Target ${reply.Target.name} saved (id ${reply.Target.id}).`);
    name.value = '';
    await Promise.allSettled([app.loadTargets(), app.watch.poll()]);
  }), { name: 'save-training' });
  const cancel = button('Cancel', () => act(app, cancel, async () => {
    try {
      await api.post('CancelTraining');
    } finally {
      await app.watch.poll();
    }
  }), { name: 'cancel-training' });
  live.append(row(progress, figure), status, markers, row(labelled('Name', name)), row(save, cancel));
  body.append(live);

  const stream = new api.Stream('StartTrainingDataStream', (text) => {
    let record;
    try {
      record = JSON.parse(text).TrainingData;
    } catch {
      return;
    }
    if (record) show(record);
  }, { onError: (error) => app.messages.error(error) });

  const rate = new RateMeter();
  setInterval(() => rate.measure(), 250);

  function show(record) {
    rate.add();
    const share = Math.max(0, Math.min(1, record.progress ?? 0));
    progress.value = share;
    figure.textContent = `${Math.round(share * 100)} %`;
    status.textContent = STATUS_TEXT[record.statusMessage] ?? record.statusMessage ?? '';
    const points = record.Points ?? [];
    markers.replaceChildren(...points.map((p, i) => {
      const item = document.createElement('li');
      item.textContent = `marker ${i + 1}: seen ${p.age} times${p.seen ? '' : ' (not in view)'}`;
      return item;
    }));
    save.disabled = points.length < 3;
    app.view?.setTrainingPoints(record.MeasuredPoints ?? []);
  }

  function follow() {
    const training = app.watch.status.state === TRAINING;
    live.hidden = !training;
    start.disabled = training;
    if (training && !stream.running) {
      progress.value = 0;
      figure.textContent = '0 %';
      markers.replaceChildren();
      save.disabled = true;
      stream.start();
    } else if (!training && stream.running) {
      stream.stop();
      app.view?.setTrainingPoints([]);
    }
  }

  app.watch.addEventListener('status', follow);
  app.watch.addEventListener('back', () => stream.restart());
  return { rate };
}

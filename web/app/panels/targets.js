// The target list: each target's colour, whether it is seen now, its status (on/off) and id.

import * as api from '../api.js';
import { act, section } from './ui.js';

export function mountTargetsPanel(root, app) {
  const body = section(root, 'Targets', 'targets');
  const table = document.createElement('table');
  table.className = 'targets';
  table.innerHTML = '<thead><tr><th></th><th>Name</th><th>On</th><th>Id</th></tr></thead>';
  const rows = document.createElement('tbody');
  table.append(rows);
  const empty = document.createElement('p');
  empty.className = 'hint';
  empty.textContent = 'No targets yet: train one below.';
  body.append(table, empty);
  const byName = new Map(); // name -> { row, seen, status, id }

  function render(targets) {
    rows.replaceChildren();
    byName.clear();
    for (const target of targets) {
      const tr = document.createElement('tr');
      tr.dataset.target = target.name;
      const swatch = document.createElement('td');
      const dot = document.createElement('span');
      dot.className = 'swatch';
      dot.style.background = app.colorOf(target.name);
      swatch.append(dot);
      const name = document.createElement('td');
      name.className = 'name';
      name.textContent = target.name;
      name.title = target.uuid;

      const statusCell = document.createElement('td');
      const status = document.createElement('input');
      status.type = 'checkbox';
      status.name = 'status';
      status.checked = target.status !== 0;
      status.title = 'Track this target';
      status.addEventListener('change', () => act(app, status, async () => {
        try {
          await api.post('SetTargetStatus', { name: target.name, status: status.checked });
        } finally {
          await app.loadTargets();
        }
      }));
      statusCell.append(status);

      const idCell = document.createElement('td');
      const id = document.createElement('input');
      id.type = 'number';
      id.name = 'id';
      id.step = '1';
      id.value = String(target.id);
      id.addEventListener('change', () => act(app, id, async () => {
        const value = Number(id.value);
        if (!Number.isInteger(value)) throw new Error(`Id of ${target.name}: a whole number is needed`);
        try {
          await api.post('SetTargetId', { name: target.name, id: value });
        } finally {
          await app.loadTargets();
        }
      }));
      idCell.append(id);
      tr.append(swatch, name, statusCell, idCell);
      rows.append(tr);
      byName.set(target.name, { tr });
    }
    empty.hidden = targets.length > 0;
    markSeen();
  }

  function markSeen() {
    const frame = app.feed.latest;
    const seen = new Set(frame && app.feed.isFresh() ? frame.TargetPoses.map((t) => t.TargetPose.name) : []);
    for (const [name, entry] of byName) entry.tr.classList.toggle('seen', seen.has(name));
  }

  app.addEventListener('targets', () => render(app.targets));
  setInterval(markSeen, 250);
  return {};
}

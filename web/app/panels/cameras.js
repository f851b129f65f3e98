// Camera images from the raw-image stream, one small tile per camera with its name. Pictures
// come as Base64 JPEG, one line per camera; a tile takes at most a few per second, the rest
// are dropped (the stream sends every frame).

import * as api from '../api.js';
import { act, input, labelled, row, section } from './ui.js';

const TILE_INTERVAL_MS = 100;

function jpegBlob(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new Blob([bytes], { type: 'image/jpeg' });
}

class Tile {
  constructor(strip, name) {
    this.element = document.createElement('figure');
    this.element.className = 'tile';
    this.image = document.createElement('img');
    this.image.alt = name;
    this.caption = document.createElement('figcaption');
    this.caption.textContent = name;
    this.element.append(this.image, this.caption);
    strip.append(this.element);
    this.url = '';
    this.shownAt = 0;
    this.loading = false;
    this.image.addEventListener('load', () => { this.loading = false; });
    this.image.addEventListener('error', () => { this.loading = false; });
  }

  setName(name) {
    this.caption.textContent = name;
    this.image.alt = name;
  }

  show(base64, now) {
    if (this.loading || now - this.shownAt < TILE_INTERVAL_MS) return;
    const previous = this.url;
    this.url = URL.createObjectURL(jpegBlob(base64));
    this.loading = true;
    this.shownAt = now;
    this.image.src = this.url;
    if (previous) URL.revokeObjectURL(previous);
  }

  remove() {
    if (this.url) URL.revokeObjectURL(this.url);
    this.element.remove();
  }
}

export function mountCamerasPanel(root, app, strip) {
  const body = section(root, 'Cameras', 'cameras');
  const toggle = input('checkbox', { name: 'camera-images' });
  body.append(row(labelled('Camera images', toggle)));
  const hint = document.createElement('p');
  hint.className = 'hint';
  hint.textContent = 'Pictures arrive while the tracker runs.';
  hint.hidden = true;
  body.append(hint);
  let tiles = [];

  const nameOf = (i) => app.cameras[i]?.name ?? `Camera ${i + 1}`;
  const stream = new api.Stream('StartRawImageDataStream', (data) => {
    const pictures = data.split('\n').filter((line) => line.length > 0);
    const now = performance.now();
    while (tiles.length < pictures.length) tiles.push(new Tile(strip, nameOf(tiles.length)));
    pictures.forEach((picture, i) => {
      try {
        tiles[i].show(picture, now);
      } catch {
        // A damaged picture: the next one replaces it.
      }
    });
  });

  async function setShown(on) {
    if (on) {
      await api.post('EnableImageTransfer');
      stream.start();
    } else {
      stream.stop();
      for (const tile of tiles) tile.remove();
      tiles = [];
      await api.post('DisableImageTransfer');
    }
    hint.hidden = !on;
  }

  toggle.addEventListener('change', () => act(app, toggle, async () => {
    try {
      await setShown(toggle.checked);
    } catch (error) {
      toggle.checked = false;
      stream.stop();
      throw error;
    }
  }));
  app.addEventListener('cameras', () => tiles.forEach((tile, i) => tile.setName(nameOf(i))));
  app.addEventListener('back', () => {
    // A restarted server has image transfer off again.
    if (toggle.checked) setShown(true).catch((error) => app.messages.error(error));
  });
  return {};
}

// The cameras' pictures from the raw-image stream, one small tile per camera with its name, and
// in points-only mode each camera's blobs drawn over its tile. Pictures come as Base64 JPEG, one
// line per camera with pictures on; a tile takes a few per second, the rest are dropped.

import * as api from '../api.js';
import { act, input, labelled, row, section } from './ui.js';

const TILE_INTERVAL_MS = 100;

function jpegBlob(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new Blob([bytes], { type: 'image/jpeg' });
}

class Tile {
  constructor(strip, camera) {
    this.camera = camera;
    this.element = document.createElement('figure');
    this.element.className = 'tile';
    this.element.dataset.camera = camera.name;
    const frame = document.createElement('div');
    frame.className = 'frame';
    frame.style.aspectRatio = `${camera.width || 4} / ${camera.height || 3}`;
    // Pictures are decoded into a canvas and let go at once: no image cache grows with them.
    this.picture = document.createElement('canvas');
    this.picture.className = 'picture';
    this.picture.hidden = true;
    this.overlay = document.createElement('canvas');
    this.overlay.className = 'blobs';
    this.overlay.width = 320;
    this.overlay.height = Math.round((320 * (camera.height || 3)) / (camera.width || 4));
    this.caption = document.createElement('figcaption');
    this.caption.textContent = camera.name;
    frame.append(this.picture, this.overlay);
    this.element.append(frame, this.caption);
    strip.append(this.element);
    this.element.lastPicture = null; // the newest JPEG shown, for a look from outside
    this.shownAt = 0;
    this.decoding = false;
  }

  async showPicture(base64, now) {
    if (this.decoding || now - this.shownAt < TILE_INTERVAL_MS) return;
    this.decoding = true;
    this.shownAt = now;
    try {
      const blob = jpegBlob(base64);
      const bitmap = await createImageBitmap(blob);
      if (this.picture.width !== bitmap.width) this.picture.width = bitmap.width;
      if (this.picture.height !== bitmap.height) this.picture.height = bitmap.height;
      this.picture.getContext('2d').drawImage(bitmap, 0, 0);
      bitmap.close();
      this.picture.hidden = false;
      this.element.lastPicture = blob;
    } catch {
      // A damaged picture: the next one replaces it.
    } finally {
      this.decoding = false;
    }
  }

  clearPicture() {
    this.picture.hidden = true;
    this.element.lastPicture = null;
  }

  // Blobs in camera pixels, drawn over the picture; null clears.
  showBlobs(blobs) {
    const context = this.overlay.getContext('2d');
    context.clearRect(0, 0, this.overlay.width, this.overlay.height);
    if (!blobs) return;
    const scale = this.overlay.width / (this.camera.width || this.overlay.width);
    context.fillStyle = '#ffeb3b';
    for (const blob of blobs) {
      context.beginPath();
      context.arc(blob.x * scale, blob.y * scale, 2.5, 0, 2 * Math.PI);
      context.fill();
    }
    context.fillStyle = '#dfe3ea';
    context.font = '11px system-ui, sans-serif';
    context.fillText(`${blobs.length} blobs`, 6, 14);
  }

  remove() {
    this.clearPicture();
    this.element.remove();
  }
}

export function mountCamerasPanel(root, app, strip, points) {
  const body = section(root, 'Cameras', 'cameras');
  const toggle = input('checkbox', { name: 'camera-images' });
  body.append(row(labelled('Camera images', toggle)));
  const hint = document.createElement('p');
  hint.className = 'hint';
  hint.textContent = 'Pictures arrive while the tracker runs.';
  hint.hidden = true;
  body.append(hint);
  let tiles = [];

  function layout() {
    const wanted = toggle.checked || points.active;
    for (const tile of tiles) tile.remove();
    tiles = wanted ? app.cameras.map((camera) => new Tile(strip, camera)) : [];
  }

  const stream = new api.Stream('StartRawImageDataStream', (data) => {
    const now = performance.now();
    data.split('\n').forEach((picture, i) => {
      if (picture && tiles[i]) tiles[i].showPicture(picture, now);
    });
  }, { onError: (error) => app.messages.error(error) });

  async function setPictures(on) {
    if (on) {
      // By camera: the standard switch counts camera sets, and the rig's cameras may share one.
      await api.post('SetCameraImageTransfer', { on: true });
      stream.start();
    } else {
      stream.stop();
      for (const tile of tiles) tile.clearPicture();
      await api.post('SetCameraImageTransfer', { on: false });
    }
    hint.hidden = !on;
  }

  toggle.addEventListener('change', () => act(app, toggle, async () => {
    try {
      await setPictures(toggle.checked);
    } catch (error) {
      toggle.checked = false;
      stream.stop();
      throw error;
    } finally {
      layout();
    }
  }));
  app.addEventListener('cameras', layout);
  points.addEventListener('mode', layout);
  points.addEventListener('points', () => {
    const cameras = points.latest.Cameras ?? [];
    tiles.forEach((tile, i) => tile.showBlobs(cameras[i] ?? []));
  });
  app.addEventListener('back', () => {
    // A restarted server has image transfer off again.
    if (toggle.checked) setPictures(true).catch((error) => app.messages.error(error));
  });
  return {};
}

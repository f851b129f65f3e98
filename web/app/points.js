// The camera-points stream of points-only mode: per camera the 2D blobs (pixels), and the
// triangulated markers. Open while the tracker is in points-only mode, whoever switched it.

import { Stream } from './api.js';
import { RateMeter } from './frames.js';

const POINTS_ONLY = 2;

export class PointsFeed extends EventTarget {
  constructor(watch, messages) {
    super();
    this.latest = null; // the newest CameraPoints record
    this.received = 0;
    this.rate = new RateMeter();
    setInterval(() => this.rate.measure(), 250);
    this.stream = new Stream('StartCameraPointsStream', (text) => this.onText(text),
      { onError: (error) => messages.error(error) });
    watch.addEventListener('status', () => this.follow(watch.status.state));
    watch.addEventListener('back', () => this.stream.restart());
  }

  get active() {
    return this.stream.running;
  }

  follow(state) {
    if (state === POINTS_ONLY && !this.stream.running) {
      this.stream.start();
      this.dispatchEvent(new Event('mode'));
    } else if (state !== POINTS_ONLY && this.stream.running) {
      this.stream.stop();
      this.latest = null;
      this.dispatchEvent(new Event('mode'));
    }
  }

  onText(text) {
    try {
      this.latest = JSON.parse(text).CameraPoints;
    } catch {
      return;
    }
    if (!this.latest) return;
    this.received += 1;
    this.rate.add();
    this.dispatchEvent(new Event('points'));
  }
}

// The tracker-data stream, as the page sees it: the newest frame and how many distinct frames
// arrive per second. A worker reads the stream (about a thousand events a second, mostly
// repeats) and hands on each distinct frame once.

import { apiUrl } from './api.js';

const WINDOW_MS = 1000;

export class FrameFeed extends EventTarget {
  constructor() {
    super();
    this.latest = null; // the newest TrackerData record
    this.received = 0; // distinct frames since the page loaded
    this.events = 0; // events of the stream, repeats included
    this.fps = 0; // distinct frames per second over the last window
    this.eventRate = 0;
    this.lastFrameAt = 0; // performance.now() of the newest distinct frame
    this.windowStart = performance.now();
    this.windowFrames = 0;
    this.windowEvents = 0;
    this.worker = new Worker(new URL('./frames-worker.js', import.meta.url), { type: 'module' });
    this.worker.onmessage = ({ data }) => {
      if (data.type === 'frame') this.onFrame(data.record);
      else if (data.type === 'events') this.onEvents(data.count);
    };
    this.meter = setInterval(() => this.measure(), 250);
  }

  start() {
    this.worker.postMessage({ type: 'start', url: apiUrl('StartTrackerDataStream') });
  }

  restart() {
    this.worker.postMessage({ type: 'restart' });
  }

  onFrame(record) {
    this.latest = record;
    this.received += 1;
    this.windowFrames += 1;
    this.lastFrameAt = performance.now();
    this.dispatchEvent(new Event('frame'));
  }

  onEvents(count) {
    this.events += count;
    this.windowEvents += count;
  }

  measure() {
    const now = performance.now();
    const elapsed = now - this.windowStart;
    if (elapsed < WINDOW_MS) return;
    this.fps = (this.windowFrames * 1000) / elapsed;
    this.eventRate = (this.windowEvents * 1000) / elapsed;
    this.windowStart = now;
    this.windowFrames = 0;
    this.windowEvents = 0;
    this.dispatchEvent(new Event('rate'));
  }

  // Whether frames are arriving now (the stream repeats old ones while paused).
  isFresh(now = performance.now()) {
    return this.latest !== null && now - this.lastFrameAt < 500;
  }
}

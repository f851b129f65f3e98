// The tracker-data stream, as the page sees it: the newest frame and how many distinct frames
// arrive per second. A worker reads the stream (about a thousand events a second, mostly
// repeats) and hands on each distinct frame once.

import { apiUrl } from './api.js';

// Records per second over windows of about a second.
export class RateMeter {
  constructor() {
    this.fps = 0;
    this.count = 0;
    this.windowStart = performance.now();
  }

  add(n = 1) {
    this.count += n;
  }

  // Takes a figure once a window is full; true when it did.
  measure(now = performance.now()) {
    const elapsed = now - this.windowStart;
    if (elapsed < 1000) return false;
    this.fps = (this.count * 1000) / elapsed;
    this.count = 0;
    this.windowStart = now;
    return true;
  }
}

export class FrameFeed extends EventTarget {
  constructor() {
    super();
    this.latestText = ''; // the newest frame as the server wrote it
    this.parsed = null; // ... and as a TrackerData record, once asked for
    this.received = 0; // distinct frames since the page loaded
    this.events = 0; // events of the stream, repeats included
    this.frames = new RateMeter(); // distinct frames per second
    this.eventRate = new RateMeter();
    this.lastFrameAt = 0; // performance.now() of the newest distinct frame
    this.worker = new Worker(new URL('./frames-worker.js', import.meta.url), { type: 'module' });
    this.worker.onmessage = ({ data }) => {
      if (data.type === 'frame') this.onFrame(data.text);
      else if (data.type === 'events') this.onEvents(data.count);
      else if (data.type === 'error') this.dispatchEvent(new CustomEvent('error', { detail: data.message }));
    };
    this.meter = setInterval(() => this.measure(), 250);
  }

  get fps() {
    return this.frames.fps;
  }

  start() {
    this.worker.postMessage({ type: 'start', url: apiUrl('StartTrackerDataStream') });
  }

  restart() {
    this.worker.postMessage({ type: 'restart' });
  }

  // The newest TrackerData record (null before the first frame).
  get latest() {
    if (!this.parsed && this.latestText) this.parsed = JSON.parse(this.latestText).TrackerData;
    return this.parsed;
  }

  onFrame(text) {
    this.latestText = text;
    this.parsed = null;
    this.received += 1;
    this.frames.add();
    this.lastFrameAt = performance.now();
    this.dispatchEvent(new Event('frame'));
  }

  onEvents(count) {
    this.events += count;
    this.eventRate.add(count);
  }

  measure() {
    const now = performance.now();
    this.eventRate.measure(now);
    if (this.frames.measure(now)) this.dispatchEvent(new Event('rate'));
  }

  // Whether frames are arriving now (the stream repeats old ones while paused).
  isFresh(now = performance.now()) {
    return this.latestText !== '' && now - this.lastFrameAt < 500;
  }
}

// The tracker-data stream. The server repeats its newest frame about every millisecond, so a
// frame counts once: by its text first (cheap), then by its timestamp.

import { Stream } from './api.js';

const WINDOW_MS = 1000;

export class FrameFeed extends EventTarget {
  constructor() {
    super();
    this.latest = null; // the newest TrackerData record
    this.lastText = '';
    this.lastTimestamp = NaN;
    this.received = 0; // distinct frames since the page loaded
    this.events = 0; // events of the stream, repeats included
    this.fps = 0; // distinct frames per second over the last window
    this.eventRate = 0;
    this.lastFrameAt = 0; // performance.now() of the newest distinct frame
    this.windowStart = performance.now();
    this.windowFrames = 0;
    this.windowEvents = 0;
    this.stream = new Stream('StartTrackerDataStream', (text) => this.onText(text));
    this.meter = setInterval(() => this.measure(), 250);
  }

  start() {
    this.stream.start();
  }

  restart() {
    this.stream.restart();
  }

  onText(text) {
    this.events += 1;
    this.windowEvents += 1;
    if (text === this.lastText) return;
    this.lastText = text;
    let record;
    try {
      record = JSON.parse(text).TrackerData;
    } catch {
      return;
    }
    if (!record || record.timestamp === this.lastTimestamp) return;
    this.lastTimestamp = record.timestamp;
    this.latest = record;
    this.received += 1;
    this.windowFrames += 1;
    this.lastFrameAt = performance.now();
    this.dispatchEvent(new Event('frame'));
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
    return now - this.lastFrameAt < 500;
  }
}

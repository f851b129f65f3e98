// Watches the server: asks for its state every second, tells when it stops answering and when
// it is back (the page then reloads what it shows and reopens its streams).

import * as api from './api.js';

const POLL_MS = 1000;

export class ServerWatch extends EventTarget {
  constructor() {
    super();
    this.reachable = true;
    this.awaySince = 0;
    this.status = {}; // the newest answers, by key
    this.timer = 0;
    this.polling = false;
  }

  start() {
    if (!this.timer) this.timer = setInterval(() => this.poll(), POLL_MS);
    this.poll();
  }

  async poll() {
    if (this.polling) return;
    this.polling = true;
    try {
      const [check, measured, set] = await Promise.all([
        api.get('SystemCheck', '', { timeoutMs: 2500 }),
        api.get('GetMeasuredFramerate', '', { timeoutMs: 2500 }),
        api.get('GetFramerate', '', { timeoutMs: 2500 }),
      ]);
      this.status = {
        systemCheck: check?.StatusMessage ?? '',
        measuredFramerate: measured?.MeasuredFramerate ?? 0,
        framerate: set?.Framerate ?? 0,
        error: '',
      };
      this.markReachable();
    } catch (error) {
      if (error.status === 0) {
        this.markAway();
      } else {
        // It answers, but not as a running tracker does (e.g. not initialised).
        this.status = { ...this.status, error: error.message };
        this.markReachable();
      }
    } finally {
      this.polling = false;
      this.dispatchEvent(new Event('status'));
    }
  }

  markReachable() {
    if (this.reachable) return;
    this.reachable = true;
    this.dispatchEvent(new Event('back'));
  }

  markAway() {
    if (!this.reachable) return;
    this.reachable = false;
    this.awaySince = Date.now();
    this.dispatchEvent(new Event('away'));
  }
}

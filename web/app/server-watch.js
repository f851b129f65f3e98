// Watches the server: asks for the tracker's state every second, tells when the server stops
// answering and when it is back (the page then reloads what it shows and reopens its streams).

import * as api from './api.js';

const POLL_MS = 1000;
const POLL_TIMEOUT_MS = 2500;

// The tracker states as people read them.
const STATE_TEXT = {
  Training: 'Training', Tracking: 'Tracking', PointsOnly: 'Points only', Paused: 'Paused',
  Error: 'Error', CameraWait: 'Waiting for cameras', NotInitialized: 'Not initialised',
};

export class ServerWatch extends EventTarget {
  constructor() {
    super();
    this.reachable = true;
    this.awaySince = 0;
    // The newest answers: state (code), stateName, cameraStatus, cameraStatusMessage,
    // measuredFramerate, recognisedTargets, framerate; error when the server answered but not
    // as a running tracker does.
    this.status = {};
    this.timer = 0;
    this.polling = false;
  }

  start() {
    if (!this.timer) this.timer = setInterval(() => this.poll(), POLL_MS);
    this.poll();
  }

  get stateText() {
    if (!this.reachable) return 'Server away';
    if (this.status.error) return 'Error';
    return STATE_TEXT[this.status.stateName] ?? this.status.stateName ?? '–';
  }

  async poll() {
    if (this.polling) return;
    this.polling = true;
    try {
      const state = await api.get('GetTrackerState', '', { timeoutMs: POLL_TIMEOUT_MS });
      const s = state.TrackerState;
      // Servers whose state record lacks the set frame rate are asked for it apart.
      const framerate = s.framerate ??
        (await api.get('GetFramerate', '', { timeoutMs: POLL_TIMEOUT_MS })).Framerate;
      this.status = {
        state: s.state,
        stateName: s.name,
        cameraStatus: s.cameraStatus,
        cameraStatusMessage: s.cameraStatusMessage,
        measuredFramerate: s.measuredFramerate,
        recognisedTargets: s.recognisedTargets,
        framerate,
        error: '',
      };
      this.markReachable();
    } catch (error) {
      if (error.status === 0) {
        this.markAway();
      } else {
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

// The server's HTTP API as the page uses it. Every address is relative to the page, so the
// page works from any machine and behind any prefix that forwards "/" and "/VLXapi/".

const ROOT = 'VLXapi/';
const REQUEST_TIMEOUT_MS = 8000;

// An error the server (or the network) reported; `message` is meant for people.
export class ApiError extends Error {
  constructor(endpoint, status, message) {
    super(message);
    this.endpoint = endpoint;
    this.status = status; // 0: no answer at all
  }
}

export function apiUrl(endpoint, query = '') {
  const url = new URL(ROOT + endpoint, document.baseURI);
  if (query) url.search = encodeURIComponent(query);
  return url.href;
}

async function request(endpoint, { timeoutMs = REQUEST_TIMEOUT_MS, ...init }, query) {
  let response;
  try {
    response = await fetch(apiUrl(endpoint, query), {
      ...init,
      cache: 'no-store',
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    const why = e.name === 'TimeoutError' ? 'no answer in time' : 'server unreachable';
    throw new ApiError(endpoint, 0, `${endpoint}: ${why}`);
  }
  const text = await response.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!response.ok) {
    const detail = body && typeof body.message === 'string' ? body.message : `HTTP ${response.status}`;
    throw new ApiError(endpoint, response.status, `${endpoint}: ${readable(detail)}`);
  }
  return body;
}

const STREAM_LIMITS = {
  TOO_MANY_STREAM_ALREADY_OPENED: 'the server has as many streams open as it allows; retrying',
  TOO_MANY_IMAGES_STREAM_ALREADY_OPENED: 'the server has two picture streams open already (its limit); retrying',
};

// The server's messages carry the exception class as a prefix; people need the rest.
function readable(message) {
  if (STREAM_LIMITS[message]) return STREAM_LIMITS[message];
  return message
    .replace(/^TrackerException:MSG_[A-Z_]+:? ?/, '')
    .replace(/^(TrackerException|JSON_ERROR|JSON ERROR|HTTP_ERROR|UNHANDLE_ERROR): ?/, '')
    .trim();
}

export function get(endpoint, query = '', options = {}) {
  return request(endpoint, { method: 'GET', ...options }, query);
}

export function post(endpoint, body = undefined, options = {}) {
  const init = { method: 'POST', ...options };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers = { 'Content-Type': typeof body === 'string' ? 'text/plain' : 'application/json' };
  }
  return request(endpoint, init);
}

// An event stream that stays open: reopened after the server ended it or went away, with a
// growing pause. Read with fetch rather than EventSource, so that a refusal (a 429 when too
// many streams are open, a 500) reaches the page as the server's own message.
// `endpoint` is an endpoint name, or a whole address where there is no document (a worker).
export class Stream {
  constructor(endpoint, onData, { onOpen = () => {}, onError = () => {}, minRetryMs = 250, maxRetryMs = 3000 } = {}) {
    this.endpoint = endpoint.includes('://') ? new URL(endpoint).pathname.split('/').pop() : endpoint;
    this.url = endpoint.includes('://') ? endpoint : apiUrl(endpoint);
    this.onData = onData;
    this.onOpen = onOpen;
    this.onError = onError;
    this.minRetryMs = minRetryMs;
    this.maxRetryMs = maxRetryMs;
    this.retryMs = minRetryMs;
    this.running = false;
    this.generation = 0; // a stop ends the loop of its generation, even if a start follows
    this.controller = null;
    this.wake = null; // ends the pause before the next attempt
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.run(++this.generation);
  }

  stop() {
    this.running = false;
    this.generation += 1;
    this.controller?.abort();
    this.wake?.();
  }

  // Reopens at once, e.g. when the server came back.
  restart() {
    if (!this.running) return;
    this.retryMs = this.minRetryMs;
    this.controller?.abort();
    this.wake?.();
  }

  async run(generation) {
    const current = () => this.running && this.generation === generation;
    while (current()) {
      const controller = new AbortController();
      this.controller = controller;
      try {
        const response = await fetch(this.url, { cache: 'no-store', signal: controller.signal });
        if (!response.ok) {
          let message = `HTTP ${response.status}`;
          try {
            message = readable((await response.json()).message ?? message);
          } catch {
            // not JSON: the status says enough
          }
          this.onError(new ApiError(this.endpoint, response.status, `${this.endpoint}: ${message}`));
        } else {
          this.retryMs = this.minRetryMs;
          this.onOpen();
          await this.read(response.body.getReader(), current);
        }
      } catch {
        // Gone, aborted or cut: try again below, unless stopped.
      }
      if (!current()) break;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, this.retryMs);
        this.wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
      this.wake = null;
      this.retryMs = Math.min(this.retryMs * 2, this.maxRetryMs);
    }
  }

  // Server-sent events: blocks end with an empty line; the "data:" lines of a block are
  // joined with line breaks.
  async read(reader, current) {
    const decoder = new TextDecoder();
    let pending = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done || !current()) return;
      pending += decoder.decode(value, { stream: true });
      let from = 0;
      for (let end = pending.indexOf('\n\n', from); end >= 0; end = pending.indexOf('\n\n', from)) {
        const block = pending.slice(from, end);
        from = end + 2;
        const data = [];
        for (const line of block.split('\n')) {
          if (line.startsWith('data:')) data.push(line.charAt(5) === ' ' ? line.slice(6) : line.slice(5));
        }
        if (data.length && current()) this.onData(data.join('\n'));
      }
      pending = pending.slice(from);
    }
  }
}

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

async function request(endpoint, init, query) {
  let response;
  try {
    response = await fetch(apiUrl(endpoint, query), {
      ...init,
      cache: 'no-store',
      signal: AbortSignal.timeout(init.timeoutMs ?? REQUEST_TIMEOUT_MS),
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

// The server's messages carry the exception class as a prefix; people need the rest.
function readable(message) {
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
// growing pause (the built-in retry of EventSource gives up on an HTTP error status).
// `endpoint` is an endpoint name, or a whole address where there is no document (a worker).
export class Stream {
  constructor(endpoint, onData, { onOpen = () => {}, minRetryMs = 250, maxRetryMs = 3000 } = {}) {
    this.url = endpoint.includes('://') ? endpoint : apiUrl(endpoint);
    this.onData = onData;
    this.onOpen = onOpen;
    this.minRetryMs = minRetryMs;
    this.maxRetryMs = maxRetryMs;
    this.retryMs = minRetryMs;
    this.source = null;
    this.timer = 0;
    this.running = false;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.open();
  }

  stop() {
    this.running = false;
    clearTimeout(this.timer);
    this.timer = 0;
    if (this.source) this.source.close();
    this.source = null;
  }

  // Reopens at once, e.g. when the server came back.
  restart() {
    if (!this.running) return;
    clearTimeout(this.timer);
    this.timer = 0;
    if (this.source) this.source.close();
    this.retryMs = this.minRetryMs;
    this.open();
  }

  open() {
    const source = new EventSource(this.url);
    this.source = source;
    source.onopen = () => {
      this.retryMs = this.minRetryMs;
      this.onOpen();
    };
    source.onmessage = (event) => this.onData(event.data);
    source.onerror = () => {
      // Our own retry only: the browser's would hammer a server that answers 429.
      source.close();
      if (this.source !== source || !this.running) return;
      this.source = null;
      this.timer = setTimeout(() => {
        this.timer = 0;
        if (this.running) this.open();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, this.maxRetryMs);
    };
  }
}

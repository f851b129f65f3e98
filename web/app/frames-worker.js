// Reads the tracker-data stream off the page's main thread. The server writes its newest frame
// about every millisecond, repeats included; only distinct frames (by text, then by timestamp)
// go on to the page, as text (cheaper to hand over than the parsed record; the page parses
// only the frames it draws), with the count of events seen.

import { Stream } from './api.js';

let stream = null;
let lastText = '';
let lastTimestamp = NaN;
let events = 0;

function onText(text) {
  events += 1;
  if (text === lastText) return;
  lastText = text;
  let record;
  try {
    record = JSON.parse(text).TrackerData;
  } catch {
    return;
  }
  if (!record || record.timestamp === lastTimestamp) return;
  lastTimestamp = record.timestamp;
  postMessage({ type: 'frame', text });
}

setInterval(() => {
  if (events === 0) return;
  postMessage({ type: 'events', count: events });
  events = 0;
}, 250);

onmessage = ({ data }) => {
  if (data.type === 'start' && !stream) {
    stream = new Stream(data.url, onText, {
      onError: (error) => postMessage({ type: 'error', message: error.message }),
    });
    stream.start();
  } else if (data.type === 'restart') {
    stream?.restart();
  }
};

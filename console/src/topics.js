// The one module that speaks the WebSocket topics: binary topic messages
// (method, result, topic length, topic, JSON payload). Reconnects on its
// own; messages sent while the link is down wait in a bounded queue.
export const CREATE = 1, READ = 2, UPDATE = 3, DELETE = 4;
const QUEUE_LIMIT = 100;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

const listeners = new Map(); // topic -> Set of fn(payload, method)
const stateListeners = new Set();
const queue = [];
let socket = null;
let wanted = false;
let retry = 500;
let timer = null;
let state = 'closed';

function setState(next) {
  state = next;
  for (const fn of stateListeners) fn(next);
}

export function encode(method, topic, payload) {
  const t = encoder.encode(topic);
  const p = payload === undefined ? new Uint8Array(0) : encoder.encode(JSON.stringify(payload));
  const bytes = new Uint8Array(4 + t.length + p.length);
  bytes[0] = method;
  bytes[1] = 0;
  bytes[2] = t.length >> 8;
  bytes[3] = t.length & 0xff;
  bytes.set(t, 4);
  bytes.set(p, 4 + t.length);
  return bytes;
}

export function decode(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 4) return null;
  const n = (bytes[2] << 8) | bytes[3];
  if (4 + n > bytes.length) return null;
  const topic = decoder.decode(bytes.subarray(4, 4 + n));
  const text = decoder.decode(bytes.subarray(4 + n));
  let payload = null;
  try { payload = text ? JSON.parse(text) : null; } catch { payload = text; }
  return { method: bytes[0], result: bytes[1], topic, payload };
}

function dispatch(message) {
  const set = listeners.get(message.topic);
  if (set) for (const fn of [...set]) fn(message.payload, message.method);
}

function open() {
  clearTimeout(timer);
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
  setState('connecting');
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  socket = ws;
  ws.onopen = () => {
    retry = 500;
    setState('open');
    while (queue.length && ws.readyState === WebSocket.OPEN) ws.send(queue.shift());
  };
  ws.onmessage = (event) => {
    if (!(event.data instanceof ArrayBuffer)) return;
    const message = decode(event.data);
    if (message) dispatch(message);
  };
  ws.onclose = () => {
    if (socket === ws) socket = null;
    setState('closed');
    if (wanted) {
      timer = setTimeout(open, retry);
      retry = Math.min(retry * 2, 10000);
    }
  };
}

export function connect() {
  wanted = true;
  if (!socket) open();
}

export function disconnect() {
  wanted = false;
  clearTimeout(timer);
  queue.length = 0;
  if (socket) socket.close();
  socket = null;
}

export function linkState() { return state; }

// fn(state): 'connecting' | 'open' | 'closed'; returns the unsubscribe.
export function onLinkState(fn) {
  stateListeners.add(fn);
  return () => stateListeners.delete(fn);
}

// fn(payload, method) for every message on the topic; returns the unsubscribe.
export function on(topic, fn) {
  if (!listeners.has(topic)) listeners.set(topic, new Set());
  listeners.get(topic).add(fn);
  return () => listeners.get(topic)?.delete(fn);
}

export function send(method, topic, payload) {
  const bytes = encode(method, topic, payload);
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(bytes);
  else if (queue.length < QUEUE_LIMIT) queue.push(bytes);
  else console.warn('topic queue full, dropped', topic);
}

// The topics the daemon pushes; pages name them through these.
export const topics = {
  passage: '/v1/passage',
  passageState: '/v1/passage/state',
  passageObstacle: '/v1/passage/obstacle_state',
  passageAction: '/v1/passage/action',
  zone: '/v1/zone',
  io: '/v1/io_connection',
  ioState: '/v1/io_connection/state',
  reader: '/v1/reader',
  readerScan: '/v1/reader/scan',
  user: '/v1/user',
  log: '/v1/log',
  apb: '/v1/apb/global',
  moduleVersion: '/v1/module/dbvers',
  counter: '/v1/counter',
  printer: '/v1/printer',
  printerEvent: '/v1/printer/event',
  rem: '/v1/rem',
};

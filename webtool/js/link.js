// The link to the module: a WebSocket on 127.0.0.1, JSON text requests, one reply each, a DDS
// image as a binary message after a target reply, and a put as a JSON header followed by the
// pixels as one binary message. The module serves requests strictly one after the other, so this
// side keeps at most one request in flight.

export const DEFAULT_PORTS = [47820, 47821, 47822, 47823];
export const MAX_SIDE = 8192;
// The module ends the connection on any message above 64 MiB.
export const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

// A module busy with another page leaves a new connection waiting unanswered, so every try and
// every request has a bound.
const CONNECT_TIMEOUT_MS = 4000;
const PROBE_TIMEOUT_MS = 2500;
const REQUEST_TIMEOUT_MS = 30000;
const IMAGE_TIMEOUT_MS = 60000;
const PUT_TIMEOUT_MS = 300000;
// The module closes a connection that has sent nothing for a minute; a hello this often keeps it.
export const KEEPALIVE_MS = 20000;

// Whether anything answers plain HTTP on the port: the module answers every request there, also
// one that is no WebSocket handshake; a HEAD, so that its own page is not sent for nothing. A
// browser counts WebSockets that fail and then holds every new one back for seconds (Chromium:
// one to five seconds once failures outnumber successes sixteen times), so the page asks this way
// first and opens a socket only where it was answered.
export async function probePort(port, timeoutMs = PROBE_TIMEOUT_MS) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    await fetch(`http://127.0.0.1:${port}/`, { method: 'HEAD', mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: abort.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// quality 'best' asks the module for its slower, finer encoder; without it the module encodes as
// it always has.
export function buildPutHeader({ id, width, height, keep, quality }) {
  if (!Number.isInteger(id) || id < 1 || id > 0xFFFFFFFF) throw new Error('Pick a render first.');
  for (const [name, v] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(v) || v < 1 || v > MAX_SIDE) {
      throw new Error(`The picture's ${name} must be 1 to ${MAX_SIDE} pixels, not ${v}.`);
    }
  }
  if (width * height * 4 > MAX_MESSAGE_BYTES) {
    throw new Error(`A picture of ${width} x ${height} is too large to send; at most 16777216 pixels fit.`);
  }
  const header = { op: 'put', id, w: width, h: height, keep: keep ? 1 : 0 };
  if (quality === 'best') header.quality = 'best';
  return JSON.stringify(header);
}

// Parses a reply of the module; anything that is not a JSON object becomes an error reply.
export function parseReply(text) {
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch { /* shown below as a reply the page cannot read */ }
  return { op: 'error', msg: `The module sent a reply this page cannot read: ${String(text).slice(0, 200)}` };
}

// The text to show for a reply that reports a failure, or null when the reply is a success.
export function failureText(reply) {
  if (reply.op === 'error') return reply.msg || 'The module reported an error without a message.';
  if (reply.op === 'put' && reply.ok !== true) {
    if (reply.msg) return reply.msg;
    if (reply.reason) return `The module could not write the picture: ${reply.reason}.`;
    return 'The module could not write the picture into the render. Its log, Sabletint_probe.log beside the module, says why.';
  }
  return null;
}

export class LinkError extends Error {
  constructor(message, reply = null) {
    super(message);
    this.reply = reply;
  }
}

export class Link extends EventTarget {
  constructor(WebSocketImpl = globalThis.WebSocket, { probe = probePort, keepaliveMs = KEEPALIVE_MS } = {}) {
    super();
    this.WebSocketImpl = WebSocketImpl;
    this.probe = probe;
    this.keepaliveMs = keepaliveMs;
    this.socket = null;
    this.port = null;
    this.waiting = null;
    this.idleWaiters = [];
    this.lastSent = 0;
    this.keepalive = 0;
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === 1;
  }

  get busy() {
    return this.waiting !== null;
  }

  // Asks every port at once and opens a socket to those that answered, in the order given; keeps
  // the first that completes the WebSocket handshake. onTry(ports) is told of each round.
  // Resolves with the port; rejects when none answered.
  async connect(ports = DEFAULT_PORTS, onTry = () => {}) {
    this.close();
    onTry(ports);
    const answered = await Promise.all(ports.map((port) => this.probe(port)));
    for (const [i, port] of ports.entries()) {
      if (!answered[i]) continue;
      const socket = await this.#open(port);
      if (socket) {
        this.#adopt(socket, port);
        return port;
      }
    }
    throw new LinkError(`No module answered on port${ports.length > 1 ? 's' : ''} ${ports.join(', ')}. ` +
      'Is the game running with Sabletint? If another tab or window of this page is connected, close it and try again.');
  }

  #open(port) {
    return new Promise((resolve) => {
      let socket;
      try {
        socket = new this.WebSocketImpl(`ws://127.0.0.1:${port}/`);
      } catch {
        resolve(null);
        return;
      }
      socket.binaryType = 'arraybuffer';
      let settled = false;
      const finish = (ok) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.onopen = socket.onerror = socket.onclose = null;
        if (!ok) {
          try { socket.close(); } catch { /* already closing */ }
        }
        resolve(ok ? socket : null);
      };
      const timer = setTimeout(() => finish(false), CONNECT_TIMEOUT_MS);
      socket.onopen = () => finish(true);
      socket.onerror = () => finish(false);
      socket.onclose = () => finish(false);
    });
  }

  #adopt(socket, port) {
    this.socket = socket;
    this.port = port;
    this.lastSent = Date.now();
    clearInterval(this.keepalive);
    this.keepalive = setInterval(() => {
      if (this.connected && !this.waiting && Date.now() - this.lastSent >= this.keepaliveMs) this.request('hello').catch(() => {});
    }, Math.min(this.keepaliveMs / 4, 5000));
    this.keepalive.unref?.();
    socket.onmessage = (event) => this.#onMessage(event.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      clearInterval(this.keepalive);
      this.socket = null;
      this.#fail(new LinkError('The connection to the module was closed.'));
      this.dispatchEvent(new Event('closed'));
    };
    socket.onerror = () => {};
  }

  // Resolves once no request is in flight: an action of the player waits for a hello of the
  // page's own rather than being refused.
  idle() {
    if (!this.waiting) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  #wake() {
    for (const resolve of this.idleWaiters.splice(0)) resolve();
  }

  #send(data) {
    this.lastSent = Date.now();
    this.socket.send(data);
  }

  close() {
    clearInterval(this.keepalive);
    const socket = this.socket;
    this.socket = null;
    this.port = null;
    this.#fail(new LinkError('The connection was closed.'));
    if (socket) {
      try { socket.close(); } catch { /* already closed */ }
    }
  }

  #fail(error) {
    const w = this.waiting;
    this.waiting = null;
    if (w) {
      clearTimeout(w.timer);
      w.reject(error);
    }
    this.#wake();
  }

  #onMessage(data) {
    const w = this.waiting;
    if (typeof data === 'string') {
      // A reply with nobody waiting for it (after a timed-out request) is dropped.
      if (!w || w.reply) return;
      const reply = parseReply(data);
      if (w.wantImage && (reply.op === 'target' || (reply.op === 'keptFile' && reply.ok === true))) {
        w.reply = reply;
        return;
      }
      this.#settle(w, { reply });
    } else if (w && w.reply) {
      this.#settle(w, { reply: w.reply, image: new Uint8Array(data) });
    }
  }

  #settle(w, result) {
    clearTimeout(w.timer);
    this.waiting = null;
    w.resolve(result);
    this.#wake();
  }

  // Throws when no request can start now; else returns the promise of its answer.
  #begin(wantImage, timeoutMs) {
    if (!this.connected) throw new LinkError('Not connected to the module.');
    if (this.waiting) throw new LinkError('Please wait: the module is still answering the last request.');
    return new Promise((resolve, reject) => {
      const w = { resolve, reject, wantImage, reply: null, timer: 0 };
      w.timer = setTimeout(() => {
        if (this.waiting !== w) return;
        // A late answer would be taken for the next request's, so the connection goes.
        this.waiting = null;
        this.close();
        this.dispatchEvent(new Event('closed'));
        reject(new LinkError(`The module did not answer within ${Math.round(timeoutMs / 1000)} seconds, so the connection was closed. Connect again.`));
      }, timeoutMs);
      this.waiting = w;
    });
  }

  // Sends one JSON request and resolves with {reply} or, for target and next, {reply, image}
  // where image holds the DDS bytes that follow a target reply.
  // fields: further fields of the request, besides its op.
  request(op, fields = {}) {
    const wantImage = op === 'target' || op === 'next';
    let pending;
    try {
      pending = this.#begin(wantImage, wantImage ? IMAGE_TIMEOUT_MS : REQUEST_TIMEOUT_MS);
    } catch (e) {
      return Promise.reject(e);
    }
    this.#send(JSON.stringify({ op, ...fields }));
    return pending;
  }

  // Sends the put header and then the pixels (RGBA rows from the top) as one binary message.
  // The header gets no reply of its own; the reply comes after the pixels.
  put({ id, width, height, keep, quality, pixels }) {
    let pending, header;
    try {
      header = buildPutHeader({ id, width, height, keep, quality });
      if (pixels.byteLength !== width * height * 4) {
        throw new LinkError(`The picture has ${pixels.byteLength} bytes where ${width * height * 4} are needed.`);
      }
      pending = this.#begin(false, PUT_TIMEOUT_MS);
    } catch (e) {
      return Promise.reject(e);
    }
    this.#send(header);
    this.#send(pixels);
    return pending;
  }

  // Any other request: `message` is its JSON object; with `binary` those bytes follow as one binary
  // message (the reply comes after them); with `wantImage` a binary message follows a good reply.
  call(message, { binary = null, wantImage = false, timeoutMs = binary ? PUT_TIMEOUT_MS : IMAGE_TIMEOUT_MS } = {}) {
    let pending;
    try {
      if (binary && binary.byteLength > MAX_MESSAGE_BYTES) {
        throw new LinkError(`${binary.byteLength} bytes are more than the module takes in one message.`);
      }
      pending = this.#begin(wantImage, timeoutMs);
    } catch (e) {
      return Promise.reject(e);
    }
    this.socket.send(JSON.stringify(message));
    if (binary) this.socket.send(binary);
    return pending;
  }

  // Bytes handed to the socket that have not gone out yet, for progress while a put is sent.
  get bufferedAmount() {
    return this.socket ? this.socket.bufferedAmount : 0;
  }
}

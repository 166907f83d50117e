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
const REQUEST_TIMEOUT_MS = 30000;
const IMAGE_TIMEOUT_MS = 60000;
const PUT_TIMEOUT_MS = 300000;

export function buildPutHeader({ id, width, height, keep }) {
  if (!Number.isInteger(id) || id < 1 || id > 0xFFFFFFFF) throw new Error('Pick a render first.');
  for (const [name, v] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(v) || v < 1 || v > MAX_SIDE) {
      throw new Error(`The picture's ${name} must be 1 to ${MAX_SIDE} pixels, not ${v}.`);
    }
  }
  if (width * height * 4 > MAX_MESSAGE_BYTES) {
    throw new Error(`A picture of ${width} x ${height} is too large to send; at most 16777216 pixels fit.`);
  }
  return JSON.stringify({ op: 'put', id, w: width, h: height, keep: keep ? 1 : 0 });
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
    return reply.msg || 'The module could not write the picture into the render. Its log, Sabletint_probe.log beside the module, says why.';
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
  constructor(WebSocketImpl = globalThis.WebSocket) {
    super();
    this.WebSocketImpl = WebSocketImpl;
    this.socket = null;
    this.port = null;
    this.waiting = null;
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === 1;
  }

  get busy() {
    return this.waiting !== null;
  }

  // Tries the ports in order and keeps the first that completes the WebSocket handshake.
  // onTry(port) is told of each try. Resolves with the port; rejects when none answered.
  async connect(ports = DEFAULT_PORTS, onTry = () => {}) {
    this.close();
    for (const port of ports) {
      onTry(port);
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
    socket.onmessage = (event) => this.#onMessage(event.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.#fail(new LinkError('The connection to the module was closed.'));
      this.dispatchEvent(new Event('closed'));
    };
    socket.onerror = () => {};
  }

  close() {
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
  request(op) {
    const wantImage = op === 'target' || op === 'next';
    let pending;
    try {
      pending = this.#begin(wantImage, wantImage ? IMAGE_TIMEOUT_MS : REQUEST_TIMEOUT_MS);
    } catch (e) {
      return Promise.reject(e);
    }
    this.socket.send(JSON.stringify({ op }));
    return pending;
  }

  // Sends the put header and then the pixels (RGBA rows from the top) as one binary message.
  // The header gets no reply of its own; the reply comes after the pixels.
  put({ id, width, height, keep, pixels }) {
    let pending, header;
    try {
      header = buildPutHeader({ id, width, height, keep });
      if (pixels.byteLength !== width * height * 4) {
        throw new LinkError(`The picture has ${pixels.byteLength} bytes where ${width * height * 4} are needed.`);
      }
      pending = this.#begin(false, PUT_TIMEOUT_MS);
    } catch (e) {
      return Promise.reject(e);
    }
    this.socket.send(header);
    this.socket.send(pixels);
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

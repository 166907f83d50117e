// A stand-in for the module's end of the link, in node: the handshake's origin rule, one reply
// per request in order, the DDS image after a target reply, and the put header held until the
// pixels arrive. What it received is recorded for the test to look at.
import fs from 'node:fs';
import { WebSocketServer } from 'ws';

// The module's version is the web tool's.
const VERSION = JSON.parse(fs.readFileSync(new URL('../package.json', import.meta.url), 'utf8')).version;

const NO_DEVICE = 'The game has not loaded any render yet. Open the roster first.';
const NO_RENDER = 'No render on screen. Highlight a wrestler in the game first.';

function originAllowed(origin) {
  if (!origin) return false;
  const o = origin.length >= 1 && origin.endsWith('/') ? origin.slice(0, -1) : origin;
  return o.startsWith('http://localhost:') || o === 'http://localhost' ||
    o.startsWith('http://127.0.0.1:') || o === 'http://127.0.0.1';
}

export class FakeModule {
  constructor() {
    // 'no-device' before the game made a render, 'no-render' when nothing is on screen,
    // 'silent' to answer nothing at all.
    this.mode = 'ready';
    // [{id, w, h, mips, dds, onScreen}]; "target" gives the first, "next" the following. A render
    // is on screen when its onScreen is true, or by default the first one only.
    this.renders = [];
    this.released = new Set();  // ids the game let go of: a put into one fails with the reason
    this.changed = new Set();
    this.kept = 2;
    this.putRefusal = null;
    // A full store: puts with keep go in but are not kept, with this reason.
    this.keepError = null;
    // Kept pictures whose files a restore could not delete.
    this.notForgotten = 0;
    this.received = [];  // {kind: 'text', text} or {kind: 'binary', bytes}
    this.puts = [];      // {header, bytes}
    this.refusedOrigins = [];
    this.nextIndex = 0;
    // Faults to play: drop the connection when a put header arrives, stop reading the pixels
    // for a while, answer a put only after a while.
    this.dropOnPutHeader = false;
    this.stallPutMs = 0;
    this.putReplyDelayMs = 0;
    this.connections = 0;
    this.maxConnections = 0;  // above 0: later connections are refused, as by a game gone
  }

  onScreen(r) {
    return r.onScreen ?? r === this.renders[0];
  }

  // Changes when a render comes, goes, or comes on or off screen, as the module's does.
  get scene() {
    if (this.mode === 'no-device') return 0;
    let h = 2166136261;
    for (const c of JSON.stringify(this.renders.map((r) => [r.id, this.onScreen(r)]))) h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
    return h;
  }

  // Whether every put so far went into a render that a target or next reply had named on the
  // same connection: render ids mean nothing on another connection to another game.
  get putsIntoServedRenders() {
    return this.puts.every((p) => p.served);
  }

  async start(port = 0) {
    this.wss = new WebSocketServer({
      host: '127.0.0.1',
      port,
      verifyClient: ({ origin }) => {
        if (this.maxConnections && this.connections >= this.maxConnections) return false;
        if (originAllowed(origin)) return true;
        this.refusedOrigins.push(origin);
        return false;
      },
    });
    await new Promise((resolve, reject) => {
      this.wss.once('listening', resolve);
      this.wss.once('error', reject);
    });
    this.port = this.wss.address().port;
    this.wss.on('connection', (ws) => this.#serve(ws));
    return this.port;
  }

  dropConnections() {
    for (const ws of this.wss.clients) ws.terminate();
  }

  stop() {
    this.dropConnections();
    return new Promise((resolve) => this.wss.close(resolve));
  }

  #serve(ws) {
    let header = null;
    this.connections++;
    const served = new Set();
    const send = (obj) => ws.send(JSON.stringify(obj));
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        const bytes = Buffer.from(data);
        this.received.push({ kind: 'binary', bytes });
        if (!header) return;
        const h = JSON.parse(header);
        header = null;
        this.puts.push({ header: h, bytes, served: served.has(h.id) });
        if (!(h.w >= 1 && h.w <= 8192 && h.h >= 1 && h.h <= 8192) || bytes.length !== h.w * h.h * 4) {
          return send({ op: 'put', ok: false, msg: 'bad image size' });
        }
        if (this.putRefusal) return send({ op: 'put', ok: false, msg: this.putRefusal });
        if (this.released.has(h.id)) {
          return send({ op: 'put', ok: false, id: h.id, ms: 3, kept: false, keptTotal: this.kept, reason: `render #${h.id} was released by the game, not written`, released: true });
        }
        this.changed.add(h.id);
        const kept = !!h.keep && !this.keepError;
        if (kept) this.kept++;
        const reply = { op: 'put', ok: true, id: h.id, ms: 12, kept, keptTotal: this.kept };
        if (h.keep && this.keepError) reply.keepError = this.keepError;
        if (this.putReplyDelayMs) return setTimeout(() => send(reply), this.putReplyDelayMs);
        return send(reply);
      }
      const text = data.toString();
      this.received.push({ kind: 'text', text });
      if (this.mode === 'silent') return;
      let op = '';
      try { op = JSON.parse(text).op ?? ''; } catch { /* not JSON: no name */ }
      if (op === 'put') {
        header = text;
        if (this.dropOnPutHeader) ws.terminate();
        if (this.stallPutMs) {
          ws._socket.pause();
          setTimeout(() => ws._socket.resume(), this.stallPutMs).unref();
        }
        return;
      }
      if (op === 'hello') return send({ op: 'hello', plugin: VERSION, game: 'WWE 2K26', port: this.port, kept: this.kept, scene: this.scene });
      if (this.mode === 'no-device') return send({ op: 'error', msg: NO_DEVICE });
      if (op === 'target' || op === 'next') {
        if (this.mode === 'no-render' || !this.renders.length) return send({ op: 'error', msg: NO_RENDER });
        this.nextIndex = op === 'target' ? 0 : (this.nextIndex + 1) % this.renders.length;
        const r = this.renders[this.nextIndex];
        served.add(r.id);
        const on = this.onScreen(r);
        send({ op: 'target', id: r.id, w: r.w, h: r.h, mips: r.mips, changed: this.changed.has(r.id), drawnMsAgo: on ? 16 : null, onScreen: on });
        ws.send(r.dds);
        return;
      }
      if (op === 'restore') {
        const count = this.changed.size, forgot = this.kept - this.notForgotten;
        this.changed.clear();
        this.kept = this.notForgotten;
        const reply = { op: 'restore', count, forgot };
        if (this.notForgotten) reply.notForgotten = this.notForgotten;
        return send(reply);
      }
      send({ op: 'error', msg: 'unknown request' });
    });
  }
}

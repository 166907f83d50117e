// How long a put of a 2048 x 2048 picture (16 MiB of RGBA) takes on each path, and where the
// time goes: chromium -> the module in the stand-in under Wine, a raw node client -> the module
// (one masked frame as a browser would send it, and masked fragments of the size chromium uses;
// the module closes on an unmasked frame, which a client may not send), and chromium -> a trivial
// Linux receiver. The module's own "ms" (fit, encode, upload) is taken off, so "transfer" is the
// time the bytes took to get in.
//   bench/webtool/run.sh        (a network namespace and an Xvfb of its own, then this)
//   node bench/webtool/put_bench.mjs STANDIN.EXE SABLETINT.DLP [ROUNDS]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '..', '..');
const WEBTOOL = path.join(ROOT, 'webtool');
const [exeArg, moduleArg, roundsArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node bench/webtool/put_bench.mjs STANDIN.EXE SABLETINT.DLP [ROUNDS]');
  process.exit(2);
}
const ROUNDS = Number(roundsArg || 3);
const SIDE = 2048;                  // wrestler 11 of the stand-in: 2048 x 2048, one mip
const WRESTLER = 11;
const BYTES = SIDE * SIDE * 4;
const CHROMIUM_FRAGMENT = 131000;   // the frame size in which Debian's chromium sends a large message (measured)
const { listen } = await import(pathToFileURL(path.join(WEBTOOL, 'serve.mjs')).href);
const { chromium } = await import(pathToFileURL(path.join(WEBTOOL, 'node_modules', 'playwright-core', 'index.mjs')).href);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// ---- a raw client, masking as RFC 6455 asks of clients -----------------------------------------

function frame(opcode, fin, payload, masked) {
  const n = payload.length;
  const head = [((fin ? 0x80 : 0) | opcode)];
  const m = masked ? 0x80 : 0;
  if (n < 126) head.push(m | n);
  else if (n < 65536) head.push(m | 126, n >> 8, n & 255);
  else {
    head.push(m | 127);
    const b = Buffer.alloc(8);
    b.writeBigUInt64BE(BigInt(n));
    head.push(...b);
  }
  if (!masked) return [Buffer.from(head), payload];
  const key = crypto.randomBytes(4);
  const body = Buffer.allocUnsafe(n);
  for (let i = 0; i < n; i++) body[i] = payload[i] ^ key[i & 3];
  return [Buffer.from(head), key, body];
}

class RawClient {
  static async open(port) {
    const c = new RawClient();
    c.socket = net.connect({ host: '127.0.0.1', port });
    await new Promise((resolve, reject) => { c.socket.once('connect', resolve); c.socket.once('error', reject); });
    c.socket.setNoDelay(true);
    c.buf = Buffer.alloc(0);
    c.waiters = [];
    c.socket.on('data', (d) => { c.buf = Buffer.concat([c.buf, d]); c.#pump(); });
    const key = crypto.randomBytes(16).toString('base64');
    c.socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1:8000\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    await new Promise((resolve) => { c.waiters.push({ http: true, resolve }); c.#pump(); });
    return c;
  }

  #pump() {
    while (this.waiters.length) {
      const w = this.waiters[0];
      if (w.http) {
        const i = this.buf.indexOf('\r\n\r\n');
        if (i < 0) return;
        this.buf = this.buf.subarray(i + 4);
      } else {
        if (this.buf.length < 2) return;
        let len = this.buf[1] & 127, off = 2;
        if (len === 126) { if (this.buf.length < 4) return; len = this.buf.readUInt16BE(2); off = 4; }
        else if (len === 127) { if (this.buf.length < 10) return; len = Number(this.buf.readBigUInt64BE(2)); off = 10; }
        if (this.buf.length < off + len) return;
        w.value = { opcode: this.buf[0] & 15, data: this.buf.subarray(off, off + len) };
        this.buf = this.buf.subarray(off + len);
      }
      this.waiters.shift();
      w.resolve(w.value);
    }
  }

  next() {
    return new Promise((resolve) => { this.waiters.push({ resolve }); this.#pump(); });
  }

  send(parts) {
    for (const p of parts.flat()) this.socket.write(p);
  }

  async request(op) {
    this.send(frame(1, true, Buffer.from(JSON.stringify({ op })), true));
    return JSON.parse((await this.next()).data.toString());
  }

  // One put; `shape` is 'masked' or 'fragments'. Resolves with {total, ms}.
  async put(id, pixels, shape) {
    const parts = [frame(1, true, Buffer.from(JSON.stringify({ op: 'put', id, w: SIDE, h: SIDE, keep: 0 })), true)];
    if (shape === 'fragments') {
      for (let at = 0; at < pixels.length; at += CHROMIUM_FRAGMENT) {
        const end = Math.min(pixels.length, at + CHROMIUM_FRAGMENT);
        parts.push(frame(at === 0 ? 2 : 0, end === pixels.length, pixels.subarray(at, end), true));
      }
    } else {
      parts.push(frame(2, true, pixels, true));
    }
    // The masking is done before the clock starts: a browser masks as it sends, in its own process.
    const t = performance.now();
    this.send(parts);
    const reply = JSON.parse((await this.next()).data.toString());
    if (!reply.ok) throw new Error(`put failed: ${JSON.stringify(reply)}`);
    return { total: performance.now() - t, ms: reply.ms };
  }

  close() {
    this.socket.destroy();
  }
}

// ---- a trivial Linux receiver: handshake, frames counted, a put reply after the last one -------

function trivialReceiver() {
  const frames = [];
  const server = net.createServer((s) => {
    let buf = Buffer.alloc(0), upgraded = false, need = null, inPut = false;
    s.on('data', (d) => {
      buf = buf.length ? Buffer.concat([buf, d]) : d;
      if (!upgraded) {
        const i = buf.indexOf('\r\n\r\n');
        if (i < 0) return;
        const key = /Sec-WebSocket-Key: *(.*)\r\n/i.exec(buf.toString('latin1'))[1];
        const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        s.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        upgraded = true;
        buf = buf.subarray(i + 4);
      }
      for (;;) {
        if (need === null) {
          if (buf.length < 2) return;
          let len = buf[1] & 127, off = 2;
          if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
          else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
          if (buf[1] & 128) off += 4;
          if (buf.length < off) return;
          need = { opcode: buf[0] & 15, fin: buf[0] >> 7, left: len };
          if (need.opcode !== 1) frames.push(len);
          buf = buf.subarray(off);
        }
        const take = Math.min(need.left, buf.length);
        need.left -= take;
        buf = buf.subarray(take);
        if (need.left > 0) return;
        if (need.opcode === 1) inPut = true;
        else if (need.fin && inPut) {
          inPut = false;
          s.write(Buffer.concat([Buffer.from([0x81, 0]), Buffer.alloc(0)]));
        }
        need = null;
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, frames })));
}

// ---- chromium -------------------------------------------------------------------------------

// Puts from inside the page, as the web tool does: one text header, then one binary message.
async function chromiumPuts(page, port, id, rounds) {
  return page.evaluate(async ([port, id, side, rounds]) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    ws.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('no connection')); });
    const pixels = new Uint8Array(side * side * 4);
    for (let i = 0; i < pixels.length; i += 4) { pixels[i] = i & 255; pixels[i + 3] = 255; }
    const out = [];
    for (let r = 0; r < rounds; r++) {
      const t = performance.now();
      ws.send(JSON.stringify({ op: 'put', id, w: side, h: side, keep: 0 }));
      ws.send(pixels);
      let drained = 0;
      const poll = setInterval(() => { if (!drained && ws.bufferedAmount === 0) drained = performance.now() - t; }, 5);
      const reply = await new Promise((resolve) => { ws.onmessage = (e) => resolve(e.data); });
      clearInterval(poll);
      let ms = 0;
      try { ms = JSON.parse(reply).ms || 0; } catch { /* the trivial receiver's empty reply */ }
      out.push({ total: performance.now() - t, ms, drained });
    }
    ws.close();
    return out;
  }, [port, id, SIDE, rounds]);
}

// The page's own share: fitting a picture to 2048 x 2048 and reading its pixels back.
async function pagePreparation(page) {
  return page.evaluate(async (side) => {
    const src = document.createElement('canvas');
    src.width = 3000; src.height = 2000;
    src.getContext('2d').fillRect(0, 0, 10, 10);
    const bitmap = await createImageBitmap(src);
    const times = [];
    for (let r = 0; r < 3; r++) {
      const t = performance.now();
      const c = document.createElement('canvas');
      c.width = side; c.height = side;
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(bitmap, 500, 0, 2000, 2000, 0, 0, side, side);
      ctx.getImageData(0, 0, side, side);
      times.push(performance.now() - t);
    }
    return times.sort((a, b) => a - b)[1];
  }, SIDE);
}

// ---- the stand-in ---------------------------------------------------------------------------

async function startGame(dir) {
  fs.copyFileSync(exeArg, path.join(dir, 'standin.exe'));
  fs.copyFileSync(moduleArg, path.join(dir, 'Sabletint.dlp'));
  const child = spawn(path.join(ROOT, 'script', 'wine-run'), [path.join(dir, 'standin.exe')], { cwd: dir, stdio: ['pipe', 'pipe', 'ignore'] });
  child.stdout.resume();
  const log = () => { try { return fs.readFileSync(path.join(dir, 'Sabletint_probe.log'), 'latin1'); } catch { return ''; } };
  for (let t = 0; t < 720; t++) {
    const m = /link: waiting for .* on 127\.0\.0\.1:(\d+)/.exec(log());
    if (m) {
      child.stdin.write(`show ${WRESTLER}\nwait 1500\n`);
      await sleep(2500);
      return { child, port: Number(m[1]), log };
    }
    await sleep(250);
  }
  child.kill('SIGKILL');
  throw new Error(`the module never listened; log:\n${log()}`);
}

function row(name, results, floor) {
  const total = median(results.map((r) => r.total));
  const ms = median(results.map((r) => r.ms));
  const transfer = total - ms;
  const rate = BYTES / 1048576 / (transfer / 1000);
  console.log(`${name.padEnd(44)} total ${total.toFixed(0).padStart(5)} ms  module ${String(ms).padStart(4)} ms  transfer ${transfer.toFixed(0).padStart(5)} ms  ${rate.toFixed(0).padStart(4)} MiB/s` +
    (floor !== undefined ? `   (floor: ${floor.toFixed(0)} ms)` : ''));
  return transfer;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-put-bench-'));
const browser = await chromium.launch({ executablePath: process.env.SABLETINT_CHROMIUM || '/usr/bin/chromium', args: ['--disable-gpu'] });
const { server: web, port: webPort } = await listen(0);
const receiver = await trivialReceiver();
let game;
try {
  const page = await browser.newPage();
  // A page of the web tool's origin that is not the web tool, which would take the module's one
  // connection for itself.
  await page.goto(`http://127.0.0.1:${webPort}/no-page-here`);
  console.log(`put of ${SIDE} x ${SIDE} RGBA (${BYTES / 1048576} MiB), median of ${ROUNDS}`);
  console.log(`page: fit and read the pixels back            ${(await pagePreparation(page)).toFixed(0)} ms`);
  const trivial = await chromiumPuts(page, receiver.port, 1, ROUNDS);
  const floor = row('chromium -> trivial Linux receiver', trivial);
  // Chromium cuts a large message where its pipe to the network process had data, at most
  // 131000 bytes a frame, so the count varies a little from put to put.
  const largest = receiver.frames.reduce((a, b) => Math.max(a, b), 0);
  console.log(`  chromium sent about ${Math.round(receiver.frames.length / ROUNDS)} frames per put, the largest ${largest} bytes`);

  game = await startGame(dir);
  const raw = await RawClient.open(game.port);
  const target = await raw.request('target');
  if (target.op !== 'target') throw new Error(`no render to put into: ${JSON.stringify(target)}`);
  await raw.next(); // the DDS image
  const pixels = Buffer.alloc(BYTES, 0x7F);
  const results = {};
  for (const shape of ['masked', 'fragments']) {
    results[shape] = [];
    for (let r = 0; r < ROUNDS; r++) results[shape].push(await raw.put(target.id, pixels, shape));
  }
  raw.close();
  await sleep(500);
  const fromChromium = await chromiumPuts(page, game.port, target.id, ROUNDS);
  row('raw node -> module, one masked frame', results.masked);
  row(`raw node -> module, masked ${CHROMIUM_FRAGMENT}-byte fragments`, results.fragments);
  row('chromium -> module (stand-in under Wine)', fromChromium, floor);
  console.log(`  chromium's socket drained after ${median(fromChromium.map((r) => r.drained)).toFixed(0)} ms (median)`);
} finally {
  await browser.close();
  web.close();
  receiver.server.close();
  if (game) {
    game.child.stdin.end('quit\n');
    await sleep(3000);
    game.child.kill('SIGKILL');
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

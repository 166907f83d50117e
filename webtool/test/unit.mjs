// The web tool without the module: its pure pieces in node, then the page in the browser against
// a fake module that speaks the link protocol.
//   node test/unit.mjs
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import fs from 'node:fs';
import { decodeBc3Block, decodeBc3, bc3Size } from '../js/bc3.js';
import { parseDds } from '../js/dds.js';
import { Link, buildPutHeader, parseReply, failureText } from '../js/link.js';
import { fitRect, sendSize } from '../js/picture.js';
import { listen, resolveRequestPath } from '../serve.mjs';
import { Cases, WEBTOOL, browserOrSkip, makeDds, makePng, missingTools, outputDir, skip, solidBc3Block } from './support.mjs';

const cases = new Cases();

// Blocks as bytes: alpha a0, a1, 48 bits of 3-bit alpha indices (pixel 0 lowest), colour c0, c1
// (RGB565, little-endian), 32 bits of 2-bit colour indices (pixel 0 lowest).
function block({ a0, a1, aIdx = [], c0, c1, cIdx = [] }) {
  const b = new Uint8Array(16);
  b[0] = a0; b[1] = a1;
  let lo = 0, hi = 0;
  aIdx.forEach((v, i) => { if (i < 8) lo |= v << (3 * i); else hi |= v << (3 * (i - 8)); });
  b[2] = lo & 255; b[3] = (lo >> 8) & 255; b[4] = (lo >> 16) & 255;
  b[5] = hi & 255; b[6] = (hi >> 8) & 255; b[7] = (hi >> 16) & 255;
  b[8] = c0 & 255; b[9] = c0 >> 8; b[10] = c1 & 255; b[11] = c1 >> 8;
  let c = 0;
  cIdx.forEach((v, i) => { c |= v << (2 * i); });
  c >>>= 0;
  b[12] = c & 255; b[13] = (c >>> 8) & 255; b[14] = (c >>> 16) & 255; b[15] = c >>> 24;
  return b;
}
const px = (out, i) => Array.from(out.subarray(4 * i, 4 * i + 4));

await cases.run('BC3 blocks decode to the known pixels', () => {
  const table = [
    { name: 'solid opaque red', blk: { a0: 255, a1: 0, c0: 0xF800, c1: 0 }, want: { 0: [255, 0, 0, 255], 15: [255, 0, 0, 255] } },
    { name: 'four colours, white to black', blk: { a0: 255, a1: 255, c0: 0xFFFF, c1: 0x0000, cIdx: [0, 1, 2, 3] },
      want: { 0: [255, 255, 255, 255], 1: [0, 0, 0, 255], 2: [170, 170, 170, 255], 3: [85, 85, 85, 255] } },
    { name: 'three colours when c0 <= c1: half-way and black', blk: { a0: 255, a1: 255, c0: 0x0000, c1: 0xFFFF, cIdx: [0, 1, 2, 3] },
      want: { 0: [0, 0, 0, 255], 1: [255, 255, 255, 255], 2: [127, 127, 127, 255], 3: [0, 0, 0, 255] } },
    { name: '565 expansion of the middle green and blue', blk: { a0: 255, a1: 255, c0: (16 << 11) | (32 << 5) | 16, c1: 0 },
      want: { 0: [132, 130, 132, 255] } },
    { name: 'eight alpha values', blk: { a0: 200, a1: 100, aIdx: [0, 1, 2, 3, 4, 5, 6, 7], c0: 0xFFFF, c1: 0 },
      want: { 0: [255, 255, 255, 200], 1: [255, 255, 255, 100], 2: [255, 255, 255, 185], 3: [255, 255, 255, 171],
        4: [255, 255, 255, 157], 5: [255, 255, 255, 142], 6: [255, 255, 255, 128], 7: [255, 255, 255, 114] } },
    { name: 'six alpha values, then 0 and 255', blk: { a0: 100, a1: 200, aIdx: [0, 1, 2, 3, 4, 5, 6, 7], c0: 0, c1: 0 },
      want: { 2: [0, 0, 0, 120], 3: [0, 0, 0, 140], 4: [0, 0, 0, 160], 5: [0, 0, 0, 180], 6: [0, 0, 0, 0], 7: [0, 0, 0, 255] } },
    { name: 'alpha indices of the last eight pixels', blk: { a0: 255, a1: 0, aIdx: [0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7], c0: 0x001F, c1: 0 },
      want: { 7: [0, 0, 255, 255], 8: [0, 0, 255, 0], 15: [0, 0, 255, 36] } },
    { name: 'colour index of the last pixel', blk: { a0: 255, a1: 255, c0: 0xF800, c1: 0x07E0, cIdx: [...Array(15).fill(0), 1] },
      want: { 0: [255, 0, 0, 255], 15: [0, 255, 0, 255] } },
  ];
  for (const t of table) {
    const out = decodeBc3Block(block(t.blk));
    for (const [i, want] of Object.entries(t.want)) assert.deepEqual(px(out, Number(i)), want, `${t.name}, pixel ${i}`);
  }
});

await cases.run('a BC3 image puts each block in its place and cuts blocks at the edges', () => {
  const red = solidBc3Block(0xF800, 255), green = solidBc3Block(0x07E0, 255);
  const blue = solidBc3Block(0x001F, 128), clear = solidBc3Block(0xFFFF, 0);
  const bytes = new Uint8Array(Buffer.concat([red, green, clear, blue]));
  const at = (out, w, x, y) => Array.from(out.subarray((y * w + x) * 4, (y * w + x) * 4 + 4));
  const full = decodeBc3(bytes, 8, 8);
  assert.equal(full.length, 8 * 8 * 4);
  assert.deepEqual(at(full, 8, 0, 0), [255, 0, 0, 255]);
  assert.deepEqual(at(full, 8, 7, 3), [0, 255, 0, 255]);
  assert.deepEqual(at(full, 8, 0, 7), [255, 255, 255, 0]);
  assert.deepEqual(at(full, 8, 4, 4), [0, 0, 255, 128]);
  const cut = decodeBc3(bytes, 6, 6);
  assert.equal(cut.length, 6 * 6 * 4);
  assert.deepEqual(at(cut, 6, 5, 0), [0, 255, 0, 255]);
  assert.deepEqual(at(cut, 6, 5, 5), [0, 0, 255, 128]);
  assert.equal(bc3Size(1536, 1536), 384 * 6144);
  assert.equal(bc3Size(6, 6), 4 * 16);
  assert.throws(() => decodeBc3(bytes.subarray(0, 48), 8, 8), /too short/);
});

await cases.run('DDS headers are read, and what cannot be shown is refused plainly', () => {
  const blocks = [solidBc3Block(0xF800, 255)];
  const good = makeDds(4, 4, blocks);
  const legacy = Buffer.from(good.subarray(0, 148));
  legacy.write('DXT5', 84, 'ascii');
  const legacyFile = Buffer.concat([legacy.subarray(0, 128), blocks[0]]);
  const wrongMagic = Buffer.from(good); wrongMagic.write('XDS ', 0, 'ascii');
  const table = [
    { name: 'single-level DX10 BC3', bytes: good, want: { width: 4, height: 4, mipCount: 1, format: 77, dataOffset: 148, dataLength: 16 } },
    { name: 'sRGB BC3', bytes: makeDds(8, 4, [blocks[0], blocks[0]], { format: 78 }), want: { width: 8, height: 4, format: 78, dataOffset: 148, dataLength: 32 } },
    { name: 'legacy DXT5', bytes: legacyFile, want: { width: 4, height: 4, format: 77, dataOffset: 128, dataLength: 16 } },
    { name: 'the 1536 render', bytes: Buffer.concat([makeDds(1536, 1536, []), Buffer.alloc(384 * 6144)]), want: { width: 1536, height: 1536, dataLength: 2359296 } },
    { name: 'BC1 is refused', bytes: makeDds(4, 4, blocks, { format: 71 }), error: /DXGI format 71/ },
    { name: 'not a DDS file', bytes: wrongMagic, error: /not a DDS file/ },
    { name: 'too short', bytes: good.subarray(0, 100), error: /too short/ },
    { name: 'cut inside the DX10 header', bytes: good.subarray(0, 140), error: /cut short/ },
  ];
  for (const t of table) {
    const u8 = new Uint8Array(t.bytes.buffer, t.bytes.byteOffset, t.bytes.byteLength);
    if (t.error) {
      assert.throws(() => parseDds(u8), t.error, t.name);
      continue;
    }
    const d = parseDds(u8);
    for (const [k, v] of Object.entries(t.want)) {
      assert.equal(k === 'dataLength' ? d.data.length : d[k], v, `${t.name}: ${k}`);
    }
  }
});

await cases.run('put headers carry id, size and keep, and bad sizes never leave the page', () => {
  const good = [
    [{ id: 7, width: 1536, height: 1536, keep: true }, '{"op":"put","id":7,"w":1536,"h":1536,"keep":1}'],
    [{ id: 4294967295, width: 1, height: 8192, keep: false }, '{"op":"put","id":4294967295,"w":1,"h":8192,"keep":0}'],
    [{ id: 3, width: 4096, height: 4096 }, '{"op":"put","id":3,"w":4096,"h":4096,"keep":0}'],
  ];
  for (const [args, want] of good) assert.equal(buildPutHeader(args), want);
  const bad = [
    [{ id: 0, width: 4, height: 4 }, /Pick a render/],
    [{ id: 1.5, width: 4, height: 4 }, /Pick a render/],
    [{ id: 1, width: 0, height: 4 }, /width/],
    [{ id: 1, width: 4, height: 8193 }, /height/],
    [{ id: 1, width: 4.5, height: 4 }, /width/],
    [{ id: 1, width: 8192, height: 8192 }, /too large/],
  ];
  for (const [args, re] of bad) assert.throws(() => buildPutHeader(args), re, JSON.stringify(args));
});

await cases.run('replies: errors and refused puts become the text shown to the player', () => {
  const table = [
    ['{"op":"error","msg":"No render on screen. Highlight a wrestler in the game first."}', 'No render on screen. Highlight a wrestler in the game first.'],
    ['{"op":"put","ok":false,"msg":"bad image size"}', 'bad image size'],
    ['{"op":"put","ok":false,"id":3,"ms":5,"kept":false,"keptTotal":0}', /could not write the picture/],
    ['{"op":"put","ok":true,"id":3,"ms":5,"kept":false,"keptTotal":0}', null],
    ['{"op":"hello","plugin":"0.6.2","game":"WWE 2K26","port":47820,"kept":0}', null],
    ['not json', /cannot read/],
  ];
  for (const [text, want] of table) {
    const got = failureText(parseReply(text));
    if (want instanceof RegExp) assert.match(got, want, text);
    else assert.equal(got, want, text);
  }
});

await cases.run('fitting a picture to the render keeps its shape as asked', () => {
  const table = [
    [[200, 100, 100, 100, 'stretch'], { sx: 0, sy: 0, sw: 200, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill'], { sx: 50, sy: 0, sw: 100, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fit'], { sx: 0, sy: 0, sw: 200, sh: 100, dx: 0, dy: 25, dw: 100, dh: 50 }],
    [[100, 400, 200, 200, 'fit'], { sx: 0, sy: 0, sw: 100, sh: 400, dx: 75, dy: 0, dw: 50, dh: 200 }],
    [[100, 400, 200, 200, 'fill'], { sx: 0, sy: 150, sw: 100, sh: 100, dx: 0, dy: 0, dw: 200, dh: 200 }],
  ];
  for (const [args, want] of table) assert.deepEqual(fitRect(...args), want, args.join(' '));
  assert.deepEqual(sendSize(1536, 1536), { width: 1536, height: 1536 });
  assert.deepEqual(sendSize(8192, 8192), { width: 4096, height: 4096 });
});

await cases.run('the static server serves the page and nothing outside it', async () => {
  const table = [
    ['/', 200], ['/index.html', 200], ['/js/ui.js', 200], ['/css/style.css', 200],
    ['/../CMakeLists.txt', 403], ['/%2e%2e/CMakeLists.txt', 403], ['/js/..%2f..%2fCMakeLists.txt', 403],
    ['/%5c..%5cCMakeLists.txt', 403], ['/node_modules/ws/package.json', 403], ['/.gitignore', 403],
    ['/test/unit.mjs', 403], ['/no-such-file.js', 404], ['/%zz', 403],
  ];
  for (const [p] of table) {
    if (table.find(([q, code]) => q === p && code === 200)) assert.ok(resolveRequestPath(p), p);
  }
  const { server, port } = await listen(0);
  try {
    for (const [p, code] of table) {
      const status = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port, path: p }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
      });
      assert.equal(status, code, p);
    }
    assert.equal(server.address().address, '127.0.0.1');
  } finally {
    server.close();
  }
});

// A port with nothing listening: bound once, then let go.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// The rest needs the npm packages and the browser; the pieces above run without them.
if (missingTools()) {
  if (cases.finish()) process.exit(1);
  skip(missingTools());
}
const { WebSocket } = await import('ws');
const { FakeModule } = await import('./fake-module.mjs');

await cases.run('link: ports in order, one request in flight, the image after a target reply', async () => {
  const fake = new FakeModule();
  await fake.start(0);
  const dds = makeDds(4, 4, [solidBc3Block(0xF800, 255)]);
  fake.renders = [{ id: 5, w: 4, h: 4, mips: 1, dds }];
  // The page's origin, as a browser would send it.
  class PageSocket extends WebSocket {
    constructor(url) { super(url, { origin: 'http://127.0.0.1:8000' }); }
  }
  const link = new Link(PageSocket);
  try {
    const tried = [];
    const closed = await closedPort();
    assert.equal(await link.connect([closed, fake.port], (p) => tried.push(p)), fake.port);
    assert.deepEqual(tried, [closed, fake.port]);
    const first = link.request('hello');
    await assert.rejects(link.request('hello'), /still answering/);
    await assert.rejects(link.put({ id: 5, width: 2, height: 2, keep: false, pixels: new Uint8Array(15) }), /still answering|15 bytes/);
    assert.equal((await first).reply.op, 'hello');
    const { reply, image } = await link.request('target');
    assert.equal(reply.id, 5);
    assert.deepEqual(Buffer.from(image), dds);
    await assert.rejects(link.put({ id: 5, width: 2, height: 2, keep: false, pixels: new Uint8Array(15) }), /15 bytes where 16/);
    assert.deepEqual(fake.received.map((m) => m.text), ['{"op":"hello"}', '{"op":"target"}']);
    const put = await link.put({ id: 5, width: 2, height: 1, keep: true, pixels: new Uint8Array(8).fill(9) });
    assert.deepEqual(put.reply, { op: 'put', ok: true, id: 5, ms: 12, kept: true, keptTotal: 3 });
    assert.deepEqual(fake.puts[0].header, { op: 'put', id: 5, w: 2, h: 1, keep: 1 });
    fake.mode = 'silent';
    const unanswered = link.request('restore');
    fake.dropConnections();
    await assert.rejects(unanswered, /connection to the module was closed/);
    assert.equal(link.connected, false);
  } finally {
    link.close();
    await fake.stop();
  }
});

const browser = await browserOrSkip();
const fake = new FakeModule();
const out = outputDir('unit');
const { server, port: webPort } = await listen(0);
try {
  await fake.start(0);
  fake.renders = [
    { id: 7, w: 8, h: 8, mips: 4, dds: makeDds(8, 8, [solidBc3Block(0xF800, 255), solidBc3Block(0x07E0, 255), solidBc3Block(0xFFFF, 0), solidBc3Block(0x001F, 128)]) },
    { id: 8, w: 4, h: 4, mips: 1, dds: makeDds(4, 4, [solidBc3Block(0x07E0, 255)]) },
  ];
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  const dialogs = [];
  let answer = true;
  page.on('dialog', (d) => { dialogs.push(d.message()); answer ? d.accept() : d.dismiss(); });
  const url = (ports) => `http://127.0.0.1:${webPort}/?ports=${ports.join(',')}`;
  const text = (sel) => page.textContent(sel);
  const waitState = (sel, st) => page.waitForSelector(`${sel}[data-state="${st}"]`);
  const pixel = (sel, x, y) => page.evaluate(([s, x, y]) => Array.from(document.querySelector(s).getContext('2d').getImageData(x, y, 1, 1).data), [sel, x, y]);
  const disabled = (sel) => page.$eval(sel, (e) => e.disabled);

  await cases.run('page: opened from a file, it says how to open it instead', async () => {
    await page.goto('file://' + path.join(WEBTOOL, 'index.html'));
    await page.waitForSelector('#error:not([hidden])');
    assert.match(await text('#error'), /opened from a file.*node serve\.mjs/);
  });

  await cases.run('page: not connected at first, and nothing to press but Connect', async () => {
    await page.goto(url([await closedPort()]));
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await text('#link-status'), 'Not connected.');
    for (const b of ['#pick', '#next', '#put', '#restore']) assert.equal(await disabled(b), true, b);
    assert.equal(await disabled('#connect'), false);
    for (const hidden of ['#module-info', '#render-info', '#error', '#disconnect']) {
      assert.equal(await page.isVisible(hidden), false, hidden);
    }
  });

  await cases.run('page: no module on any port is said plainly', async () => {
    await page.click('#connect');
    await waitState('#link-status', 'failed');
    assert.match(await text('#error'), /No module answered on port \d+/);
    assert.equal(await page.isVisible('#error'), true);
  });

  await cases.run('page: connects on the first port that answers and shows the greeting', async () => {
    const before = fake.received.length;
    await page.goto(url([await closedPort(), fake.port]));
    await page.click('#connect');
    await waitState('#link-status', 'connected');
    assert.match(await text('#link-status'), new RegExp(`^Connected to Sabletint 0\\.6\\.2 on port ${fake.port}\\.$`));
    assert.equal(await text('#info-version'), '0.6.2');
    assert.equal(await text('#info-game'), 'WWE 2K26');
    assert.equal(await text('#info-kept'), '2');
    assert.deepEqual(fake.received.slice(before).map((m) => m.text), ['{"op":"hello"}']);
    assert.equal(await disabled('#pick'), false);
    assert.equal(await disabled('#put'), true);
    assert.deepEqual(fake.refusedOrigins, []);
  });

  await cases.run('page: an error reply is shown as the module wrote it', async () => {
    const table = [
      ['no-device', 'The game has not loaded any render yet. Open the roster first.'],
      ['no-render', 'No render on screen. Highlight a wrestler in the game first.'],
    ];
    for (const [mode, msg] of table) {
      fake.mode = mode;
      await page.click('#pick');
      await waitState('#render-status', 'failed');
      assert.equal(await text('#render-status'), msg, mode);
      assert.equal(await text('#error'), msg, mode);
      await page.$eval('#render-status', (e) => { e.dataset.state = 'none'; });
    }
    fake.mode = 'ready';
  });

  await cases.run('page: pick shows the render and its decoded image over the checkerboard', async () => {
    await page.click('#pick');
    await waitState('#render-status', 'shown');
    assert.equal(await text('#render-id'), '#7');
    assert.equal(await text('#render-size'), '8 × 8');
    assert.equal(await text('#render-mips'), '4');
    assert.equal(await text('#render-changed'), 'no');
    assert.equal(await page.isVisible('#error'), false);
    assert.deepEqual(await page.$eval('#render-canvas', (c) => [c.width, c.height]), [8, 8]);
    assert.deepEqual(await pixel('#render-canvas', 1, 1), [255, 0, 0, 255]);
    assert.deepEqual(await pixel('#render-canvas', 6, 1), [0, 255, 0, 255]);
    assert.equal((await pixel('#render-canvas', 1, 6))[3], 0);
    const [r, g, b, a] = await pixel('#render-canvas', 6, 6);
    assert.deepEqual([r, g, a], [0, 0, 128]);
    assert.ok(b >= 250, `blue ${b}`);
    const bg = await page.$eval('#render-canvas', (c) => getComputedStyle(c).backgroundImage);
    assert.match(bg, /conic-gradient/);
  });

  await cases.run('page: next candidate asks for "next" and shows that render', async () => {
    await page.click('#next');
    await page.waitForFunction(() => document.querySelector('#render-id').textContent === '#8');
    assert.equal(await text('#render-size'), '4 × 4');
    assert.deepEqual(await pixel('#render-canvas', 2, 2), [0, 255, 0, 255]);
    assert.equal(fake.received.filter((m) => m.text === '{"op":"next"}').length, 1);
    await page.click('#pick');
    await page.waitForFunction(() => document.querySelector('#render-id').textContent === '#7');
  });

  await cases.run('page: a chosen picture is fitted to the render and put as header plus pixels', async () => {
    // Left half red, right half blue, twice as wide as high: "fill" keeps the middle square.
    const png = makePng(16, 8, (x) => (x < 8 ? [255, 0, 0, 255] : [0, 0, 255, 255]));
    await page.selectOption('#fit-mode', 'fill');
    await page.setInputFiles('#picture-file', { name: 'halves.png', mimeType: 'image/png', buffer: png });
    await waitState('#picture-status', 'ready');
    assert.match(await text('#picture-status'), /"halves\.png" \(16 × 8\) will be sent as 8 × 8 for render #7/);
    assert.equal(await disabled('#put'), false);
    await page.check('#keep');
    const before = fake.received.length;
    await page.click('#put');
    await waitState('#put-status', 'done');
    const sent = fake.received.slice(before);
    assert.deepEqual(sent.map((m) => m.kind), ['text', 'binary']);
    assert.deepEqual(JSON.parse(sent[0].text), { op: 'put', id: 7, w: 8, h: 8, keep: 1 });
    const bytes = sent[1].bytes;
    assert.equal(bytes.length, 8 * 8 * 4);
    const at = (x, y) => Array.from(bytes.subarray((y * 8 + x) * 4, (y * 8 + x) * 4 + 4));
    assert.deepEqual(at(0, 0), [255, 0, 0, 255]);
    assert.deepEqual(at(0, 7), [255, 0, 0, 255]);
    assert.deepEqual(at(7, 0), [0, 0, 255, 255]);
    assert.match(await text('#put-status'), /Done: the picture is in render #7 \(12 ms\)\. It is kept for next time\. 3 renders are kept in all\./);
    assert.equal(await text('#render-changed'), 'yes');
  });

  await cases.run('page: a dropped picture is taken like a chosen one, and "fit" leaves transparent borders', async () => {
    await page.selectOption('#fit-mode', 'fit');
    await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 8; c.height = 4;
      const ctx = c.getContext('2d');
      ctx.fillStyle = '#00ff00';
      ctx.fillRect(0, 0, 8, 4);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'dropped.png', { type: 'image/png' }));
      document.querySelector('#drop-zone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => /dropped\.png/.test(document.querySelector('#picture-status').textContent));
    assert.deepEqual(await pixel('#picture-canvas', 4, 4), [0, 255, 0, 255]);
    assert.equal((await pixel('#picture-canvas', 4, 0))[3], 0);
    await page.uncheck('#keep');
    const before = fake.puts.length;
    await page.$eval('#put-status', (e) => { e.dataset.state = 'hint'; });
    await page.click('#put');
    await waitState('#put-status', 'done');
    assert.equal(fake.puts.length, before + 1);
    assert.equal(fake.puts.at(-1).header.keep, 0);
    assert.match(await text('#put-status'), /Done: the picture is in render #7 \(12 ms\)\. 3 renders are kept in all\./);
  });

  await cases.run('page: a refused put is shown plainly', async () => {
    fake.putRefusal = 'That render is no longer loaded. Pick the wrestler again.';
    await page.click('#put');
    await waitState('#put-status', 'failed');
    assert.equal(await text('#put-status'), 'Not done: That render is no longer loaded. Pick the wrestler again.');
    assert.equal(await text('#error'), 'That render is no longer loaded. Pick the wrestler again.');
    fake.putRefusal = null;
  });

  await cases.run('page: restore asks first, and does nothing when the player says no', async () => {
    answer = false;
    const before = fake.received.length;
    await page.click('#restore');
    await page.waitForFunction(() => document.querySelector('#restore-status').textContent === 'Nothing was restored.');
    assert.equal(fake.received.length, before);
    answer = true;
    await page.click('#restore');
    await waitState('#restore-status', 'done');
    assert.equal(await text('#restore-status'), 'Restored 1 render and forgot 3 kept pictures.');
    assert.equal(fake.received.at(-1).text, '{"op":"restore"}');
    assert.equal(await text('#render-changed'), 'no');
    assert.equal(dialogs.length, 2);
    assert.match(dialogs[0], /Restore everything\?/);
    await page.screenshot({ path: path.join(out, 'page.png'), fullPage: true });
  });

  await cases.run('page: a connection the module ends is shown, and the controls wait for a new one', async () => {
    fake.dropConnections();
    await waitState('#link-status', 'failed');
    assert.match(await text('#link-status'), /connection to the module was closed/);
    for (const b of ['#pick', '#next', '#put', '#restore']) assert.equal(await disabled(b), true, b);
    assert.equal(await page.isVisible('#connect'), true);
    await page.click('#connect');
    await waitState('#link-status', 'connected');
  });
} finally {
  await browser.close();
  await fake.stop();
  server.close();
}
process.exit(cases.finish());

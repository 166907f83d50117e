// The web tool's pieces without a browser: decoders, headers, fitting, the static server, and the
// link against a fake module that speaks the protocol. The page itself is tested in page.mjs.
//   node test/unit.mjs
import assert from 'node:assert/strict';
import http from 'node:http';
import { decodeBc3Block, decodeBc3, bc3Size } from '../js/bc3.js';
import { parseDds } from '../js/dds.js';
import { Link, buildPutHeader, parseReply, failureText } from '../js/link.js';
import { enlargement, fitRect, sendSize } from '../js/picture.js';
import { listen, resolveRequestPath } from '../serve.mjs';
import { test } from 'node:test';
import { freePort } from './steps.mjs';
import { makeDds, missingTools, solidBc3Block } from './support.mjs';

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

test('BC3 blocks decode to the known pixels', () => {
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

test('a BC3 image puts each block in its place and cuts blocks at the edges', () => {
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

test('DDS headers are read, and what cannot be shown is refused plainly', () => {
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

test('put headers carry id, size, keep and the quality asked for, and bad sizes never leave the page', () => {
  const good = [
    [{ id: 7, width: 1536, height: 1536, keep: true }, '{"op":"put","id":7,"w":1536,"h":1536,"keep":1}'],
    [{ id: 4294967295, width: 1, height: 8192, keep: false }, '{"op":"put","id":4294967295,"w":1,"h":8192,"keep":0}'],
    [{ id: 3, width: 4096, height: 4096 }, '{"op":"put","id":3,"w":4096,"h":4096,"keep":0}'],
    // The best-quality switch adds its field; anything else leaves the header as it always was.
    [{ id: 3, width: 8, height: 8, quality: 'best' }, '{"op":"put","id":3,"w":8,"h":8,"keep":0,"quality":"best"}'],
    [{ id: 3, width: 8, height: 8, quality: '' }, '{"op":"put","id":3,"w":8,"h":8,"keep":0}'],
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

test('replies: errors and refused puts become the text shown to the player', () => {
  const table = [
    ['{"op":"error","msg":"No render on screen. Highlight a wrestler in the game first."}', 'No render on screen. Highlight a wrestler in the game first.'],
    ['{"op":"put","ok":false,"msg":"bad image size"}', 'bad image size'],
    ['{"op":"put","ok":false,"id":3,"ms":5,"kept":false,"keptTotal":0}', /could not write the picture/],
    ['{"op":"put","ok":false,"id":3,"ms":5,"kept":false,"keptTotal":0,"reason":"render #3 was released by the game, not written","released":true}',
      'The module could not write the picture: render #3 was released by the game, not written.'],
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

test('fitting a picture to the render keeps its shape as asked', () => {
  const table = [
    [[200, 100, 100, 100, 'stretch'], { sx: 0, sy: 0, sw: 200, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill'], { sx: 50, sy: 0, sw: 100, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fit'], { sx: 0, sy: 0, sw: 200, sh: 100, dx: 0, dy: 25, dw: 100, dh: 50 }],
    [[100, 400, 200, 200, 'fit'], { sx: 0, sy: 0, sw: 100, sh: 400, dx: 75, dy: 0, dw: 50, dh: 200 }],
    [[100, 400, 200, 200, 'fill'], { sx: 0, sy: 150, sw: 100, sh: 100, dx: 0, dy: 0, dw: 200, dh: 200 }],
    // The player's crop: zoomed in around the centre, then pushed to either edge and beyond it.
    [[200, 100, 100, 100, 'fill', { zoom: 2 }], { sx: 75, sy: 25, sw: 50, sh: 50, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill', { cx: 0 }], { sx: 0, sy: 0, sw: 100, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill', { cx: 1, cy: 1 }], { sx: 100, sy: 0, sw: 100, sh: 100, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill', { zoom: 4, cx: 0.9, cy: 0.1 }], { sx: 167.5, sy: 0, sw: 25, sh: 25, dx: 0, dy: 0, dw: 100, dh: 100 }],
    [[200, 100, 100, 100, 'fill', { zoom: 100 }], { sx: 93.75, sy: 43.75, sw: 12.5, sh: 12.5, dx: 0, dy: 0, dw: 100, dh: 100 }],
  ];
  for (const [args, want] of table) assert.deepEqual(fitRect(...args), want, args.join(' '));
  assert.equal(enlargement(64, 64, 1536, 1536, 'fill'), 24);
  assert.equal(enlargement(3072, 1536, 1536, 1536, 'fill', { zoom: 2 }), 2);
  assert.equal(enlargement(3072, 1536, 1536, 1536, 'fit'), 0.5);
  assert.deepEqual(sendSize(1536, 1536), { width: 1536, height: 1536 });
  assert.deepEqual(sendSize(8192, 8192), { width: 4096, height: 4096 });
});

test('the static server serves the page and nothing outside it', async () => {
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

test('link: a connection that has sent nothing for a while sends a hello, so the module keeps it', { skip: missingTools() || false }, async () => {
  const { WebSocket } = await import('ws');
  const { FakeModule } = await import('./fake-module.mjs');
  const fake = new FakeModule();
  await fake.start(0);
  class PageSocket extends WebSocket {
    constructor(url) { super(url, { origin: 'http://127.0.0.1:8000' }); }
  }
  const link = new Link(PageSocket, { keepaliveMs: 300 });
  try {
    await link.connect([fake.port]);
    await link.request('target');
    // Bounded wait for the hello the link sends of itself.
    for (let i = 0; i < 100 && !fake.received.some((m) => m.text === '{"op":"hello"}'); i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(fake.received.map((m) => m.text).slice(0, 2), ['{"op":"target"}', '{"op":"hello"}']);
    // A request of the player's waits for that hello's reply rather than being refused.
    await link.idle();
    assert.equal((await link.request('hello')).reply.op, 'hello');
  } finally {
    link.close();
    await fake.stop();
  }
});

// The link against the fake module needs the npm packages; the pieces above run without them.
test('link: ports in order, one request in flight, the image after a target reply', { skip: missingTools() || false }, async () => {
  const { WebSocket } = await import('ws');
  const { FakeModule } = await import('./fake-module.mjs');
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
    const closed = await freePort();
    assert.equal(await link.connect([closed, fake.port], (p) => tried.push(p)), fake.port);
    // Both ports asked in one round; a socket only to the one that answered.
    assert.deepEqual(tried, [[closed, fake.port]]);
    assert.equal(fake.connections, 1);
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


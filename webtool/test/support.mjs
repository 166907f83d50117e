// What the browser tests share: finding the browser, serving the page, and picture and DDS makers.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const WEBTOOL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// CTest reads this exit code as "skipped".
export const SKIP = 77;

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

const CHROMIUM = process.env.SABLETINT_CHROMIUM || '/usr/bin/chromium';

// Why the browser tests cannot run here, or null when they can.
export function missingTools() {
  for (const pkg of ['playwright-core', 'ws']) {
    if (!fs.existsSync(path.join(WEBTOOL, 'node_modules', pkg))) {
      return `webtool/node_modules/${pkg} is missing; run script/bootstrap (or npm ci in webtool/)`;
    }
  }
  if (!fs.existsSync(CHROMIUM)) return `no browser at ${CHROMIUM}; run script/bootstrap (Debian package chromium)`;
  return null;
}

// Starts the browser; skips the test when it or the npm packages are missing.
export async function browserOrSkip() {
  const why = missingTools();
  if (why) skip(why);
  const chromium = CHROMIUM;
  const { chromium: pw } = await import('playwright-core');
  const browser = await pw.launch({
    executablePath: chromium,
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-default-apps', '--disable-sync'],
  });
  return browser;
}

// Screenshots go to $SABLETINT_WEBTOOL_OUT (CTest sets it to the build folder) or test/out.
export function outputDir(name) {
  const dir = path.join(process.env.SABLETINT_WEBTOOL_OUT || path.join(WEBTOOL, 'test', 'out'), name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The page under test is served from this folder, or from SABLETINT_WEBTOOL_PAGE (another copy
// of the web tool, such as an older one, to see which tests it fails).
export async function servePage() {
  const dir = process.env.SABLETINT_WEBTOOL_PAGE;
  const { listen } = await import(dir ? pathToFileURL(path.join(path.resolve(dir), 'serve.mjs')).href : '../serve.mjs');
  return listen(0);
}

// What a player's eyes judge, measured: the contrast ratio of two CSS colours (WCAG 2).
export function contrast(a, b) {
  const lum = (css) => {
    const [r, g, b2] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xFFFFFFFF;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xFFFFFFFF) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A PNG of w x h RGBA pixels, pixel(x, y) giving [r, g, b, a].
export function makePng(w, h, pixel) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const p = pixel(x, y);
      for (let c = 0; c < 4; c++) raw[y * (w * 4 + 1) + 1 + x * 4 + c] = p[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// One BC3 block of a single colour: colour endpoints c0 (RGB565) and c1, all colour indices 0,
// alpha endpoints a0 and a1, all alpha indices 0.
export function solidBc3Block(c0, a0, c1 = 0, a1 = 0) {
  const b = Buffer.alloc(16);
  b[0] = a0; b[1] = a1;
  b.writeUInt16LE(c0, 8);
  b.writeUInt16LE(c1, 10);
  return b;
}

// The single-level DDS image the module sends after a target reply, around the given blocks.
export function makeDds(width, height, blocks, { format = 77 } = {}) {
  const data = Buffer.concat(blocks);
  const h = Buffer.alloc(148);
  h.write('DDS ', 0, 'ascii');
  h.writeUInt32LE(124, 4);
  h.writeUInt32LE(0x00081007, 8);
  h.writeUInt32LE(height, 12);
  h.writeUInt32LE(width, 16);
  h.writeUInt32LE(data.length, 20);
  h.writeUInt32LE(1, 28);
  h.writeUInt32LE(32, 76);
  h.writeUInt32LE(4, 80);
  h.write('DX10', 84, 'ascii');
  h.writeUInt32LE(0x1000, 108);
  h.writeUInt32LE(format, 128);
  h.writeUInt32LE(3, 132);
  h.writeUInt32LE(1, 140);
  return Buffer.concat([h, data]);
}

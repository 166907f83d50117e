// Packs of kept renders: a standard zip holding keep files under their own names
// (16 hexadecimal digits + ".bin", the fingerprint of the game's own render they replace) and a
// manifest. Everything here works on bytes alone, so that it runs in the page and under node.
// The module checks every keep file again when it comes in; what is checked here is what the page
// must know to show a pack and to send nothing it can tell is wrong.

import { zipSync, unzipSync, strToU8, strFromU8 } from './lib/fflate.js';

export const MANIFEST_NAME = 'manifest.json';
export const PACK_FORMAT = 'sabletint-pack';
export const PACK_VERSION = 1;
// The keep folder's index lists this many renders; a pack holds no more.
export const MAX_PACK_ENTRIES = 1024;
// A roster's kept renders are some hundred MB; a pack file far larger is refused before it is read.
export const MAX_PACK_BYTES = 1024 * 1024 * 1024;
// Nor is more unpacked than this, whatever the sizes the zip's directory gives.
export const MAX_UNPACKED_BYTES = 1024 * 1024 * 1024;
// The module's largest keep file, until its "kept" reply says otherwise.
export const DEFAULT_LARGEST_FILE = 64 * 1024 * 1024;
export const MAX_TITLE = 120;

export const KEEP_HEADER_BYTES = 32;
export const KEEP_CHECKSUM_BYTES = 16;
const KEEP_MAGIC = [0x53, 0x54, 0x4B, 0x45, 0x45, 0x50, 0x31, 0x00]; // "STKEEP1\0"
const BC3_FORMATS = new Set([77, 78]);
const ROW_PITCH_ALIGNMENT = 256;
const FOOTPRINT_ALIGNMENT = 512;

const ENTRY_NAME = /^([0-9A-Fa-f]{16})\.bin$/;

// The fingerprint a name inside a pack stands for (upper case), or null.
export function fingerprintOfName(name) {
  const m = ENTRY_NAME.exec(name);
  if (!m || /^0+$/.test(m[1])) return null;
  return m[1].toUpperCase();
}

function align(v, a) {
  return Math.ceil(v / a) * a;
}

// The placed-footprint layout of a BC3 texture, as the module's store writes its contents.
export function bc3Layout(width, height, mips) {
  const levels = [];
  let offset = 0, total = 0;
  for (let i = 0; i < mips; ++i) {
    const w = Math.max(1, width >> i), h = Math.max(1, height >> i);
    const rowSize = Math.ceil(w / 4) * 16, rows = Math.ceil(h / 4);
    const pitch = align(rowSize, ROW_PITCH_ALIGNMENT);
    offset = align(offset, FOOTPRINT_ALIGNMENT);
    levels.push({ offset, rowSize, rows, pitch, width: w, height: h });
    total = offset + (rows - 1) * pitch + rowSize;
    offset += rows * pitch;
  }
  return { levels, total };
}

// What a keep file's header says, and whether the file's length fits it: {width, height, mips,
// format, contentsSize, checksum} or {problem} in the player's words. The checksum itself is the
// module's to check.
export function readKeepHeader(bytes, largest = DEFAULT_LARGEST_FILE) {
  if (bytes.length > largest) return { problem: `It is larger than a kept render can be (${mib(largest)} MiB).` };
  if (bytes.length < KEEP_HEADER_BYTES || KEEP_MAGIC.some((b, i) => bytes[i] !== b)) {
    return { problem: 'This is not a kept render: its header is not that of a keep file.' };
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(8, true), height = view.getUint32(12, true);
  const mips = view.getUint32(16, true), format = view.getUint32(20, true);
  const contentsSize = Number(view.getBigUint64(24, true));
  const fullChain = Math.floor(Math.log2(Math.max(width, height, 1))) + 1;
  if (!BC3_FORMATS.has(format) || width < 1 || height < 1 || width > 16384 || height > 16384 || mips < 1 || mips > fullChain) {
    return { problem: 'Its header does not describe a render: the format must be BC3 and the sizes sane.' };
  }
  if (contentsSize !== bc3Layout(width, height, mips).total) {
    return { problem: 'Its header gives a contents size that does not fit its width, height and mip count.' };
  }
  const plain = KEEP_HEADER_BYTES + contentsSize;
  if (bytes.length !== plain && bytes.length !== plain + KEEP_CHECKSUM_BYTES) {
    return { problem: 'It is cut short or has bytes after its contents.' };
  }
  return { width, height, mips, format, contentsSize, checksum: bytes.length !== plain };
}

function mib(bytes) {
  return Math.round(bytes / 1048576);
}

// The top level's BC3 blocks packed row after row, as decodeBc3 reads them.
export function topLevelBlocks(bytes, header) {
  const level = bc3Layout(header.width, header.height, header.mips).levels[0];
  const out = new Uint8Array(level.rowSize * level.rows);
  for (let r = 0; r < level.rows; ++r) {
    const from = KEEP_HEADER_BYTES + level.offset + r * level.pitch;
    out.set(bytes.subarray(from, from + level.rowSize), r * level.rowSize);
  }
  return { blocks: out, width: level.width, height: level.height };
}

// The manifest of a pack: who made it, for which game, and a line for each keep file.
export function buildManifest({ module, game, title, entries, created = new Date() }) {
  return {
    format: PACK_FORMAT,
    version: PACK_VERSION,
    module: String(module ?? ''),
    game: String(game ?? ''),
    title: String(title ?? '').slice(0, MAX_TITLE),
    created: created.toISOString(),
    entries: entries.map((e) => ({ file: `${e.fp}.bin`, fp: e.fp, bytes: e.bytes.length, w: e.width, h: e.height, format: e.format, mips: e.mips })),
  };
}

// A zip of the keep files (stored: BC3 blocks hardly shrink, and a stored zip opens fastest) and
// the manifest. entries: [{fp, bytes}]; returns the zip's bytes.
export function buildPack({ module, game, title, entries }) {
  const files = {};
  const described = [];
  for (const e of entries) {
    const header = readKeepHeader(e.bytes, Infinity);
    if (header.problem) throw new Error(`Render ${e.fp}: ${header.problem}`);
    if (!fingerprintOfName(`${e.fp}.bin`)) throw new Error(`"${e.fp}" is not the name of a kept render.`);
    files[`${e.fp}.bin`] = [e.bytes, { level: 0 }];
    described.push({ ...e, ...header });
  }
  const manifest = buildManifest({ module, game, title, entries: described });
  files[MANIFEST_NAME] = [strToU8(JSON.stringify(manifest, null, 2)), { level: 6 }];
  return zipSync(files, { mtime: new Date('2026-01-01T00:00:00Z') });
}

// The file name a pack downloads as.
export function packFileName(title, when = new Date()) {
  const word = String(title ?? '').normalize('NFKD').replace(/[^A-Za-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40);
  const day = when.toISOString().slice(0, 10);
  return `sabletint-pack-${word || day}.zip`;
}

// Reads a pack (or one keep file, when `name` ends in ".bin") without trusting any of it. Returns
// {manifest, title, entries: [{name, fp, bytes, header}], refused: [{name, reason}]}: each entry
// that cannot go in is refused on its own, with its reason, and the rest stay. Throws only when
// the file as a whole cannot be read as a pack.
export function readPack(data, { name = 'pack.zip', largest = DEFAULT_LARGEST_FILE } = {}) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length > MAX_PACK_BYTES) {
    throw new Error(`The file is ${mib(bytes.length)} MiB, far more than a roster's kept renders; it is not read.`);
  }
  const refused = [];
  const entries = [];
  if (/\.bin$/i.test(name) && !isZip(bytes)) {
    const base = name.split(/[\\/]/).pop();
    const fp = fingerprintOfName(base);
    if (!fp) {
      refused.push({ name: base, reason: 'A kept render\'s file is named by 16 hexadecimal digits and ".bin".' });
    } else {
      admit(entries, refused, base, fp, bytes, largest);
    }
    return { manifest: null, title: '', entries, refused };
  }
  if (!isZip(bytes)) throw new Error('This file is neither a pack (a zip file) nor a kept render.');
  const seen = new Map();
  let unpacked = 0, admitted = 0;
  let files;
  try {
    files = unzipSync(bytes, {
      filter(f) {
        const count = (seen.get(f.name) ?? 0) + 1;
        seen.set(f.name, count);
        if (count > 1) return false;
        if (f.name === MANIFEST_NAME) return f.originalSize <= 1024 * 1024;
        const problem = nameProblem(f.name);
        if (problem) {
          refused.push({ name: f.name, reason: problem });
          return false;
        }
        if (f.originalSize > largest) {
          refused.push({ name: f.name, reason: `It unpacks to ${mib(f.originalSize)} MiB, more than a kept render can be (${mib(largest)} MiB).` });
          return false;
        }
        if (admitted >= MAX_PACK_ENTRIES) {
          refused.push({ name: f.name, reason: `The pack holds more than ${MAX_PACK_ENTRIES} renders, the most a keep folder lists.` });
          return false;
        }
        if (unpacked + f.originalSize > MAX_UNPACKED_BYTES) {
          refused.push({ name: f.name, reason: `The pack unpacks to more than ${mib(MAX_UNPACKED_BYTES)} MiB.` });
          return false;
        }
        unpacked += f.originalSize;
        ++admitted;
        return true;
      },
    });
  } catch (e) {
    throw new Error(`The pack cannot be unpacked: ${e.message}`);
  }
  for (const [n, count] of seen) {
    if (count > 1) refused.push({ name: n, reason: `The pack holds ${count} files of this name, so none of them is taken.` });
  }
  let manifest = null;
  if (files[MANIFEST_NAME] && seen.get(MANIFEST_NAME) === 1) {
    try {
      const m = JSON.parse(strFromU8(files[MANIFEST_NAME]));
      if (m && m.format === PACK_FORMAT) manifest = m;
    } catch { /* a pack without a readable manifest still carries its keep files */ }
  }
  for (const [n, content] of Object.entries(files)) {
    if (n === MANIFEST_NAME || seen.get(n) !== 1) continue;
    admit(entries, refused, n, fingerprintOfName(n), content, largest);
  }
  entries.sort((a, b) => a.fp.localeCompare(b.fp));
  const title = manifest && typeof manifest.title === 'string' ? manifest.title.slice(0, MAX_TITLE) : '';
  return { manifest, title, entries, refused };
}

function admit(entries, refused, name, fp, bytes, largest) {
  const header = readKeepHeader(bytes, largest);
  if (header.problem) refused.push({ name, reason: header.problem });
  else entries.push({ name, fp, bytes, header });
}

function nameProblem(name) {
  if (name.includes('..') || name.startsWith('/') || name.includes('\\') || /^[A-Za-z]:/.test(name)) {
    return 'Its name climbs out of the pack\'s folder.';
  }
  if (name.includes('/')) return 'It lies in a folder of the pack; kept renders lie at its top.';
  if (!fingerprintOfName(name)) return 'It is not a kept render: those are named by 16 hexadecimal digits and ".bin".';
  return null;
}

function isZip(bytes) {
  return bytes.length >= 4 && bytes[0] === 0x50 && bytes[1] === 0x4B && (bytes[2] === 3 || bytes[2] === 5) && (bytes[3] === 4 || bytes[3] === 6);
}

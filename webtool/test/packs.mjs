// Packs without a browser: a pack made by the page opens as a standard zip and reads back whole;
// hostile packs lose only their bad entries, each with its reason.
//   node test/packs.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { zipSync, unzipSync } from '../js/lib/fflate.js';
import { keepFile } from './keep-files.mjs';
import {
  MAX_PACK_ENTRIES, bc3Layout, buildPack, fingerprintOfName, packFileName, readKeepHeader, readPack, topLevelBlocks,
} from '../js/packs.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));

const FP = ['0123456789ABCDEF', '00000000DEADBEEF', 'FEDCBA9876543210'];

test('the module\'s layout: 1536 x 1536 with 11 levels is 3152400 bytes', () => {
  const { levels, total } = bc3Layout(1536, 1536, 11);
  assert.equal(total, 3152400);
  assert.deepEqual(levels.map((l) => l.offset), [0, 2359296, 2949120, 3096576, 3133440, 3145728, 3148800, 3150336, 3151360, 3151872, 3152384]);
});

test('a pack holds the keep files under their own names and a manifest, and reads back whole', () => {
  const entries = FP.map((fp, i) => ({ fp, bytes: keepFile(64, 7, i + 1, i === 1) }));
  const zip = buildPack({ module: '0.7.0', game: 'WWE 2K26', title: 'My roster', entries });
  // Any zip tool opens it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pack-'));
  fs.writeFileSync(path.join(dir, 'p.zip'), zip);
  let listing = null;
  try {
    listing = execFileSync('python3', ['-c', 'import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(z.testzip());print(sorted(z.namelist()))', path.join(dir, 'p.zip')]).toString();
  } catch { /* no python: fflate reads it below */ }
  if (listing) assert.equal(listing, `None\n${JSON.stringify([...FP.map((f) => `${f}.bin`).sort(), 'manifest.json']).replace(/"/g, "'").replace(/,/g, ', ')}\n`);
  fs.rmSync(dir, { recursive: true });

  const pack = readPack(zip);
  assert.deepEqual(pack.refused, []);
  assert.equal(pack.title, 'My roster');
  assert.deepEqual(pack.entries.map((e) => e.fp), [...FP].sort());
  for (const e of pack.entries) assert.deepEqual(e.bytes, entries.find((x) => x.fp === e.fp).bytes);
  assert.equal(pack.manifest.game, 'WWE 2K26');
  assert.equal(pack.manifest.module, '0.7.0');
  assert.deepEqual(pack.manifest.entries.find((e) => e.fp === FP[1]),
    { file: `${FP[1]}.bin`, fp: FP[1], bytes: 32 + bc3Layout(64, 64, 7).total + 16, w: 64, h: 64, format: 77, mips: 7 });
  assert.equal(packFileName('My roster: 2K!'), 'sabletint-pack-My-roster-2K.zip');
  assert.match(packFileName(''), /^sabletint-pack-\d{4}-\d\d-\d\d\.zip$/);
});

test('a single keep file is read as a pack of one, by its own name', () => {
  const one = readPack(keepFile(8, 4), { name: `C:\\downloads\\${FP[0].toLowerCase()}.bin` });
  assert.deepEqual(one.entries.map((e) => e.fp), [FP[0]]);
  const other = readPack(keepFile(8, 4), { name: 'portrait.bin' });
  assert.deepEqual(other.entries, []);
  assert.match(other.refused[0].reason, /16 hexadecimal digits/);
});

// Sets a stored entry's sizes in both its local header and the central directory.
function claimSize(zip, name, size) {
  const out = new Uint8Array(zip);
  const view = new DataView(out.buffer);
  const n = new TextEncoder().encode(name);
  const at = (i, len) => n.every((b, k) => out[i + len + k] === b);
  for (let i = 0; i + 46 < out.length; ++i) {
    if (view.getUint32(i, true) === 0x04034B50 && view.getUint16(i + 26, true) === n.length && at(i, 30)) view.setUint32(i + 22, size, true);
    if (view.getUint32(i, true) === 0x02014B50 && view.getUint16(i + 28, true) === n.length && at(i, 46)) view.setUint32(i + 24, size, true);
  }
  return out;
}

// Renames every entry called `from` to `to` (of the same length) in the zip's bytes.
function rename(zip, from, to) {
  const out = new Uint8Array(zip);
  const a = new TextEncoder().encode(from), b = new TextEncoder().encode(to);
  for (let i = 0; i + a.length <= out.length; ++i) if (a.every((x, k) => out[i + k] === x)) out.set(b, i);
  return out;
}

test('hostile packs lose their bad entries one by one, each with its reason, and nothing else', () => {
  const good = keepFile(64, 7, 3);
  const wrongHeader = keepFile(64, 7, 4);
  wrongHeader[20] = 71; // BC1
  const cut = keepFile(64, 7, 5).subarray(0, 1000);
  let zip = zipSync({
    [`${FP[0]}.bin`]: [good, { level: 0 }],
    '../../../Sabletint.dlp.bin': new Uint8Array(10),
    'C:/Windows/AAAAAAAAAAAAAAAA.bin': new Uint8Array(10),
    'sub/00000000000000AA.bin': good,
    'readme.txt': new Uint8Array(3),
    '00000000000000BB.bin': [new Uint8Array(100), { level: 0 }],
    '00000000000000CC.bin': wrongHeader,
    '00000000000000DD.bin': cut,
    '00000000000000EE.bin': good,
    '00000000000000FF.bin': good,
    '0000000000000000.bin': good,
  });
  zip = claimSize(zip, '00000000000000BB.bin', 1024 * 1024 * 1024); // a 1 GB entry, by its directory
  zip = rename(zip, '00000000000000FF.bin', '00000000000000EE.bin'); // two files of one name
  const pack = readPack(zip);
  assert.deepEqual(pack.entries.map((e) => e.fp), [FP[0]]);
  const reasons = Object.fromEntries(pack.refused.map((r) => [r.name, r.reason]));
  assert.match(reasons['../../../Sabletint.dlp.bin'], /climbs out/);
  assert.match(reasons['C:/Windows/AAAAAAAAAAAAAAAA.bin'], /climbs out/);
  assert.match(reasons['sub/00000000000000AA.bin'], /in a folder/);
  assert.match(reasons['readme.txt'], /not a kept render/);
  assert.match(reasons['00000000000000BB.bin'], /unpacks to 1024 MiB/);
  assert.match(reasons['00000000000000CC.bin'], /does not describe a render/);
  assert.match(reasons['00000000000000DD.bin'], /cut short/);
  assert.match(reasons['00000000000000EE.bin'], /2 files of this name/);
  assert.match(reasons['0000000000000000.bin'], /not a kept render/);
  assert.equal(pack.refused.length, 9);
});

test('a pack of 2000 entries: the first 1024 are taken, each further one refused', () => {
  const files = {};
  for (let i = 1; i <= 2000; ++i) files[`${i.toString(16).toUpperCase().padStart(16, '0')}.bin`] = [keepFile(4, 1, i), { level: 0 }];
  const pack = readPack(zipSync(files));
  assert.equal(pack.entries.length, MAX_PACK_ENTRIES);
  assert.equal(pack.refused.length, 2000 - MAX_PACK_ENTRIES);
  assert.ok(pack.refused.every((r) => /more than 1024 renders/.test(r.reason)));
});

test('a file far larger than a roster is refused before it is read', () => {
  // A view that claims 1.5 GiB without holding it: only its length is looked at.
  const huge = { length: 1.5 * 1024 ** 3, byteLength: 1.5 * 1024 ** 3 };
  Object.setPrototypeOf(huge, Uint8Array.prototype);
  assert.throws(() => readPack(huge), /far more than a roster/);
  assert.throws(() => readPack(new Uint8Array(100)), /neither a pack/);
});

test('keep headers: the page tells what it can before sending, the top level is unpacked for the thumbnail', () => {
  assert.equal(readKeepHeader(keepFile(16, 5)).checksum, false);
  assert.equal(readKeepHeader(keepFile(16, 5, 1, true)).checksum, true);
  const bad = keepFile(16, 5);
  bad[16] = 6; // six levels on a 16 side
  assert.match(readKeepHeader(bad).problem, /does not describe a render/);
  assert.match(readKeepHeader(keepFile(16, 5), 100).problem, /larger than a kept render/);
  const file = keepFile(20, 1);
  const header = readKeepHeader(file);
  const top = topLevelBlocks(file, header);
  assert.equal(top.blocks.length, 5 * 5 * 16);
  assert.deepEqual(top.blocks.subarray(80, 96), file.subarray(32 + 256, 32 + 256 + 16), 'the second row starts one pitch on');
  assert.equal(fingerprintOfName('0123456789abcdef.bin'), '0123456789ABCDEF');
  assert.equal(fingerprintOfName('0123456789abcdef.BIN'), null);
});

test('the page\'s copy of fflate is the installed package\'s, as published', () => {
  const installed = path.join(HERE, '..', 'node_modules', 'fflate', 'esm', 'browser.js');
  const copy = fs.readFileSync(path.join(HERE, '..', 'js', 'lib', 'fflate.js'), 'utf8');
  const version = JSON.parse(fs.readFileSync(path.join(HERE, '..', 'package.json'), 'utf8')).dependencies.fflate;
  assert.match(copy.split('\n')[0], new RegExp(`^// fflate ${version.replace(/\./g, '\\.')} from npm`));
  assert.equal(copy.slice(copy.indexOf('\n') + 1), fs.readFileSync(installed, 'utf8'));
  assert.ok(unzipSync(zipSync({ a: new Uint8Array([1]) })).a);
});

// How long a pack of 20 kept renders of 1536 x 1536 with 11 levels (3152432 bytes each, 63 MB in
// all) takes to export from one game and to import into another, through chromium, the page and
// the module in the stand-in under Wine, beside a plain copy of the same files from one keep
// folder to another. Export: from the click to the download (20 whole keep files read over the
// link, the zip made); open: the pack read and shown with its thumbnails; import: from the click
// to the last entry written by the module (checked, flushed, renamed, listed). Figures are the
// median of the rounds; nothing is judged.
//   node bench/webtool/packs_bench.mjs STANDIN.EXE SABLETINT.DLP [ROUNDS]
// (in a network namespace of its own, and an Xvfb of its own unless DISPLAY names one)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEBTOOL = path.resolve(HERE, '..', '..', 'webtool');
const load = (f) => import(pathToFileURL(path.join(WEBTOOL, f)).href);
const { Standin, enterOwnNetworkNamespace, ownWine, LINK_WAIT_MS } = await load('test/wine-game.mjs');
const { browserOrSkip, servePage } = await load('test/support.mjs');
const { bc3Layout } = await load('js/packs.js');

const [exe, module, roundsArg] = process.argv.slice(2);
if (!exe || !module) {
  console.error('usage: node bench/webtool/packs_bench.mjs STANDIN.EXE SABLETINT.DLP [ROUNDS]');
  process.exit(2);
}
enterOwnNetworkNamespace([exe, module, roundsArg || '3']);
const ROUNDS = Number(roundsArg || 3);
const COUNT = 20, SIDE = 1536, MIPS = 11;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

let xvfb = null;
if (!process.env.DISPLAY) {
  let n = 140;
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  process.env.DISPLAY = `:${n}`;
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await new Promise((r) => setTimeout(r, 50));
}

// A keep file as the store writes it; the contents are noise, which a zip cannot shrink either.
function keepFile() {
  const { total } = bc3Layout(SIDE, SIDE, MIPS);
  const bytes = Buffer.alloc(32 + total);
  Buffer.from('STKEEP1\0', 'latin1').copy(bytes, 0);
  bytes.writeUInt32LE(SIDE, 8);
  bytes.writeUInt32LE(SIDE, 12);
  bytes.writeUInt32LE(MIPS, 16);
  bytes.writeUInt32LE(77, 20);
  bytes.writeBigUInt64LE(BigInt(total), 24);
  crypto.randomFillSync(bytes, 32);
  return bytes;
}

const wine = ownWine();
const browser = await browserOrSkip();
const { server, port } = await servePage();
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-packs-bench-'));
const figures = { export: [], open: [], import: [], copy: [], copyFlushed: [] };
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('body[data-ready="true"]');
  await page.click('#kept-open');
  const connected = () => page.waitForSelector('#link-status[data-state="connected"]', { timeout: LINK_WAIT_MS });
  const settled = () => page.waitForSelector('#kept-status:not([data-state="busy"]):not([data-state="none"])', { timeout: 600000 });
  for (let round = 0; round < ROUNDS; round++) {
    const a = path.join(root, `a${round}`), b = path.join(root, `b${round}`);
    fs.mkdirSync(path.join(a, 'Sabletint_keep'), { recursive: true });
    for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(a, 'Sabletint_keep', `${crypto.randomBytes(8).toString('hex').toUpperCase()}.bin`), keepFile());

    let game = new Standin(a, exe, module);
    await connected();
    await page.waitForFunction((n) => document.querySelectorAll('#kept-list .kept-item').length === n, COUNT, { timeout: 120000 });
    // Every thumbnail in, so that the export has the link to itself.
    await page.waitForFunction(() => !document.querySelector('#kept-refresh[aria-disabled="true"]'), null, { timeout: 120000 });
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click('#pack-export')]);
    await settled();
    figures.export.push(Number(await page.$eval('#kept', (s) => s.dataset.exportMs)));
    const pack = path.join(root, `pack${round}.zip`);
    await download.saveAs(pack);
    await game.quit();

    game = new Standin(b, exe, module);
    await connected();
    const opened = Date.now();
    await page.setInputFiles('#pack-file', pack);
    await page.waitForFunction((n) => document.querySelectorAll('#pack-entries .kept-item').length === n && !document.querySelector('#pack-add[aria-disabled="true"]'), COUNT, { timeout: 120000 });
    figures.open.push(Date.now() - opened);
    await page.click('#pack-add');
    await settled();
    figures.import.push(Number(await page.$eval('#kept', (s) => s.dataset.importMs)));
    const listed = await page.$$eval('#kept-list .kept-item', (is) => is.length);
    if (listed !== COUNT) throw new Error(`game B lists ${listed} kept renders after the import, not ${COUNT}`);
    await page.click('#pack-cancel');
    await game.quit();

    // The same files by a plain copy, as a player would copy the folder by hand; and with each
    // file flushed to the disk, as the module's save does.
    const copies = [['copy', false], ['copyFlushed', true]];
    for (const [name, flush] of copies) {
      const to = path.join(root, `${name}${round}`);
      fs.mkdirSync(to);
      const t0 = process.hrtime.bigint();
      for (const f of fs.readdirSync(path.join(a, 'Sabletint_keep'))) {
        fs.copyFileSync(path.join(a, 'Sabletint_keep', f), path.join(to, f));
        if (flush) {
          const fd = fs.openSync(path.join(to, f), 'r+');
          fs.fsyncSync(fd);
          fs.closeSync(fd);
        }
      }
      figures[name].push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }
  const bytes = COUNT * (32 + bc3Layout(SIDE, SIDE, MIPS).total);
  console.log(`packs: ${COUNT} kept renders of ${SIDE} x ${SIDE} with ${MIPS} levels, ${(bytes / 1048576).toFixed(1)} MiB, median of ${ROUNDS} rounds`);
  const rows = [['export (read over the link, zip, download)', figures.export], ['open the pack (unzip, check, thumbnails)', figures.open],
    ['import (send, check, write, list)', figures.import], ['plain copy of the 20 files', figures.copy], ['plain copy, each file flushed', figures.copyFlushed]];
  for (const [what, xs] of rows) console.log(`  ${what.padEnd(46)} ${median(xs).toFixed(0).padStart(6)} ms   (${xs.map((x) => x.toFixed(0)).join(', ')})`);
} finally {
  await browser.close();
  server.close();
  fs.rmSync(root, { recursive: true, force: true });
  wine.end();
  xvfb?.kill();
}

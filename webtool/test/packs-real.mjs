// Packs of kept renders between two real games: in game A (a game folder of its own) three
// pictures go in at once with Keep and are exported as a pack; game B, with an empty keep folder
// and the same portraits loaded, imports the pack and shows the pictures at once, and again after
// it starts over; one render is restored and only that one changes. Hostile packs are refused
// entry by entry and nothing else is lost. The page from serve.mjs in chromium, the module in the
// stand-in under Wine, in a network namespace of its own.
//   node test/packs-real.mjs STANDIN.EXE SABLETINT.DLP
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { zipSync, unzipSync } from '../js/lib/fflate.js';
import { keepFile } from './keep-files.mjs';
import { stepOf } from './steps.mjs';
import { COMMAND_WAIT_MS, LINK_WAIT_MS, Standin, enterOwnNetworkNamespace, ownWine, readLog, sleep } from './wine-game.mjs';
import { browserOrSkip, makePng, outputDir, servePage } from './support.mjs';

const [exe, module] = process.argv.slice(2);
if (!exe || !module) {
  console.error('usage: node test/packs-real.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}
enterOwnNetworkNamespace([exe, module]);

const PORTRAITS = [3, 5, 7]; // 1536 x 1536 with 11 levels each
const browser = await browserOrSkip();
const out = outputDir('packs');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-packs-'));
const wine = ownWine();
let server, page, game, failed = false;

const text = (sel) => page.textContent(sel);
// The panel opens over the page; the window is tall enough for it to show whole.
const shot = (name) => page.locator('#kept-dialog').screenshot({ path: path.join(out, `${name}.png`) });
async function waitState(sel, wanted, timeout = COMMAND_WAIT_MS) {
  await page.waitForSelector(`${sel}[data-state="${wanted}"], ${sel}[data-state="failed"], ${sel}[data-state="warn"]`, { timeout });
  assert.equal(await page.$eval(sel, (e) => e.dataset.state), wanted, `${sel}: ${await text(sel)}`);
}
async function startGame(name) {
  game = new Standin(path.join(root, name), exe, module);
  // After an earlier game's end the status reads "lost", then "waiting": only connected counts.
  await page.waitForSelector('#link-status[data-state="connected"]', { timeout: LINK_WAIT_MS });
  for (const p of PORTRAITS) await game.ok(`show ${p}`);
  await game.ok('wait 1000');
}
const digests = async () => Promise.all(PORTRAITS.map((p) => game.ok(`digest ${p}`)));
const keptFps = () => page.$$eval('#kept-list .kept-item', (items) => items.map((i) => i.dataset.fp));
const keepFolder = (name) => path.join(root, name, 'Sabletint_keep');
// Files dropped on an element of the page, as a drag from the file manager delivers them.
async function dropFiles(selector, files) {
  await page.evaluate(([sel, list]) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    const target = document.querySelector(sel);
    for (const type of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [selector, files.map((f) => ({ name: f.name, type: f.type, base64: Buffer.from(f.bytes).toString('base64') }))]);
}

before(async () => {
  let port;
  ({ server, port } = await servePage());
  const context = await browser.newContext({ viewport: { width: 1100, height: 2200 }, acceptDownloads: true });
  page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('dialog', (d) => d.accept());
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForSelector('body[data-ready="true"]');
  await page.click('#kept-open');
  await page.waitForSelector('#kept-dialog[open]');
});

after(async () => {
  await browser.close();
  server?.close();
  await game?.quit();
  if (failed) for (const d of fs.readdirSync(root)) console.log(`module log (${d}):\n${readLog(path.join(root, d))}`);
  fs.rmSync(root, { recursive: true, force: true });
  wine.end();
});

describe('a pack of kept renders from one game to another', () => {
  const step = stepOf(() => { failed = true; });
  let originals, keptA, fps, packPath;

  step('game A: three pictures put at once with Keep, listed with their thumbnails', async () => {
    await startGame('a');
    originals = await digests();
    const colours = [[220, 40, 40, 255], [40, 200, 60, 255], [40, 60, 220, 255]];
    await page.setInputFiles('#pictures-file', colours.map((c, i) => ({
      name: `picture-${i + 1}.png`, mimeType: 'image/png', buffer: makePng(200, 200, (x, y) => ((x >> 5) + (y >> 5)) & 1 ? c : [250, 250, 250, 255]),
    })));
    await page.waitForSelector('#pictures-list li:nth-child(3) select');
    await page.click('#pictures-put');
    await waitState('#kept-status', 'done');
    const lines = await page.$$eval('#pictures-list .kept-line', (ls) => ls.map((l) => l.textContent));
    assert.equal(lines.length, 3);
    for (const l of lines) assert.match(l, /^In render #\d+, kept/);
    keptA = await digests();
    keptA.forEach((d, i) => assert.notEqual(d, originals[i], `portrait ${PORTRAITS[i]} changed`));
    fps = await keptFps();
    assert.equal(fps.length, 3);
    assert.deepEqual([...fps].sort(), fs.readdirSync(keepFolder('a')).map((f) => f.replace('.bin', '')).sort());
    for (const fp of fps) {
      assert.match(await text(`#kept-list [data-fp="${fp}"]`), /1536 × 1536, 11 levels, 3\.0 MB/);
      assert.match(await text(`#kept-list [data-fp="${fp}"]`), /Loaded now as render #\d+, showing this picture/);
    }
    // Each thumbnail is the kept picture's top level: its middle is no longer the portrait's.
    await page.waitForFunction(() => [...document.querySelectorAll('#kept-list .kept-thumb')].every((c) => c.getContext('2d').getImageData(48, 48, 1, 1).data[3] > 0))
      .catch(async (e) => { throw new Error(`${e.message}: ${await text('#kept')} ${JSON.stringify(await page.$$eval('#kept-list .kept-thumb', (cs) => cs.map((c) => Array.from(c.getContext('2d').getImageData(48, 48, 1, 1).data))))}`); });
    await shot('kept-panel');
  });

  step('game A: export all as a pack that any zip tool opens', async () => {
    await page.fill('#pack-title', 'Three colours');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#pack-export')]);
    await waitState('#kept-status', 'done');
    assert.equal(download.suggestedFilename(), 'sabletint-pack-Three-colours.zip');
    packPath = path.join(out, download.suggestedFilename());
    await download.saveAs(packPath);
    await shot('kept-export');
    const zip = new Uint8Array(fs.readFileSync(packPath));
    const files = unzipSync(zip);
    assert.deepEqual(Object.keys(files).sort(), [...fps.map((f) => `${f}.bin`), 'manifest.json'].sort());
    for (const fp of fps) assert.deepEqual(Buffer.from(files[`${fp}.bin`]), fs.readFileSync(path.join(keepFolder('a'), `${fp}.bin`)));
    const manifest = JSON.parse(Buffer.from(files['manifest.json']).toString());
    assert.equal(manifest.title, 'Three colours');
    assert.equal(manifest.game, 'WWE 2K26');
    assert.equal(manifest.entries.length, 3);
    try {
      const listed = execFileSync('python3', ['-c', 'import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(z.testzip())', packPath]).toString().trim();
      assert.equal(listed, 'None', 'python\'s zipfile reads every entry back with its CRC');
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
    await game.quit();
  });

  step('game B, empty keep folder: the import shows the pack, then the pictures land in the loaded renders at once', async () => {
    await startGame('b');
    assert.deepEqual(await digests(), originals);
    await page.setInputFiles('#pack-file', packPath);
    await page.waitForSelector('#pack-entries li:nth-child(3)');
    assert.match(await text('#pack-import'), /Pack "Three colours"/);
    for (const fp of fps) assert.match(await text(`#pack-entries [data-fp="${fp}"]`), /Matches render #\d+ loaded now\./);
    await shot('kept-import');
    await page.click('#pack-add');
    await waitState('#kept-status', 'done');
    const lines = await page.$$eval('#pack-entries .kept-line', (ls) => ls.map((l) => l.textContent));
    for (const l of lines) assert.match(l, /^Added, and put into render #\d+ now\./);
    assert.deepEqual(await digests(), keptA, 'B shows what A kept');
    assert.deepEqual((await keptFps()).sort(), [...fps].sort());
    for (const fp of fps) {
      assert.deepEqual(fs.readFileSync(path.join(keepFolder('b'), `${fp}.bin`)), fs.readFileSync(path.join(keepFolder('a'), `${fp}.bin`)));
    }
    await shot('kept-imported');
  });

  step('hostile packs are refused entry by entry, and nothing else is lost', async () => {
    const good = keepFile(64, 7, 9, true);
    const damaged = keepFile(64, 7, 10, true);
    damaged[damaged.length - 1] ^= 0x55; // its checksum no longer matches: only the module can tell
    const wrongHeader = keepFile(64, 7, 11);
    wrongHeader[0] = 0x58;
    let zip = zipSync({
      '../../Sabletint.dlp': new Uint8Array(16),
      '..\\..\\AAAAAAAAAAAAAAAA.bin': good,
      '00000000000000AB.bin': [new Uint8Array(64), { level: 0 }],
      '00000000000000AC.bin': wrongHeader,
      '00000000000000AD.bin': damaged,
      '00000000000000AE.bin': good,
      '00000000000000AF.bin': good,
      '00000000000000B0.bin': good,
    });
    // A 1 GB entry by its zip directory, and two entries of one name.
    const view = new DataView(zip.buffer);
    const name = (i, len) => Buffer.from(zip.subarray(i, i + len)).toString();
    for (let i = 0; i + 46 < zip.length; ++i) {
      if (view.getUint32(i, true) === 0x04034B50 && name(i + 30, 20) === '00000000000000AB.bin') view.setUint32(i + 22, 2 ** 30, true);
      if (view.getUint32(i, true) === 0x02014B50 && name(i + 46, 20) === '00000000000000AB.bin') view.setUint32(i + 24, 2 ** 30, true);
      if (name(i, 20) === '00000000000000AF.bin') zip.set(Buffer.from('00000000000000AE.bin'), i);
    }
    const before = await digests();
    // Dropped on the open panel, away from its import box.
    await dropFiles('#kept-dialog', [{ name: 'hostile.zip', type: 'application/zip', bytes: zip }]);
    await page.waitForSelector('#pack-refused');
    const refused = await text('#pack-refused');
    assert.match(refused, /hostile\.zip: \.\.\/\.\.\/Sabletint\.dlp: refused\. Its name climbs out/);
    assert.match(refused, /AAAAAAAAAAAAAAAA\.bin: refused\. Its name climbs out/);
    assert.match(refused, /00000000000000AB\.bin: refused\. It unpacks to 1024 MiB/);
    assert.match(refused, /00000000000000AC\.bin: refused\. This is not a kept render/);
    assert.match(refused, /00000000000000AE\.bin: refused\. The pack holds 2 files of this name/);
    assert.deepEqual(await page.$$eval('#pack-entries .kept-item', (is) => is.map((i) => i.dataset.fp)), ['00000000000000AD', '00000000000000B0']);
    await shot('kept-hostile');
    await page.click('#pack-add');
    await waitState('#kept-status', 'warn');
    assert.match(await text('#pack-entries [data-fp="00000000000000AD"]'), /Refused: The file's checksum does not match its contents/);
    assert.match(await text('#pack-entries [data-fp="00000000000000B0"]'), /Added; it goes in when the game loads this render\./);
    assert.deepEqual(await digests(), before);
    assert.deepEqual((await keptFps()).sort(), [...fps, '00000000000000B0'].sort());
    assert.deepEqual(fs.readdirSync(keepFolder('b')).sort(), [...fps, '00000000000000B0'].map((f) => `${f}.bin`).sort());
    await page.click('#kept-list [data-fp="00000000000000B0"] .forget-one');
    await waitState('#kept-status', 'done');

    // 2000 entries: those past the keep folder's index are refused, each on its own line.
    const many = {};
    for (let i = 1; i <= 2000; ++i) many[`${(0x1000 + i).toString(16).toUpperCase().padStart(16, '0')}.bin`] = [keepFile(4, 1, i), { level: 0 }];
    await page.setInputFiles('#pack-file', { name: 'many.zip', mimeType: 'application/zip', buffer: Buffer.from(zipSync(many)) });
    await page.waitForFunction(() => document.querySelectorAll('#pack-refused li').length === 2000 - 1024);
    assert.equal(await page.$$eval('#pack-entries .kept-item', (is) => is.length), 1024);
    await page.click('#pack-cancel');
    assert.deepEqual((await keptFps()).sort(), [...fps].sort());
  });

  step('game B again: its keep folder puts the pictures back when the portraits load', async () => {
    await game.quit();
    fs.rmSync(path.join(root, 'b', 'Sabletint_probe.log'), { force: true });
    await startGame('b');
    // The keep pass puts them back within its early tries after each portrait loads.
    const deadline = Date.now() + COMMAND_WAIT_MS;
    while (JSON.stringify(await digests()) !== JSON.stringify(keptA) && Date.now() < deadline) await sleep(250);
    assert.deepEqual(await digests(), keptA);
  });

  step('restore one render: only that one gets the game\'s own picture back, its kept picture stays', async () => {
    await page.click('#kept-refresh');
    await waitState('#kept-status', 'none');
    const fp = await page.$$eval('#kept-list .kept-item', (items) => items.find((i) => i.querySelector('.restore-one'))?.dataset.fp);
    assert.ok(fp, 'a kept render loaded now can be restored');
    const id = /render #(\d+)/.exec(await text(`#kept-list [data-fp="${fp}"] .kept-where`))[1];
    await page.click(`#kept-list [data-fp="${fp}"] .restore-one`);
    await waitState('#kept-status', 'done');
    assert.match(await text('#kept-status'), new RegExp(`^Render #${id} has the game's own picture again; its kept picture stays`));
    const now = await digests();
    const back = now.map((d, i) => d === originals[i]);
    assert.equal(back.filter(Boolean).length, 1, `exactly one portrait is the game's own again: ${now} / ${originals}`);
    now.forEach((d, i) => { if (!back[i]) assert.equal(d, keptA[i]); });
    assert.equal((await keptFps()).length, 3);
    await shot('kept-restored-one');
  });
});

// The web tool against the real module: the stand-in game under Wine with Sabletint.dlp beside
// it, the page from serve.mjs in chromium. The page is opened before the game and connects by
// itself; it lists the loaded portraits, puts a cropped picture into one that is not on screen and
// the GPU shows that one changed and no other; restore; a game restart between pick and put; the
// game killed in the middle of a put. The module listens on fixed ports, so this runs inside a
// network namespace of its own (script/test does that).
//   node test/real.mjs STANDIN.EXE SABLETINT.DLP
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { dragCrop, setPicture, stepOf, waitForText } from './steps.mjs';
import { WEBTOOL, browserOrSkip, makePng, outputDir, servePage } from './support.mjs';
import { COMMAND_WAIT_MS, DEFAULT_PORTS, LINK_WAIT_MS, Standin, enterOwnNetworkNamespace, ownWine, readLog, sleep } from './wine-game.mjs';

const [exeArg, moduleArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node test/real.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}

enterOwnNetworkNamespace([exeArg, moduleArg]);

// Every put the module logged went into a render that a target or next had named before it in the
// same game: an id from another game would name another wrestler's portrait.
function putsIntoServedRenders(log) {
  const served = new Set();
  const wrong = [];
  for (const line of log.split('\n')) {
    let m = /link: (?:target|next) -> render #(\d+)/.exec(line);
    if (m) served.add(m[1]);
    m = /link: put \d+x\d+ into render #(\d+)/.exec(line);
    if (m && !served.has(m[1])) wrong.push(m[1]);
  }
  return wrong;
}

// Whether anything answers on the module's ports: then this run is not in a namespace of its own.
async function somethingListens() {
  const net = await import('node:net');
  for (const port of DEFAULT_PORTS) {
    const open = await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (open) return port;
  }
  return null;
}

const browser = await browserOrSkip();
const out = outputDir('real');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-webtool-'));
let server, webPort, page, game;
let failed = false;

const text = (sel) => page.textContent(sel);
const state = (sel) => page.$eval(sel, (e) => e.dataset.state);
const waitState = async (sel, wanted, others = ['failed'], timeout = COMMAND_WAIT_MS) => {
  const any = [wanted, ...others].map((s) => `${sel}[data-state="${s}"]`).join(', ');
  await page.waitForSelector(any, { timeout });
  assert.equal(await state(sel), wanted, `${sel}: ${await text(sel)} / ${await text('#error')}`);
};
const shot = (name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
const thumbIds = () => page.$$eval('#gallery .thumb', (bs) => bs.map((b) => b.dataset.id));
const usable = (sel) => page.$eval(sel, (e) => e.getAttribute('aria-disabled') !== 'true' && !e.disabled);

async function choosePicture(name, png) {
  await setPicture(page, name, png);
  await waitState('#picture-status', 'ready');
}

// The portraits the game loads, then time for the module to see them.
async function showPortraits(...ids) {
  for (const id of ids) await game.ok(`show ${id}`);
  await game.ok('wait 1000');
}

async function lookAgain() {
  await page.click('#pick');
  await waitState('#render-status', 'shown');
}

const wine = ownWine();

before(async () => {
  const taken = await somethingListens();
  if (taken) throw new Error(`port ${taken} already answers: run this inside a network namespace of its own`);
  ({ server, port: webPort } = await servePage());
  page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('dialog', (d) => d.accept());
});

after(async () => {
  await browser.close();
  server?.close();
  await game?.quit();
  for (const d of fs.readdirSync(root)) {
    if (failed) console.log(`module log (${d}):\n${readLog(path.join(root, d))}`);
  }
  if (!failed) fs.rmSync(root, { recursive: true, force: true });
  wine.end();
});

describe('the page and the module in the stand-in game', () => {
  // Each step builds on the one before; a failed one keeps the module logs for the report.
  const step = stepOf(() => { failed = true; });
  let original3, original5;

  step('the page, opened before the game, waits for it and connects by itself when it comes up', async () => {
    await page.goto(`http://127.0.0.1:${webPort}/`);
    await page.waitForSelector('body[data-ready="true"]');
    await waitForText(page, '#link-status', /Waiting for the game/, COMMAND_WAIT_MS);
    await shot('1-waiting');
    game = new Standin(path.join(root, 'first'), exeArg, moduleArg);
    await waitState('#link-status', 'connected', [], LINK_WAIT_MS);
    const version = JSON.parse(fs.readFileSync(path.join(WEBTOOL, 'package.json'), 'utf8')).version.replaceAll('.', '\\.');
    assert.match(await text('#link-status'), new RegExp(`^Connected to Sabletint ${version} on port 4782\\d\\.$`));
    assert.equal(await text('#info-game'), 'WWE 2K26');
    // Picked by itself: with no portrait shown, the module's words, and no error over the page.
    await page.waitForSelector('#render-status[data-state="failed"], #render-status[data-state="shown"]', { timeout: COMMAND_WAIT_MS });
    const known = ['The game has not loaded any render yet. Open the roster first.',
      'No render on screen. Highlight a wrestler in the game first.'];
    assert.ok(known.includes(await text('#render-status')), await text('#render-status'));
    assert.equal(await page.isVisible('#error'), false);
    await shot('2-connected');
  });

  step('the gallery lists every loaded portrait by itself, the one on screen first and chosen', async () => {
    await showPortraits(3, 5);
    original3 = await game.ok('digest 3');
    original5 = await game.ok('digest 5');
    const loaded = /loaded=([\d,]*)/.exec(await game.ok('state'))[1].split(',').filter(Boolean);
    assert.deepEqual(loaded, ['3', '5']);
    // No "Look again": the page follows the game.
    await page.waitForFunction((n) => document.querySelectorAll('#gallery .thumb').length === n &&
      document.querySelector('#render-status').dataset.state === 'shown', loaded.length, { timeout: COMMAND_WAIT_MS });
    const ids = await thumbIds();
    assert.equal(ids.length, loaded.length, `gallery ${ids}, loaded ${loaded}`);
    // Both were drawn a moment ago; the one shown last stays on screen, and the page follows that.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#gallery .thumb')).filter((b) => /on screen/.test(b.textContent)).length === 1,
      null, { timeout: COMMAND_WAIT_MS });
    assert.match(await text('#gallery .thumb[aria-pressed="true"]'), /on screen/);
    assert.equal(await text('#render-size'), '1536 × 1536');
    assert.equal(await text('#render-mips'), '11');
    // The portrait is a disc on transparent corners.
    const look = await page.$eval('#render-canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return { w: c.width, corner: d[3], centre: d[(768 * c.width + 768) * 4 + 3] };
    });
    assert.deepEqual(look, { w: 1536, corner: 0, centre: 255 });
    await shot('3-gallery');
  });

  step('with nothing on screen, nothing is marked on screen and nothing chosen; shown again, it is', async () => {
    await game.ok('hide');
    await page.waitForFunction(() => document.querySelector('#render-status').dataset.state === 'listed', null, { timeout: COMMAND_WAIT_MS });
    assert.doesNotMatch(await text('#gallery'), /on screen/);
    assert.equal(await usable('#put'), false);
    await shot('3-nothing-on-screen');
    await game.ok('show 5');
    await page.waitForFunction(() => /on screen/.test(document.querySelector('#gallery .thumb[aria-pressed="true"]')?.textContent || ''), null, { timeout: COMMAND_WAIT_MS });
  });

  step('a cropped picture put into the portrait not on screen changes that one only', async () => {
    const ids = await thumbIds();
    await page.click(`#gallery .thumb[data-id="${ids[1]}"]`);
    await page.selectOption('#fit-mode', 'fill');
    const png = makePng(300, 100, (x, y) => (((x >> 4) + (y >> 4)) & 1 ? [240, 200, 20, 255] : [30, 40, 200, 255]));
    await choosePicture('squares.png', png);
    await dragCrop(page, (box) => box.x + box.w / 4, 4);
    await page.check('#keep');
    await page.click('#put');
    await waitState('#put-status', 'done');
    assert.match(await text('#put-status'), new RegExp(`^Done in [\\d.]+ m?s: the picture is in render #${ids[1]}\\. It is kept for next time\\. 1 render is kept in all\\.`));
    assert.notEqual(await game.ok('digest 3'), original3, 'the chosen portrait changed');
    assert.equal(await game.ok('digest 5'), original5, 'the one on screen did not');
    assert.match(await text(`#gallery .thumb[data-id="${ids[1]}"]`), /changed/);
    assert.deepEqual(putsIntoServedRenders(readLog(game.dir)), []);
    await shot('4-put');
  });

  step('restore gives the portrait back the game\'s own picture and the gallery shows it', async () => {
    await page.click('#restore');
    await waitState('#restore-status', 'done');
    assert.equal(await text('#restore-status'), 'Restored 1 render and forgot 1 kept picture.');
    assert.equal(await game.ok('digest 3'), original3);
    await waitState('#render-status', 'shown');
    assert.doesNotMatch(await text('#gallery'), /changed/);
  });

  step('a game restart between pick and put: the put goes into a portrait of the new game', async () => {
    await choosePicture('squares.png', makePng(64, 64, () => [200, 30, 30, 255]));
    await page.uncheck('#keep');
    await game.quit();
    await waitForText(page, '#link-status', /lost|Waiting/, COMMAND_WAIT_MS);
    assert.equal(await usable('#put'), false, 'nothing to put into while the game is away');
    game = new Standin(path.join(root, 'second'), exeArg, moduleArg);
    await waitState('#link-status', 'connected', [], LINK_WAIT_MS);
    await showPortraits(7);
    const before7 = await game.ok('digest 7');
    await lookAgain();
    await page.click('#put');
    await waitState('#put-status', 'done');
    assert.notEqual(await game.ok('digest 7'), before7);
    assert.deepEqual(putsIntoServedRenders(readLog(game.dir)), []);
    await shot('5-after-restart');
  });

  step('a portrait the game releases leaves the gallery by itself', async () => {
    await showPortraits(11);
    await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 2, null, { timeout: COMMAND_WAIT_MS });
    await game.ok('release 7');
    await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 1, null, { timeout: COMMAND_WAIT_MS });
  });

  step('the game killed in the middle of a put: the put fails in its section, the page waits for the game', async () => {
    await lookAgain();
    assert.equal(await text('#render-size'), '2048 × 2048');
    // The module takes a put in well under a second, so the game is frozen first: the page's bytes
    // wait in the socket, and the kill lands while the put is still being sent.
    game.child.kill('SIGSTOP');
    await page.click('#put');
    await waitForText(page, '#put-status', /\(\d+%\) sent/, COMMAND_WAIT_MS);
    await game.kill();
    await waitState('#put-status', 'failed', ['done'], COMMAND_WAIT_MS);
    assert.match(await text('#put-status'), /^Not done: /);
    await waitForText(page, '#link-status', /Waiting for the game/, COMMAND_WAIT_MS);
    assert.equal(await usable('#put'), false);
    await shot('6-killed-mid-put');
  });
});

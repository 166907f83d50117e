// The page as the module serves it: the stand-in game under Wine with Sabletint.dlp beside it, and
// chromium opening the module's own address, with no other server running. The page connects,
// shows the gallery and puts a picture; a reload while connected connects again on its first try;
// every file the module serves is byte for byte the one in webtool/, with serve.mjs's content type.
// Runs in a network namespace of its own, as real.mjs does.
//   node test/served.mjs STANDIN.EXE SABLETINT.DLP
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { setPicture, stepOf } from './steps.mjs';
import { WEBTOOL, browserOrSkip, makePng, servePage } from './support.mjs';
import { COMMAND_WAIT_MS, LINK_WAIT_MS, Standin, enterOwnNetworkNamespace, ownWine, readLog, sleep } from './wine-game.mjs';

const [exeArg, moduleArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node test/served.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}
enterOwnNetworkNamespace([exeArg, moduleArg]);

// The address the module's log names for the page.
async function pageAddress(game) {
  for (const start = Date.now(); Date.now() - start < LINK_WAIT_MS && game.exited === null; await sleep(100)) {
    const m = /link: the page is at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(readLog(game.dir));
    if (m) return m[1];
  }
  throw new Error(`the module named no address; stderr: ${game.stderr}\n${readLog(game.dir)}`);
}

// The files of webtool/ that make the page, walked as the build chooses them: what serve.mjs
// serves with a content type of its own, outside test/, node_modules/ and dot names, and at the
// top only the documents, not node's scripts.
function pageFiles(dir = WEBTOOL, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    if (entry.name.startsWith('.') || (!prefix && ['test', 'node_modules'].includes(entry.name))) continue;
    if (entry.isDirectory()) out.push(...pageFiles(path.join(dir, entry.name), rel + '/'));
    else if (/\.(html|js|mjs|css|png|svg|ico)$/i.test(entry.name) && (prefix || !/\.m?js$/.test(entry.name))) out.push(rel);
  }
  return out;
}

const browser = await browserOrSkip();
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-served-'));
const wine = ownWine();
let game, page, address;
let failed = false;
// What the page loaded from the module, and what the browser said about it.
const responses = [];
const complaints = [];
const sockets = [];

const state = (sel) => page.$eval(sel, (e) => e.dataset.state);
const waitState = async (sel, wanted, others = ['failed'], timeout = COMMAND_WAIT_MS) => {
  await page.waitForSelector([wanted, ...others].map((s) => `${sel}[data-state="${s}"]`).join(', '), { timeout });
  assert.equal(await state(sel), wanted, `${sel}: ${await page.textContent(sel)} / ${await page.textContent('#error')}`);
};

before(async () => {
  game = new Standin(path.join(root, 'game'), exeArg, moduleArg);
  address = await pageAddress(game);
  page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  // The bodies are taken as they arrive: a reload drops the browser's copies.
  page.on('response', (r) => responses.push({ url: r.url(), method: r.request().method(), status: r.status(), body: r.body().catch(() => null), at: Date.now() }));
  // A 404 is the browser asking for an icon the page does not have (checked below by its address).
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of 404/.test(m.text())) complaints.push(m.text());
  });
  page.on('pageerror', (e) => complaints.push(`page error: ${e.message}`));
  page.on('websocket', (ws) => sockets.push(ws.url()));
  // When the page itself says it is connected, taken in the page: the test's own wait for it may
  // lag while the page decodes the gallery.
  await page.addInitScript(() => {
    new MutationObserver(() => {
      if (!window.connectedAt && document.querySelector('#link-status[data-state="connected"]')) window.connectedAt = Date.now();
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
  });
});

after(async () => {
  await browser.close();
  await game?.quit();
  if (failed && game) console.log(`module log:\n${readLog(game.dir)}`);
  fs.rmSync(root, { recursive: true, force: true });
  wine.end();
});

describe('the page the module serves', () => {
  const step = stepOf(() => { failed = true; });

  step('opened from the module\'s own address, it connects, shows the gallery and puts a picture', async () => {
    await page.goto(address);
    await waitState('#link-status', 'connected', [], LINK_WAIT_MS);
    await game.ok('show 3');
    await game.ok('show 5');
    await game.ok('wait 1000');
    const before3 = await game.ok('digest 3');
    await page.click('#pick');
    await waitState('#render-status', 'shown');
    assert.equal((await page.$$('#gallery .thumb')).length, 2);
    const id = await page.$eval('#gallery .thumb[aria-pressed="true"]', (b) => b.dataset.id);
    await page.click(`#gallery .thumb:not([data-id="${id}"])`);
    await setPicture(page, 'squares.png', makePng(64, 64, (x, y) => ((x ^ y) & 8 ? [240, 200, 20, 255] : [30, 40, 200, 255])));
    await waitState('#picture-status', 'ready');
    await page.click('#put');
    await waitState('#put-status', 'done');
    assert.notEqual(await game.ok('digest 3'), before3, 'the picture went into the render');
    // The policy let the page's own scripts and its WebSocket through, and nothing complained.
    assert.deepEqual(complaints, []);
  });

  step('a reload while connected is served at once and connects on its first try', async () => {
    sockets.length = 0;
    const started = Date.now();
    const seen = responses.length;
    await page.reload();
    const loaded = Date.now();
    await waitState('#link-status', 'connected', [], COMMAND_WAIT_MS);
    // Figures for the note, not judged: the whole reload as the test sees it, and the module's part
    // of it by its log (the page served, the old connection ended, the new one in).
    const at = (re) => [...readLog(game.dir).matchAll(re)].map((m) => Number(m[1]) * 1000).pop();
    const served = at(/\[ *([\d.]+)\] link: page served/g);
    const connectedAt = await page.evaluate(() => window.connectedAt);
    console.log(`reload to connected: ${connectedAt - started} ms (the page's first file after ` +
      `${responses[seen].at - started} ms, loaded after ${loaded - started} ms); in the module's log, page served to old ` +
      `connection ended ${Math.round(at(/\[ *([\d.]+)\] link: disconnected/g) - served)} ms, to connected ` +
      `${Math.round(at(/\[ *([\d.]+)\] link: connected/g) - served)} ms`);
    // Had the old connection held the new one back, the page would have given up on that port
    // after its connect time and tried the next.
    assert.deepEqual(sockets, [`ws://127.0.0.1:${new URL(address).port}/`]);
    assert.deepEqual(complaints, []);
  });

  step('every file served is the one in webtool/, with serve.mjs\'s content type', async () => {
    const { server, port } = await servePage();
    try {
      // What the page itself asked for came from the module, whole. Its HEADs only ask whether the
      // module listens.
      const asked = responses.filter((r) => r.url.startsWith(address) && r.method === 'GET' && new URL(r.url).pathname !== '/favicon.ico');
      assert.ok(responses.some((r) => r.method === 'HEAD' && r.status === 200), 'the page asked whether the module listens');
      assert.ok(asked.length >= 6, asked.map((r) => r.url).join(' '));
      for (const r of asked) {
        const rel = new URL(r.url).pathname.slice(1) || 'index.html';
        assert.equal(r.status, 200, r.url);
        const body = await r.body;
        assert.ok(body && Buffer.from(body).equals(fs.readFileSync(path.join(WEBTOOL, rel))), r.url);
      }
      // Every file of the page, fetched from both.
      const files = pageFiles();
      assert.ok(files.includes('index.html'));
      for (const rel of files) {
        const [ours, theirs] = await Promise.all([fetch(address + rel), fetch(`http://127.0.0.1:${port}/${rel}`)]);
        assert.equal(ours.status, 200, rel);
        assert.ok(Buffer.from(await ours.arrayBuffer()).equals(fs.readFileSync(path.join(WEBTOOL, rel))), rel);
        assert.equal(ours.headers.get('content-type'), theirs.headers.get('content-type'), rel);
        assert.equal(ours.headers.get('x-content-type-options'), 'nosniff');
        await theirs.arrayBuffer();
      }
      assert.equal((await fetch(address + 'serve.mjs')).status, 404);
    } finally {
      server.close();
    }
  });
});

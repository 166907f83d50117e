// The web tool against the real module: the stand-in game under Wine with Sabletint.dlp beside
// it, the page from serve.mjs in chromium. The page is opened before the game and connects by
// itself; it lists the loaded portraits, puts a cropped picture into one that is not on screen and
// the GPU shows that one changed and no other; restore; a game restart between pick and put; the
// game killed in the middle of a put. The module listens on fixed ports, so this runs inside a
// network namespace of its own (script/test does that).
//   node test/real.mjs STANDIN.EXE SABLETINT.DLP
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dragCrop, setPicture, waitForText } from './steps.mjs';
import { WEBTOOL, browserOrSkip, makePng, outputDir, servePage } from './support.mjs';

const [exeArg, moduleArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node test/real.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}

// The page is opened before the game and tries the module's four ports, so no other module may
// listen on them: tests that run beside this one start stand-ins too. This test therefore runs in
// a network namespace of its own, with a Wine server of its own (Wine's sockets are made by the
// server, so they live in the server's namespace); the X display is reached through its file.
if (!process.env.SABLETINT_WEBTOOL_NETNS) {
  const flags = [['-n'], ['-rn']].find((f) => spawnSync('unshare', [...f, 'true'], { stdio: 'ignore' }).status === 0);
  if (!flags) {
    console.log('SKIPPED: no network namespace of its own could be made (unshare -n)');
    process.exit(77);
  }
  const inner = `ip link set lo up && exec "${process.execPath}" "${process.argv[1]}" "${exeArg}" "${moduleArg}"`;
  const r = spawnSync('unshare', [...flags, 'sh', '-c', inner], { stdio: 'inherit', env: { ...process.env, SABLETINT_WEBTOOL_NETNS: '1' } });
  process.exit(r.status ?? 1);
}
const WINE_RUN = path.resolve(WEBTOOL, '..', 'script', 'wine-run');
const WINESERVER = path.join(path.dirname(process.env.SABLETINT_WINE || '/usr/lib/wine/wine64'), 'wineserver');

// A prefix of our own, hard-linked from the shared one (the registry files copied, since the
// server writes them), so that the first Wine program here starts a server in this namespace.
// That first program is an idle one with no output, which the prefix's system processes inherit.
function ownWine() {
  const shared = process.env.SABLETINT_WINEPREFIX || process.env.WINEPREFIX || path.resolve(WEBTOOL, '..', 'build', 'wineprefix');
  // Beside the shared one: hard links cannot cross file systems, and /tmp may be another one.
  fs.mkdirSync(path.dirname(shared), { recursive: true });
  const prefix = fs.mkdtempSync(path.join(path.dirname(shared), 'wineprefix-webtool-'));
  fs.rmdirSync(prefix);
  if (fs.existsSync(path.join(shared, '.sabletint-ready'))) {
    spawnSync('cp', ['-al', shared, prefix]);
    for (const reg of ['system.reg', 'user.reg', 'userdef.reg']) {
      const f = path.join(prefix, reg);
      if (fs.existsSync(f)) fs.writeFileSync(f + '.copy', fs.readFileSync(f)), fs.renameSync(f + '.copy', f);
    }
  }
  process.env.SABLETINT_WINEPREFIX = prefix;
  process.env.WINEPREFIX = prefix;
  const idle = spawn(WINE_RUN, ['cmd'], { stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    end() {
      idle.stdin.end();
      spawnSync(WINESERVER, ['-k'], { env: process.env, stdio: 'ignore' });
      fs.rmSync(prefix, { recursive: true, force: true });
    },
  };
}

const DEFAULT_PORTS = [47820, 47821, 47822, 47823];
// Bounds for waiting on the game, not timings under test: Wine's first start and the module's
// wait for the game window come before the link listens.
const LINK_WAIT_MS = 180000;
const COMMAND_WAIT_MS = 120000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in with a pipe on its standard input; one reply line per command line.
class Standin {
  constructor(dir) {
    this.dir = dir;
    fs.mkdirSync(dir, { recursive: true });
    fs.copyFileSync(exeArg, path.join(dir, 'standin.exe'));
    fs.copyFileSync(moduleArg, path.join(dir, 'Sabletint.dlp'));
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.child = spawn(WINE_RUN, [path.join(dir, 'standin.exe')], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
    let rest = '';
    this.child.stdout.on('data', (d) => {
      rest += d.toString('latin1');
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, nl).replace(/\r$/, '');
        rest = rest.slice(nl + 1);
        // Only the game's replies count; anything else Wine prints is not one.
        if (/^(ok\b|error: )/.test(line)) this.#deliver(line);
      }
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr = (this.stderr + d.toString('latin1')).slice(-4000); });
    this.child.stdin.on('error', () => {});
    this.child.on('exit', (code) => {
      this.exited = code ?? -1;
      for (const w of this.waiters.splice(0)) w(null);
    });
  }

  #deliver(line) {
    const w = this.waiters.shift();
    if (w) w(line);
    else this.lines.push(line);
  }

  async command(line) {
    if (this.exited !== null) throw new Error(`the stand-in has ended (exit ${this.exited}) before "${line}"; stderr: ${this.stderr}`);
    this.child.stdin.write(line + '\n');
    const reply = this.lines.length ? this.lines.shift() : await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), COMMAND_WAIT_MS);
      this.waiters.push((l) => { clearTimeout(timer); resolve(l); });
    });
    if (reply === null) throw new Error(`no reply to "${line}"; stderr: ${this.stderr}`);
    return reply;
  }

  async ok(line) {
    const reply = await this.command(line);
    assert.match(reply, /^ok\b/, `${line}: ${reply}`);
    return reply.slice(2).trim();
  }

  async quit() {
    if (this.exited !== null) return;
    try {
      await Promise.race([this.command('quit'), sleep(15000)]);
    } catch { /* ended meanwhile */ }
    for (let i = 0; i < 100 && this.exited === null; i++) await sleep(100);
    await this.kill();
  }

  // The game gone at once, as when it crashes: the Wine process is the Windows process.
  async kill() {
    if (this.exited === null) this.child.kill('SIGKILL');
    for (let i = 0; i < 100 && this.exited === null; i++) await sleep(100);
    this.child.stdout.destroy();
    this.child.stderr.destroy();
  }
}


function readLog(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'Sabletint_probe.log'), 'latin1');
  } catch {
    return '';
  }
}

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
  const step = (name, body) => it(name, async () => {
    try {
      await body();
    } catch (e) {
      failed = true;
      throw e;
    }
  });
  let original3, original5;

  step('the page, opened before the game, waits for it and connects by itself when it comes up', async () => {
    await page.goto(`http://127.0.0.1:${webPort}/`);
    await page.waitForSelector('body[data-ready="true"]');
    await waitForText(page, '#link-status', /Waiting for the game/, 20000);
    await shot('1-waiting');
    game = new Standin(path.join(root, 'first'));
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

  step('the gallery lists every loaded portrait, the one on screen first', async () => {
    await showPortraits(3, 5);
    original3 = await game.ok('digest 3');
    original5 = await game.ok('digest 5');
    const loaded = /loaded=([\d,]*)/.exec(await game.ok('state'))[1].split(',').filter(Boolean);
    assert.deepEqual(loaded, ['3', '5']);
    await lookAgain();
    const ids = await thumbIds();
    assert.equal(ids.length, loaded.length, `gallery ${ids}, loaded ${loaded}`);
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
    await waitForText(page, '#link-status', /lost|Waiting/, 30000);
    assert.equal(await usable('#put'), false, 'nothing to put into while the game is away');
    game = new Standin(path.join(root, 'second'));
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

  step('the game killed in the middle of a put: the put fails in its section, the page waits for the game', async () => {
    await showPortraits(11);
    await lookAgain();
    assert.equal(await text('#render-size'), '2048 × 2048');
    // The module takes a put in well under a second, so the game is frozen first: the page's bytes
    // wait in the socket, and the kill lands while the put is still being sent.
    game.child.kill('SIGSTOP');
    await page.click('#put');
    await waitForText(page, '#put-status', /\(\d+%\) sent/, 20000);
    await game.kill();
    await waitState('#put-status', 'failed', ['done'], 30000);
    assert.match(await text('#put-status'), /^Not done: /);
    await waitForText(page, '#link-status', /Waiting for the game/, 30000);
    assert.equal(await usable('#put'), false);
    await shot('6-killed-mid-put');
  });
});

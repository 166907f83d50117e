// The web tool against the real module: the stand-in game under Wine with Sabletint.dlp beside
// it, the page from serve.mjs in chromium. Connect, pick the shown portrait, put a picture,
// check on the GPU that the texture changed, restore, check it is the game's own again.
//   node test/real.mjs STANDIN.EXE SABLETINT.DLP
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { listen } from '../serve.mjs';
import { Cases, WEBTOOL, browserOrSkip, makePng, outputDir } from './support.mjs';

const [exeArg, moduleArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node test/real.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}
const WINE_RUN = path.resolve(WEBTOOL, '..', 'script', 'wine-run');
const WRESTLER = 3;
// Bounds for waiting on the game, not timings under test: Wine's first start and the module's
// wait for the game window come before the link listens.
const LINK_WAIT_MS = 180000;
const COMMAND_WAIT_MS = 120000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stand-in with a pipe on its standard input; one reply line per command line.
class Standin {
  constructor(dir) {
    this.dir = dir;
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
    if (this.exited === null) this.child.kill('SIGKILL');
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

async function waitForLinkPort(dir, standin) {
  for (let waited = 0; waited < LINK_WAIT_MS; waited += 250) {
    const m = /link: waiting for .* on 127\.0\.0\.1:(\d+)/.exec(readLog(dir));
    if (m) return Number(m[1]);
    if (standin.exited !== null) break;
    await sleep(250);
  }
  throw new Error(`the module's log never said "link: waiting for"; log:\n${readLog(dir)}`);
}

const browser = await browserOrSkip();
const out = outputDir('real');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-webtool-'));
fs.copyFileSync(exeArg, path.join(dir, 'standin.exe'));
fs.copyFileSync(moduleArg, path.join(dir, 'Sabletint.dlp'));
const cases = new Cases();
const standin = new Standin(dir);
const { server, port: webPort } = await listen(0);
let failedEarly = false;
try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
  page.on('dialog', (d) => d.accept());
  const text = (sel) => page.textContent(sel);
  const waitState = async (sel, wanted, others = ['failed']) => {
    const any = [wanted, ...others].map((s) => `${sel}[data-state="${s}"]`).join(', ');
    await page.waitForSelector(any, { timeout: COMMAND_WAIT_MS });
    const got = await page.$eval(sel, (e) => e.dataset.state);
    assert.equal(got, wanted, `${sel}: ${await text(sel)} / ${await text('#error')}`);
  };
  let linkPort, original;

  await cases.run('the module listens', async () => {
    linkPort = await waitForLinkPort(dir, standin);
    assert.ok(linkPort >= 47820 && linkPort <= 47823, `port ${linkPort}`);
  });
  if (cases.failed) throw new Error('no module to test against');

  await cases.run('the page connects to the module and shows its greeting', async () => {
    await page.goto(`http://127.0.0.1:${webPort}/?ports=${linkPort}`);
    await page.waitForSelector('body[data-ready="true"]');
    await page.click('#connect');
    await waitState('#link-status', 'connected');
    assert.equal(await text('#link-status'), `Connected to Sabletint 0.6.2 on port ${linkPort}.`);
    assert.equal(await text('#info-version'), '0.6.2');
    assert.equal(await text('#info-game'), 'WWE 2K26');
    assert.equal(await text('#info-port'), String(linkPort));
  });

  await cases.run('with no portrait shown, pick shows the module\'s error as it is', async () => {
    await page.click('#pick');
    await waitState('#render-status', 'failed', ['shown']);
    const known = ['The game has not loaded any render yet. Open the roster first.',
      'No render on screen. Highlight a wrestler in the game first.'];
    assert.ok(known.includes(await text('#render-status')), await text('#render-status'));
    assert.equal(await text('#error'), await text('#render-status'));
  });

  await cases.run('the stand-in shows a portrait', async () => {
    await standin.ok(`show ${WRESTLER}`);
    await standin.ok('wait 1000');
    original = await standin.ok(`digest ${WRESTLER}`);
    assert.match(original, /^[0-9a-f]{16}$/);
  });

  await cases.run('pick shows the portrait on screen, decoded from its DDS image', async () => {
    await page.click('#pick');
    await waitState('#render-status', 'shown');
    assert.equal(await text('#render-size'), '1536 × 1536');
    assert.equal(await text('#render-mips'), '11');
    assert.equal(await text('#render-changed'), 'no');
    const look = await page.$eval('#render-canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let opaque = 0, clear = 0;
      for (let i = 3; i < d.length; i += 4 * 97) (d[i] === 255 ? opaque++ : d[i] === 0 ? clear++ : 0);
      return { w: c.width, h: c.height, corner: d[3], centre: d[(768 * c.width + 768) * 4 + 3], opaque, clear };
    });
    assert.equal(look.w, 1536);
    assert.equal(look.h, 1536);
    // The portrait is a disc on transparent corners.
    assert.equal(look.corner, 0);
    assert.equal(look.centre, 255);
    assert.ok(look.opaque > 1000 && look.clear > 1000, JSON.stringify(look));
    await page.screenshot({ path: path.join(out, 'picked.png'), fullPage: true });
  });

  await cases.run('put writes the picture into the texture on the GPU', async () => {
    const png = makePng(96, 64, (x, y) => (((x >> 3) + (y >> 3)) & 1 ? [240, 200, 20, 255] : [30, 40, 200, 255]));
    await page.selectOption('#fit-mode', 'fill');
    await page.setInputFiles('#picture-file', { name: 'squares.png', mimeType: 'image/png', buffer: png });
    await waitState('#picture-status', 'ready');
    assert.match(await text('#picture-status'), /will be sent as 1536 × 1536 for render #\d+/);
    await page.check('#keep');
    await page.click('#put');
    await waitState('#put-status', 'done');
    assert.match(await text('#put-status'), /^Done: the picture is in render #\d+ \(\d+ ms\)\. It is kept for next time\. 1 render is kept in all\.$/);
    const now = await standin.ok(`digest ${WRESTLER}`);
    assert.notEqual(now, original, 'digest after the put');
    assert.match(readLog(dir), /link: put 1536x1536 into render #\d+: ok \(\d+ms\), kept for next time/);
  });

  await cases.run('picking again shows the new picture and that it was changed', async () => {
    await page.click('#pick');
    await waitState('#render-status', 'shown');
    assert.equal(await text('#render-changed'), 'yes');
    assert.match(await text('#put-status'), /^Done: /);
    const corner = await page.$eval('#render-canvas', (c) => Array.from(c.getContext('2d').getImageData(4, 4, 1, 1).data));
    assert.equal(corner[3], 255, `the corner is opaque now: ${corner}`);
    await page.screenshot({ path: path.join(out, 'page.png'), fullPage: true });
  });

  await cases.run('restore everything gives the texture back the game\'s own picture', async () => {
    await page.click('#restore');
    await waitState('#restore-status', 'done');
    assert.match(await text('#restore-status'), /^Restored 1 render and forgot 1 kept picture\.$/);
    assert.equal(await standin.ok(`digest ${WRESTLER}`), original);
  });
} catch (e) {
  failedEarly = true;
  console.log(`FAIL ${e.message}`);
} finally {
  await browser.close();
  server.close();
  await standin.quit();
  if (cases.failed || failedEarly) console.log(`module log (${dir}):\n${readLog(dir)}`);
  else fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failedEarly ? 1 : cases.finish());

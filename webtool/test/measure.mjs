// Figures of the page against the real module in the stand-in game under Wine, printed, never
// judged: the time from the link listening to the page connected over five game starts, the
// gallery's delay after a portrait is shown, and a put of a 4096² PNG and of a 1536² JPEG from
// choosing to done, split as the page reports it.
//   node test/measure.mjs STANDIN.EXE SABLETINT.DLP
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserOrSkip, servePage } from './support.mjs';
import { LINK_WAIT_MS, Standin, enterOwnNetworkNamespace, ownWine, readLog, sleep } from './wine-game.mjs';

const [exeArg, moduleArg] = process.argv.slice(2);
if (!exeArg || !moduleArg) {
  console.error('usage: node test/measure.mjs STANDIN.EXE SABLETINT.DLP');
  process.exit(2);
}
enterOwnNetworkNamespace([exeArg, moduleArg]);

const RESTARTS = 5;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-measure-'));
const wine = ownWine();
const browser = await browserOrSkip();
const { server, port: webPort } = await servePage();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
const ms = (t) => `${Math.round(t)} ms`;

// The moment the module's log first holds `text`, looked at every 10 ms.
async function logLineAt(dir, text) {
  for (;;) {
    if (readLog(dir).includes(text)) return performance.now();
    await sleep(10);
  }
}

function picture(name, args) {
  const file = path.join(root, name);
  const r = spawnSync('convert', [...args, file]);
  if (r.status !== 0) throw new Error(`convert failed: ${r.stderr}`);
  return file;
}

let game;
try {
  await page.goto(`http://127.0.0.1:${webPort}/`);
  await page.waitForSelector('body[data-ready="true"]');
  const reconnects = [];
  for (let i = 0; i < RESTARTS; i++) {
    game = new Standin(path.join(root, `game-${i}`), exeArg, moduleArg);
    const listening = await logLineAt(game.dir, 'link: waiting for');
    await page.waitForSelector('#link-status[data-state="connected"]', { timeout: LINK_WAIT_MS });
    reconnects.push(performance.now() - listening);
    if (i < RESTARTS - 1) {
      await game.quit();
      await page.waitForSelector('#link-status[data-state="waiting"]', { timeout: LINK_WAIT_MS });
      // The page has asked in vain for a while, as it would while a player restarts the game.
      await sleep(3000 + 2000 * i);
    }
  }
  console.log(`reconnect, from the module's "link: waiting" to the page connected: ${reconnects.map(ms).join(', ')}`);

  const delays = [];
  for (const n of [3, 5, 9]) {
    await game.ok(`show ${n}`);
    const shown = performance.now();
    const count = await page.$$eval('#gallery .thumb', (b) => b.length);
    await page.waitForFunction((c) => document.querySelectorAll('#gallery .thumb').length > c &&
      /on screen/.test(document.querySelector('#gallery .thumb[aria-pressed="true"]')?.textContent || ''), count, { timeout: LINK_WAIT_MS });
    delays.push(performance.now() - shown);
  }
  console.log(`gallery, from "show" answered to the new portrait listed and chosen: ${delays.map(ms).join(', ')}`);

  const pictures = [
    ['4096x4096.png', picture('big.png', ['-size', '4096x4096', 'gradient:#2040ff-#ff8020'])],
    ['1536x1536.jpg', picture('mid.jpg', ['-size', '1536x1536', 'plasma:fractal', '-quality', '90'])],
  ];
  await page.selectOption('#fit-mode', 'fill');
  for (const [name, file] of pictures) {
    const chosen = performance.now();
    await page.setInputFiles('#picture-file', file);
    await page.waitForSelector('#picture-status[data-state="ready"]', { timeout: LINK_WAIT_MS });
    const ready = performance.now();
    await page.click('#put');
    await page.waitForSelector('#put-status[data-state="done"], #put-status[data-state="failed"]', { timeout: LINK_WAIT_MS });
    const done = performance.now();
    console.log(`put of ${name}: ${ms(done - chosen)} from choosing to done (${ms(ready - chosen)} to ready, ${ms(done - ready)} from Put to done): ` +
      await page.textContent('#put-status'));
  }
} finally {
  await game?.quit();
  await browser.close();
  server.close();
  wine.end();
  fs.rmSync(root, { recursive: true, force: true });
}

// The page in chromium against a fake module that speaks the link protocol: what a player sees and
// can do, and the faults a player met (a game restart between pick and put, a bad picture after a
// good one, the game gone in the middle of a put, a double click on Connect, lost focus, a page
// too wide for a small window). Screenshots of the steps go to the build folder.
//   node test/page.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { dragCrop, freePort, setPicture, waitForText } from './steps.mjs';
import { WEBTOOL, browserOrSkip, contrast, makeDds, makePng, outputDir, servePage, solidBc3Block } from './support.mjs';

const browser = await browserOrSkip();
const { FakeModule } = await import('./fake-module.mjs');
const out = outputDir('page');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How long a page may take to show what the test waits for; a bound, not a timing under test.
// Generous: a loaded machine was seen taking over 8 s to reconnect (the browser holds back new
// sockets after failed ones), and only a failing wait ever runs to it.
const WAIT_MS = 30000;

let webPort, server;
before(async () => {
  ({ server, port: webPort } = await servePage());
});
after(async () => {
  await browser.close();
  server.close();
});

// A render of side x side in solid colour c565 (RGB565), as the module would describe it.
function render(id, side, c565 = 0xF800, mips = 1) {
  const blocks = Array((side / 4) * (side / 4)).fill(solidBc3Block(c565, 255));
  return { id, w: side, h: side, mips, dds: makeDds(side, side, blocks) };
}

async function fakeWith(renders, port = 0) {
  const fake = new FakeModule();
  fake.renders = renders;
  await fake.start(port);
  return fake;
}

async function openPage(ports, { viewport = { width: 1000, height: 900 }, query = '' } = {}) {
  const page = await browser.newPage({ viewport });
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(`http://127.0.0.1:${webPort}/?ports=${ports.join(',')}${query}`);
  await page.waitForSelector('body[data-ready="true"]');
  return page;
}

// A test's fake module serving `renders` and a page connected to it, both closed however the test
// ends. `setup` sets the fake's faults before the page opens.
async function onPage(renders, body, { setup = () => {}, ...pageOptions } = {}) {
  const fake = await fakeWith(renders);
  setup(fake);
  const page = await openPage([fake.port], pageOptions);
  try {
    await body(page, fake);
  } finally {
    await page.close();
    await fake.stop();
  }
}

const text = (page, sel) => page.textContent(sel);
const state = (page, sel) => page.$eval(sel, (e) => e.dataset.state);
const waitState = (page, sel, st, timeout = WAIT_MS) => page.waitForSelector(`${sel}[data-state="${st}"]`, { timeout });
// A control the player can use now: shown, and neither disabled nor marked unavailable.
const usable = (page, sel) => page.$eval(sel, (e) => !e.disabled && e.getAttribute('aria-disabled') !== 'true' && !e.hidden && e.offsetParent !== null);
const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });

// Connected, also on a page that waits for a press of Connect.
async function connected(page) {
  // Whichever comes first, however slow the machine: connected, or a Connect button to press.
  await page.waitForSelector('#link-status[data-state="connected"], #connect:not([hidden])', { timeout: WAIT_MS });
  if (await state(page, '#link-status') === 'connected') return;
  await page.click('#connect');
  await waitState(page, '#link-status', 'connected');
}

// A render picked, also on a page that waits for a press of Pick.
async function picked(page) {
  await connected(page);
  try {
    await waitState(page, '#render-status', 'shown', 3000);
  } catch {
    await page.click('#pick');
    await waitState(page, '#render-status', 'shown');
  }
}

const PNG_HALVES = makePng(16, 8, (x) => (x < 8 ? [255, 0, 0, 255] : [0, 0, 255, 255]));

async function choosePicture(page, name = 'halves.png', buffer = PNG_HALVES, mimeType = 'image/png') {
  await setPicture(page, name, buffer, mimeType);
}

// A picture chosen and read, ready to be put.
async function pictureReady(page, ...picture) {
  await choosePicture(page, ...picture);
  await waitState(page, '#picture-status', 'ready');
}

// A render picked and a picture ready for it.
async function readyToPut(page, ...picture) {
  await picked(page);
  await pictureReady(page, ...picture);
}

async function putAndWait(page) {
  await page.click('#put');
  await page.waitForSelector('#put-status[data-state="done"], #put-status[data-state="failed"]', { timeout: WAIT_MS });
}

// Runs in the page: a DataTransfer holding pictures made on a canvas, or other files.
const MAKE_TRANSFER = `(async (files) => {
  const dt = new DataTransfer();
  for (const f of files) {
    if (f.colour) {
      const c = document.createElement('canvas');
      c.width = f.w; c.height = f.h;
      const ctx = c.getContext('2d');
      ctx.fillStyle = f.colour;
      ctx.fillRect(0, 0, f.w, f.h);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      if (f.asLink) dt.setData('text/uri-list', await new Promise((r) => { const fr = new FileReader(); fr.onload = () => r(fr.result); fr.readAsDataURL(blob); }));
      else dt.items.add(new File([blob], f.name, { type: 'image/png' }));
    } else if (f.text !== undefined) {
      if (f.name) dt.items.add(new File([f.text], f.name, { type: f.type || 'text/plain' }));
      else dt.setData('text/plain', f.text);
    }
  }
  return dt;
})`;

async function dropOn(page, selector, files) {
  await page.evaluate(async ([sel, files, make]) => {
    const dt = await (0, eval)(make)(files);
    const target = document.querySelector(sel);
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }
  }, [selector, files, MAKE_TRANSFER]);
}

async function paste(page, files) {
  await page.evaluate(async ([files, make]) => {
    const dt = await (0, eval)(make)(files);
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [files, MAKE_TRANSFER]);
}

// Every text the element shows from now on, each change recorded as it happens in the page.
async function recordTexts(page, sel) {
  await page.evaluate((s) => {
    const el = document.querySelector(s);
    window.recordedTexts = window.recordedTexts || {};
    const log = (window.recordedTexts[s] = [el.textContent]);
    new MutationObserver(() => { if (log.at(-1) !== el.textContent) log.push(el.textContent); })
      .observe(el, { childList: true, characterData: true, subtree: true });
  }, sel);
}
const recorded = (page, sel) => page.evaluate((s) => window.recordedTexts[s], sel);

// Counts the WebSockets the page makes and the ports it asks, before any script of the page runs.
const COUNT_SOCKETS = () => {
  window.socketsMade = [];
  window.portsAsked = [];
  const RealSocket = window.WebSocket;
  window.WebSocket = class extends RealSocket {
    constructor(url, ...rest) {
      window.socketsMade.push(String(url));
      super(url, ...rest);
    }
  };
  const realFetch = window.fetch;
  window.fetch = (url, ...rest) => {
    window.portsAsked.push(Number(new URL(String(url), location.href).port));
    return realFetch(url, ...rest);
  };
};

describe('connecting', () => {
  it('opened from a file, it says how to open it instead', async () => {
    const page = await browser.newPage();
    await page.goto('file://' + path.join(WEBTOOL, 'index.html'));
    await page.waitForSelector('#error:not([hidden])');
    assert.match(await text(page, '#error'), /opened from a file.*node serve\.mjs/);
    await page.close();
  });

  it('waits quietly for the game, trying again every few seconds, and connects by itself when it comes up', async () => {
    const port = await freePort();
    const page = await openPage([port]);
    await waitForText(page, '#link-status', /Waiting for the game/, WAIT_MS);
    assert.equal(await page.isVisible('#error'), false, 'no error while the game is not there');
    for (const b of ['#pick', '#put', '#restore']) assert.equal(await usable(page, b), false, b);
    await shot(page, 'waiting');
    await sleep(2500);
    const fake = await fakeWith([render(4, 8)], port);
    try {
      await waitState(page, '#link-status', 'connected', 6000);
      // Picked by itself, once connected.
      await waitState(page, '#render-status', 'shown');
      assert.equal(await text(page, '#render-id'), '#4');
      assert.deepEqual(fake.received.map((m) => m.text).slice(0, 2), ['{"op":"hello"}', '{"op":"target"}']);
      assert.equal(await page.isVisible('#error'), false);
      await shot(page, 'connected-by-itself');
    } finally {
      await page.close();
      await fake.stop();
    }
  });

  it('a double click on Connect leaves the page connected', async () => {
    await onPage([render(4, 8)], async (page) => {
      await connected(page);
      await page.click('#disconnect');
      await page.waitForSelector('#connect:not([hidden])');
      assert.equal(await text(page, '#link-status'), 'Not connected.');
      const box = await page.$eval('#connect', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
      // The second click of a slow double click, where Connect was.
      for (const gap of [0, 150]) {
        await page.mouse.click(box.x, box.y);
        await sleep(gap);
        await page.mouse.click(box.x, box.y);
        await sleep(800);
        assert.equal(await state(page, '#link-status'), 'connected', `clicks ${gap} ms apart`);
        await page.click('#disconnect');
        await page.waitForSelector('#connect:not([hidden])');
      }
    });
  });

  it('the module\'s errors are shown as it wrote them, and a pick that fails leaves nothing to put into', async () => {
    await onPage([render(7, 8)], async (page, fake) => {
      await readyToPut(page);
      for (const [mode, msg] of [['no-device', 'The game has not loaded any render yet. Open the roster first.'],
        ['no-render', 'No render on screen. Highlight a wrestler in the game first.']]) {
        fake.mode = mode;
        await page.click('#pick');
        await waitState(page, '#render-status', 'failed');
        assert.equal(await text(page, '#render-status'), msg, mode);
        assert.equal(await page.isVisible('#error'), false, `${mode}: the banner does not repeat the section`);
        assert.equal(await page.isVisible('#render-info'), false, `${mode}: the old render's details are gone`);
        assert.equal(await usable(page, '#put'), false, `${mode}: nothing to put into`);
        fake.mode = 'ready';
        await page.click('#pick');
        await waitState(page, '#render-status', 'shown');
      }
    });
  });
});

describe('following the game', () => {
  it('the page opens no socket where nothing listens, asks every port at once, and connects where the game appears', async () => {
    const ports = [await freePort(), await freePort(), await freePort()];
    const page = await browser.newPage();
    await page.addInitScript(COUNT_SOCKETS);
    await page.goto(`http://127.0.0.1:${webPort}/?ports=${ports.join(',')}`);
    await waitForText(page, '#link-status', /Waiting for the game/, WAIT_MS);
    // Several rounds of asking, each of every port.
    await page.waitForFunction((n) => window.portsAsked.length >= n, ports.length * 3, { timeout: WAIT_MS });
    assert.deepEqual(await page.evaluate(() => window.socketsMade), [], 'no socket was opened where nothing listens');
    const rounds = await page.evaluate(() => window.portsAsked);
    assert.deepEqual(rounds.slice(0, ports.length).sort(), [...ports].sort(), 'the first round asks every port');
    const fake = await fakeWith([render(4, 8)], ports[2]);
    try {
      await waitState(page, '#link-status', 'connected', WAIT_MS);
      assert.deepEqual(await page.evaluate(() => window.socketsMade), [`ws://127.0.0.1:${ports[2]}/`]);
    } finally {
      await page.close();
      await fake.stop();
    }
  });

  it('"on screen" only where the module says so; with none on screen nothing is chosen, and the gallery follows the game', async () => {
    const renders = [{ ...render(3, 8), onScreen: false }, { ...render(4, 8, 0x07E0), onScreen: false }];
    await onPage(renders, async (page, fake) => {
      await connected(page);
      await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 2, null, { timeout: WAIT_MS });
      assert.doesNotMatch(await text(page, '#gallery'), /on screen/);
      assert.equal(await page.$$eval('#gallery .thumb[aria-pressed="true"]', (b) => b.length), 0, 'nothing chosen by the page');
      assert.equal(await state(page, '#render-status'), 'listed');
      assert.match(await text(page, '#render-status'), /No render is on screen/);
      assert.equal(await usable(page, '#put'), false);
      // The game shows #4, then loads #5: the gallery follows by itself, #4 chosen and on screen.
      renders[1].onScreen = true;
      await page.waitForFunction(() => /on screen/.test(document.querySelector('#gallery .thumb[data-id="4"]')?.textContent || ''), null, { timeout: WAIT_MS });
      assert.equal(await text(page, '#render-id'), '#4');
      await page.click('#gallery .thumb[data-id="3"]');
      fake.renders = [...renders, render(5, 8, 0x001F)];
      await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 3, null, { timeout: WAIT_MS });
      assert.equal(await text(page, '#render-id'), '#3', 'the player\'s choice stays');
      await shot(page, 'followed');
    });
  });

  it('the gallery fills by itself when the game loads its first renders after the page connected', async () => {
    await onPage([render(9, 8), render(11, 8)], async (page, fake) => {
      await connected(page);
      await waitState(page, '#render-status', 'failed');
      assert.equal(await text(page, '#render-status'), 'The game has not loaded any render yet. Open the roster first.');
      fake.mode = 'ready';
      await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 2, null, { timeout: WAIT_MS });
      assert.equal(await text(page, '#render-id'), '#9');
    }, { setup: (fake) => { fake.mode = 'no-device'; } });
  });

  it('a put into a render the game released says why and drops it from the gallery', async () => {
    await onPage([render(7, 8), render(8, 8)], async (page, fake) => {
      await readyToPut(page);
      fake.released.add(7);
      await putAndWait(page);
      assert.equal(await state(page, '#put-status'), 'failed');
      assert.match(await text(page, '#put-status'), /^Not done: The module could not write the picture: render #7 was released by the game, not written\./);
      assert.deepEqual(await page.$$eval('#gallery .thumb', (bs) => bs.map((b) => b.dataset.id)), ['8']);
      assert.equal(await usable(page, '#put'), false, 'nothing chosen in its place');
    });
  });

  it('old messages go with their action: a failed put after the reconnect, a restore after Disconnect', async () => {
    const port = await freePort();
    let fake = await fakeWith([render(3, 64)], port);
    fake.dropOnPutHeader = true;
    const page = await openPage([port]);
    try {
      await readyToPut(page);
      await page.click('#put');
      await waitState(page, '#put-status', 'failed');
      await fake.stop();
      fake = await fakeWith([render(3, 64)], port);
      await waitState(page, '#link-status', 'connected');
      await waitState(page, '#render-status', 'shown');
      assert.doesNotMatch(await text(page, '#put-status'), /Not done/);
      await page.click('#restore');
      await waitState(page, '#restore-status', 'done');
      await page.click('#disconnect');
      assert.equal(await text(page, '#restore-status'), '');
      assert.equal(await page.isVisible('#error'), false);
    } finally {
      await page.close();
      await fake.stop();
    }
  });
});

describe('the renders', () => {
  it('the gallery lists every loaded render, the one on screen first, marks the changed ones, and a click chooses', async () => {
    const colours = [0xF800, 0x07E0, 0x001F, 0xFFE0, 0xF81F];
    await onPage(colours.map((c, i) => render(11 + i, 8, c)), async (page, fake) => {
      await picked(page);
      await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 5, null, { timeout: WAIT_MS });
      const thumbs = await page.$$eval('#gallery .thumb', (bs) => bs.map((b) => ({
        id: b.dataset.id, text: b.textContent, pressed: b.getAttribute('aria-pressed'),
        px: Array.from(b.querySelector('canvas').getContext('2d').getImageData(48, 48, 1, 1).data),
      })));
      assert.deepEqual(thumbs.map((t) => t.id), ['11', '12', '13', '14', '15']);
      assert.match(thumbs[0].text, /on screen/);
      assert.equal(thumbs[0].pressed, 'true');
      assert.deepEqual(thumbs.map((t) => /changed/.test(t.text)), [false, false, true, false, false]);
      assert.deepEqual(thumbs[1].px, [0, 255, 0, 255]);
      // target, then next until an id came round again.
      assert.deepEqual(fake.received.map((m) => m.text).filter((t, i) => i === 0 || t !== '{"op":"hello"}'),
        ['{"op":"hello"}', '{"op":"target"}', ...Array(5).fill('{"op":"next"}')]);
      await page.click('#gallery .thumb[data-id="14"]');
      assert.equal(await text(page, '#render-id'), '#14');
      assert.match(await text(page, '#render-status'), /Render #14 is picked/);
      const px = await page.$eval('#render-canvas', (c) => Array.from(c.getContext('2d').getImageData(1, 1, 1, 1).data));
      assert.deepEqual(px, [255, 255, 0, 255]);
      await shot(page, 'gallery');
    }, { setup: (fake) => { fake.changed.add(13); } });
  });

  it('a pick decodes the render over the checkerboard', async () => {
    await onPage([{ id: 7, w: 8, h: 8, mips: 4, dds: makeDds(8, 8, [solidBc3Block(0xF800, 255), solidBc3Block(0x07E0, 255), solidBc3Block(0xFFFF, 0), solidBc3Block(0x001F, 128)]) }], async (page) => {
      await picked(page);
      assert.equal(await text(page, '#render-size'), '8 × 8');
      assert.equal(await text(page, '#render-mips'), '4');
      assert.equal(await text(page, '#render-changed'), 'no');
      const pixel = (x, y) => page.$eval('#render-canvas', (c, [x, y]) => Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data), [x, y]);
      assert.deepEqual(await pixel(1, 1), [255, 0, 0, 255]);
      assert.deepEqual(await pixel(6, 1), [0, 255, 0, 255]);
      assert.equal((await pixel(1, 6))[3], 0);
      const [r, g, , a] = await pixel(6, 6);
      assert.deepEqual([r, g, a], [0, 0, 128]);
      assert.match(await page.$eval('#render-canvas', (c) => getComputedStyle(c).backgroundImage), /conic-gradient/);
    });
  });
});

describe('the picture', () => {
  it('pictures come from the chooser, a drop anywhere on the page, a dragged link, a paste and an SVG; other things are named plainly and keep the picture', async () => {
    await onPage([render(7, 8)], async (page, fake) => {
      const table = [
        ['a drop beside the box, on the heading', () => dropOn(page, 'h1', [{ colour: '#00ff00', w: 8, h: 4, name: 'dropped.png' }]), /"dropped\.png" \(8 × 4\)/],
        ['a paste', () => paste(page, [{ colour: '#ff00ff', w: 6, h: 6, name: 'image.png' }]), /"pasted picture\.png" \(6 × 6\)/],
        ['a link dragged from another page', () => dropOn(page, '#render-title', [{ colour: '#0000ff', w: 5, h: 5, asLink: true }]), /"dropped picture" \(5 × 5\)/],
        ['an SVG picture', () => setPicture(page, 'logo.svg', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><rect width="200" height="100" fill="#f0f"/></svg>'), 'image/svg+xml'), /"logo\.svg" \(2048 × 1024\)/],
        ['two files dropped', () => dropOn(page, 'main', [{ colour: '#00ff00', w: 8, h: 4, name: 'a.png' }, { colour: '#00ff00', w: 8, h: 4, name: 'b.png' }]), /2 files were dropped\. Use one picture at a time\./],
        ['a text file dropped', () => dropOn(page, 'main', [{ text: 'hello', name: 'notes.txt' }]), /"notes\.txt" is not a picture/],
        ['a piece of text dropped', () => dropOn(page, 'main', [{ text: 'just words' }]), /not a picture/],
        ['a paste of no picture', () => paste(page, [{ text: 'words only' }]), /clipboard holds no picture/],
      ];
      await picked(page);
      for (const [name, act, want] of table) {
        const good = !/files were|not a picture|no picture/.test(want.source);
        await act();
        await waitForText(page, '#picture-status', want, WAIT_MS).catch(() => {});
        assert.match(await text(page, '#picture-status'), want, name);
        // Something that is no picture is said, and the picture chosen before stays, ready to put.
        assert.equal(await state(page, '#picture-status'), good ? 'ready' : 'warn', name);
        if (!good) assert.match(await text(page, '#picture-status'), /Your picture "logo\.svg" stays chosen\./, name);
        assert.equal(await usable(page, '#put'), true, name);
        assert.equal(await page.isVisible('#error'), false, `${name}: the banner does not repeat the section`);
      }
      await putAndWait(page);
      assert.deepEqual(fake.puts.at(-1).bytes.subarray(0, 4), Buffer.from([255, 0, 255, 255]), 'the kept picture is the one put');
      await shot(page, 'picture-problem');
    });
  });

  it('a bad picture after a good one leaves nothing to put, also while it is read', async () => {
    await onPage([render(7, 8)], async (page, fake) => {
      const good = makePng(8, 8, () => [0, 255, 0, 255]);
      await picked(page);
      // A slow decode, so that the moment while the new picture is read can be looked at.
      await page.evaluate(() => {
        const real = window.createImageBitmap;
        window.createImageBitmap = (...a) => new Promise((r) => setTimeout(r, 400)).then(() => real(...a));
      });
      for (const [name, buffer, mimeType] of [
        ['text.png', Buffer.from('this is no picture'), 'image/png'],
        ['cut.png', good.subarray(0, 40), 'image/png'],
        ['cut.jpg', Buffer.from([0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 0x4A, 0x46, 0x49, 0x46, 0]), 'image/jpeg'],
      ]) {
        await pictureReady(page, 'good.png', good);
        assert.equal(await usable(page, '#put'), true, `${name}: the good picture can be put`);
        await choosePicture(page, name, buffer, mimeType);
        await sleep(100);
        assert.equal(await usable(page, '#put'), false, `${name}: nothing to put while it is read`);
        await waitState(page, '#picture-status', 'failed');
        assert.match(await text(page, '#picture-status'), new RegExp(`"${name.replace('.', '\\.')}" could not be read as a picture`));
        assert.equal(await usable(page, '#put'), false, `${name}: nothing to put after it failed`);
        const blank = await page.$eval('#picture-canvas', (c) => c.getContext('2d').getImageData(0, 0, c.width, c.height).data.every((v) => v === 0));
        assert.equal(blank, true, `${name}: the good picture is no longer shown as the one to send`);
        await page.click('#put', { force: true });
        await sleep(100);
        assert.equal(fake.puts.length, 0, `${name}: nothing was sent`);
      }
    });
  });

  it('the same file chosen again after it changed on disk is read again', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sabletint-page-'));
    const file = path.join(dir, 'portrait.png');
    try {
      await onPage([render(7, 8)], async (page) => {
        await picked(page);
        const centre = () => page.$eval('#picture-canvas', (c) => Array.from(c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data));
        for (const colour of [[255, 0, 0, 255], [0, 0, 255, 255]]) {
          fs.writeFileSync(file, makePng(8, 8, () => colour));
          const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#choose, .file-label')]);
          await chooser.setFiles(file);
          await page.waitForFunction((want) => {
            const c = document.querySelector('#picture-canvas');
            return c.width > 1 && Array.from(c.getContext('2d').getImageData(c.width >> 1, c.height >> 1, 1, 1).data).join() === want;
          }, colour.join(), { timeout: 4000 }).catch(() => {});
          assert.deepEqual(await centre(), colour);
        }
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('fill: the player drags and zooms the square, and what is sent is the part in the square', async () => {
    await onPage([render(7, 8)], async (page, fake) => {
      // Three upright stripes, red, green and blue, three times as wide as high.
      const stripes = makePng(24, 8, (x) => (x < 8 ? [255, 0, 0, 255] : x < 16 ? [0, 255, 0, 255] : [0, 0, 255, 255]));
      await picked(page);
      await page.selectOption('#fit-mode', 'fill');
      await pictureReady(page, 'stripes.png', stripes);
      await page.waitForSelector('#crop-canvas', { state: 'visible' });
      const sentCentre = async () => {
        const before = fake.puts.length;
        await putAndWait(page);
        assert.equal(fake.puts.length, before + 1);
        const b = fake.puts.at(-1).bytes;
        return Array.from(b.subarray((4 * 8 + 4) * 4, (4 * 8 + 4) * 4 + 4));
      };
      assert.deepEqual(await sentCentre(), [0, 255, 0, 255], 'the middle at first');
      // Drag the square to the left edge of the picture.
      await dragCrop(page, (box) => box.x + 2, 5);
      assert.deepEqual(await sentCentre(), [255, 0, 0, 255], 'dragged to the left');
      await shot(page, 'crop-dragged');
      // Zoomed in, the square is smaller and the sent picture is all red.
      await page.$eval('#zoom', (z) => { z.value = '3'; z.dispatchEvent(new Event('input', { bubbles: true })); });
      const bytes = (await sentCentre(), fake.puts.at(-1).bytes);
      for (let i = 0; i < bytes.length; i += 4) assert.deepEqual(Array.from(bytes.subarray(i, i + 4)), [255, 0, 0, 255], `pixel ${i / 4}`);
    }, { query: '&fresh=1' });
  });

  it('a picture much smaller than the render is warned of', async () => {
    await onPage([render(9, 1024)], async (page) => {
      await readyToPut(page, 'tiny.png', makePng(64, 64, () => [9, 9, 9, 255]));
      assert.equal(await page.isVisible('#picture-warning'), true);
      assert.match(await text(page, '#picture-warning'), /much smaller than the render.*enlarged 16\.0 times to 1024 × 1024/);
      await choosePicture(page, 'big.png', makePng(1024, 1024, () => [9, 9, 9, 255]));
      await waitForText(page, '#picture-status', /big\.png/);
      assert.equal(await page.isVisible('#picture-warning'), false);
    });
  });

  it('a long strip: the crop view shows the part around the square, large enough to grab, and the warning names the small part', async () => {
    await onPage([render(9, 1024)], async (page) => {
      await picked(page);
      await page.selectOption('#fit-mode', 'fill');
      await pictureReady(page, 'strip.png', makePng(20000, 300, () => [9, 9, 120, 255]));
      // The square is drawn white, with white handles, over the darkened strip.
      const square = await page.$eval('#crop-canvas', (c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let left = c.width, right = -1;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i] === 255 && d[i + 1] === 255 && d[i + 2] === 255) {
            const x = (i / 4) % c.width;
            left = Math.min(left, x);
            right = Math.max(right, x);
          }
        }
        return { width: right - left + 1, view: c.width };
      });
      assert.ok(square.width >= square.view / 4, `the square is ${square.width} px wide in a view of ${square.view}`);
      assert.match(await text(page, '#picture-warning'), /^The part of your picture that is used \(300 × 300 pixels\) is much smaller than the render: it is enlarged 3\.4 times to 1024 × 1024/);
    });
  });

  it('before a render is chosen, nothing is promised of a size, and no empty picture is shown', async () => {
    const page = await openPage([await freePort()]);
    try {
      await waitForText(page, '#link-status', /Waiting for the game/, WAIT_MS);
      assert.equal(await page.isVisible('#picture-canvas'), false, 'no empty picture before one is chosen');
      await pictureReady(page, 'halves.png', PNG_HALVES);
      assert.equal(await text(page, '#picture-status'), '"halves.png" (16 × 8) is ready. It is fitted to the render you choose.');
      assert.equal(await page.isVisible('#picture-canvas'), true);
    } finally {
      await page.close();
    }
  });
});

describe('the put', () => {
  it('a put sends header and pixels for the chosen render, shows the result and marks it changed', async () => {
    await onPage([render(7, 8), render(8, 8, 0x07E0)], async (page, fake) => {
      await picked(page);
      await page.click('#gallery .thumb[data-id="8"]');
      await page.selectOption('#fit-mode', 'fill');
      await pictureReady(page);
      assert.match(await text(page, '#picture-status'), /"halves\.png" \(16 × 8\) will be sent as 8 × 8 for render #8/);
      await page.check('#keep');
      const before = fake.received.length;
      await putAndWait(page);
      assert.equal(await state(page, '#put-status'), 'done', await text(page, '#put-status'));
      // The page's own hellos (following the game, keeping the link) may fall in between.
      const sent = fake.received.slice(before).filter((m) => m.kind !== 'text' || JSON.parse(m.text).op !== 'hello');
      assert.deepEqual(sent.map((m) => m.kind), ['text', 'binary']);
      assert.deepEqual(JSON.parse(sent[0].text), { op: 'put', id: 8, w: 8, h: 8, keep: 1 });
      const at = (x, y) => Array.from(sent[1].bytes.subarray((y * 8 + x) * 4, (y * 8 + x) * 4 + 4));
      assert.deepEqual(at(0, 0), [255, 0, 0, 255]);
      assert.deepEqual(at(7, 0), [0, 0, 255, 255]);
      assert.match(await text(page, '#put-status'), /^Done in \d+ ms: the picture is in render #8\. It is kept for next time\. 3 renders are kept in all\./);
      assert.equal(await text(page, '#render-changed'), 'yes');
      assert.match(await text(page, '#gallery .thumb[data-id="8"]'), /changed.*kept/);
      assert.doesNotMatch(await text(page, '#gallery .thumb[data-id="7"]'), /changed|kept/);
      // What is shown as in the game now is what was sent.
      const shown = await page.$eval('#render-canvas', (c) => [Array.from(c.getContext('2d').getImageData(0, 0, 1, 1).data), Array.from(c.getContext('2d').getImageData(7, 0, 1, 1).data)]);
      assert.deepEqual(shown, [[255, 0, 0, 255], [0, 0, 255, 255]]);
      assert.equal(await text(page, '#info-kept'), '3');
      await shot(page, 'put-done');
      // The game loads another render: the gallery follows, and the put's outcome stays, still true.
      fake.renders = [...fake.renders, render(9, 8, 0x001F)];
      await page.waitForFunction(() => document.querySelectorAll('#gallery .thumb').length === 3, null, { timeout: WAIT_MS });
      assert.equal(await state(page, '#put-status'), 'done');
      assert.match(await text(page, '#put-status'), /the picture is in render #8\./);
      // Best quality asks the module for its finer encoder in the put; off, the header is as before.
      await page.check('#best-quality');
      await putAndWait(page);
      assert.deepEqual(fake.puts.at(-1).header, { op: 'put', id: 8, w: 8, h: 8, keep: 1, quality: 'best' });
      await page.uncheck('#best-quality');
      await putAndWait(page);
      assert.deepEqual(fake.puts.at(-1).header, { op: 'put', id: 8, w: 8, h: 8, keep: 1 });
    });
  });

  it('progress: bytes and percent while sending, then done with the whole time the player waited', async () => {
    await onPage([render(3, 2048)], async (page, fake) => {
      await readyToPut(page);
      await recordTexts(page, '#put-status');
      await page.click('#put');
      await waitState(page, '#put-status', 'done');
      const texts = await recorded(page, '#put-status');
      assert.ok(texts.some((s) => /^Sending the picture… [\d.]+ of 16\.0 MB \(\d+%\) sent\.$/.test(s)), texts.join(' | '));
      assert.ok(texts.some((s) => /module is fitting and encoding/.test(s)), texts.join(' | '));
      const done = await text(page, '#put-status');
      const m = /^Done in ([\d.]+) s: the picture is in render #3\./.exec(done);
      assert.ok(m && Number(m[1]) >= 1.7, done);
      // Each part named for what it is, and nothing said of keeping when Keep was not asked for.
      assert.match(done, /reading your picture [\d.]+ m?s; now fitting it [\d.]+ m?s, sending [\d.]+ m?s, the module's work 12 ms\.\)$/);
      assert.doesNotMatch(done, /kept/);
      assert.equal(await page.isVisible('#put-progress'), false);
    }, { setup: (fake) => { fake.stallPutMs = 1500; fake.putReplyDelayMs = 300; } });
  });

  it('a game that stops reading: "not answering", then Cancel stops the put without claiming nothing was written, and the page connects again', async () => {
    await onPage([render(3, 2048)], async (page, fake) => {
      await readyToPut(page);
      await page.click('#put');
      await waitForText(page, '#put-status', /The game is not answering: [\d.]+ of 16\.0 MB \(\d+%\) sent/, WAIT_MS);
      assert.equal(await usable(page, '#cancel'), true);
      await shot(page, 'not-answering');
      const connections = fake.connections;
      await page.click('#cancel');
      await waitForText(page, '#put-status', /^Cancelled: the game writes nothing of it, unless it was writing it already/, WAIT_MS);
      await page.waitForFunction(() => document.querySelector('#link-status').dataset.state === 'connected', null, { timeout: WAIT_MS });
      assert.equal(fake.connections, connections + 1, 'connected again');
      assert.equal(fake.puts.length, 0, 'the module got no whole picture');
      assert.equal(await page.isVisible('#cancel'), false);
    }, { setup: (fake) => { fake.stallPutMs = 600000; } });
  });

  it('a game restart between pick and put never puts into a render of the old game', async () => {
    const port = await freePort();
    let fake = await fakeWith([render(7, 8), render(8, 8)], port);
    const page = await openPage([port]);
    try {
      await readyToPut(page);
      await fake.stop();
      // The new game: ids start at 1 again, and 7 names nothing it served.
      fake = await fakeWith([render(1, 8, 0x07E0), render(7, 8, 0x001F)], port);
      await page.click('#put', { force: true }).catch(() => {});
      await connected(page);
      await sleep(500);
      if (await usable(page, '#put')) await putAndWait(page);
      assert.equal(fake.putsIntoServedRenders, true, `puts: ${fake.puts.map((p) => p.header.id)}`);
      assert.doesNotMatch(await text(page, '#put-status'), /render #[78]\b/);
      assert.equal(await text(page, '#render-id'), '#1');
      await shot(page, 'after-restart');
    } finally {
      await page.close();
      await fake.stop();
    }
  });

  it('the game gone in the middle of a put: the put fails in its own section and the page waits for the game', async () => {
    await onPage([render(3, 2048)], async (page, fake) => {
      await readyToPut(page);
      await page.click('#put');
      await waitState(page, '#put-status', 'failed');
      assert.match(await text(page, '#put-status'), /^Not done: .*closed/);
      assert.match(await text(page, '#link-status'), /connection to the game was lost|Waiting for the game/);
      assert.equal(await page.isVisible('#render-info'), false, 'the render of the lost connection is gone');
      await fake.stop();
      await waitForText(page, '#link-status', /Waiting for the game/, WAIT_MS);
      assert.equal(await usable(page, '#put'), false);
      assert.match(await text(page, '#put-status'), /^Not done: /);
      await shot(page, 'gone-mid-put');
    }, { setup: (fake) => { fake.dropOnPutHeader = true; fake.maxConnections = 1; } });
  });

  it('a refused put is said plainly; restore asks first, then shows the game\'s own renders again', async () => {
    await onPage([render(7, 8), render(8, 8)], async (page, fake) => {
      await readyToPut(page);
      fake.putRefusal = 'That render is no longer loaded. Pick the wrestler again.';
      await putAndWait(page);
      assert.equal(await text(page, '#put-status'), 'Not done: That render is no longer loaded. Pick the wrestler again.');
      assert.equal(await page.isVisible('#error'), false, 'the banner does not repeat the section');
      fake.putRefusal = null;
      await putAndWait(page);
      assert.match(await text(page, '#gallery .thumb[data-id="7"]'), /changed/);
      let answer = false;
      page.removeAllListeners('dialog');
      page.on('dialog', (d) => (answer ? d.accept() : d.dismiss()));
      const asked = () => fake.received.filter((m) => m.text !== '{"op":"hello"}').length;
      const before = asked();
      await page.click('#restore');
      await page.waitForFunction(() => document.querySelector('#restore-status').textContent === 'Nothing was restored.');
      assert.equal(asked(), before);
      answer = true;
      await page.click('#restore');
      await waitState(page, '#restore-status', 'done');
      assert.equal(await text(page, '#restore-status'), 'Restored 1 render and forgot 2 kept pictures.');
      // The put's outcome is not left above the restore's, and the gallery was asked for again.
      assert.notEqual(await state(page, '#put-status'), 'done');
      await page.waitForFunction(() => !/changed/.test(document.querySelector('#gallery').textContent), null, { timeout: WAIT_MS });
      assert.equal(await text(page, '#render-changed'), 'no');
      assert.equal(fake.received.filter((m) => m.text === '{"op":"target"}').length, 2);
    });
  });
  it('a keep the module refuses says why; restore asks for every kept picture and says which stay', async () => {
    await onPage([render(7, 8)], async (page, fake) => {
      await readyToPut(page);
      await page.check('#keep');
      fake.keepError = '1024 renders are kept already. Restore everything to forget them, then send this picture again.';
      await putAndWait(page);
      assert.match(await text(page, '#put-status'),
        /^Done in \d+ ms: the picture is in render #7\. 1024 renders are kept already\. Restore everything to forget them, then send this picture again\. 2 renders are kept in all\./);
      fake.kept = 1024;
      fake.notForgotten = 1;
      page.removeAllListeners('dialog');
      page.on('dialog', (d) => d.accept());
      await page.click('#restore');
      await waitState(page, '#restore-status', 'done');
      // Also the kept pictures of earlier runs that the module's list does not hold.
      const asked = fake.received.filter((m) => m.kind === 'text' && JSON.parse(m.text).op === 'restore');
      assert.deepEqual(asked.map((m) => JSON.parse(m.text)), [{ op: 'restore', all: 1 }]);
      assert.equal(await text(page, '#restore-status'),
        'Restored 1 render and forgot 1023 kept pictures. 1 kept picture could not be forgotten (another program may have the file open): ' +
        'restore again to try once more.');
      assert.equal(await text(page, '#info-kept'), '1');
    });
  });
});

describe('keyboard and layout', () => {
  it('the focus stays on the control that was pressed', async () => {
    await onPage([render(7, 8)], async (page) => {
      await readyToPut(page);
      for (const [id, status] of [['pick', '#render-status'], ['put', '#put-status'], ['restore', '#restore-status']]) {
        await page.focus(`#${id}`);
        await page.keyboard.press('Enter');
        await sleep(50);
        await page.waitForFunction((sel) => !['busy', 'none'].includes(document.querySelector(sel).dataset.state), status, { timeout: WAIT_MS });
        await sleep(100);
        assert.equal(await page.evaluate(() => document.activeElement.id), id, `after ${id}`);
      }
    });
  });

  it('every stop of the Tab key shows a focus ring of 3:1 or more, and control borders are 3:1', async () => {
    await onPage([render(7, 8)], async (page) => {
      await readyToPut(page);
      await page.click('h1');
      const stops = [];
      for (let i = 0; i < 20; i++) {
        await page.keyboard.press('Tab');
        const s = await page.evaluate(() => {
          const e = document.activeElement;
          if (!e || e === document.body) return null;
          const cs = getComputedStyle(e);
          let bg = 'rgb(255, 255, 255)';
          for (let p = e.parentElement; p; p = p.parentElement) {
            const c = getComputedStyle(p).backgroundColor;
            if (c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') { bg = c; break; }
          }
          const r = e.getBoundingClientRect();
          return { name: e.id || e.className || e.tagName, style: cs.outlineStyle, width: parseFloat(cs.outlineWidth), colour: cs.outlineColor, bg, opacity: Number(cs.opacity), w: r.width, h: r.height };
        });
        if (!s) break;
        stops.push(s);
      }
      assert.ok(stops.length >= 6, JSON.stringify(stops));
      for (const s of stops) {
        assert.ok(s.opacity === 1 && s.w > 4 && s.h > 4, `${s.name} is visible where the focus is`);
        assert.notEqual(s.style, 'none', `${s.name} shows its focus`);
        assert.ok(s.width >= 2, `${s.name}: ring of ${s.width}px`);
        assert.ok(contrast(s.colour, s.bg) >= 3, `${s.name}: ring ${s.colour} on ${s.bg} is ${contrast(s.colour, s.bg).toFixed(2)}:1`);
      }
      for (const sel of ['#pick', '#choose, .file-label', '#fit-mode', '#disconnect']) {
        const [border, bg] = await page.$eval(sel, (e) => [getComputedStyle(e).borderTopColor, getComputedStyle(e.closest('section')).backgroundColor]);
        assert.ok(contrast(border, bg) >= 3, `${sel}: border ${border} on ${bg} is ${contrast(border, bg).toFixed(2)}:1`);
      }
    });
  });

  for (const [name, viewport] of [['400 px wide', { width: 400, height: 800 }], ['200% zoom of a 1280 px window', { width: 640, height: 450 }]]) {
    it(`${name}: no sideways scrolling, Keep beside its text, a failure said in its section only`, async () => {
      await onPage([render(7, 8), render(8, 8)], async (page) => {
        await picked(page);
        await choosePicture(page, 'no.png', Buffer.from('not a picture'));
        await waitState(page, '#picture-status', 'failed');
        const wide = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(wide[0] <= wide[1], `the page is ${wide[0]} px wide in ${wide[1]}`);
        const [box, words] = await page.evaluate(() => {
          const k = document.querySelector('#keep').getBoundingClientRect();
          const label = document.querySelector('label[for=keep], label.check span, #keep + label');
          const range = document.createRange();
          range.setStart(label.firstChild, 0);
          range.setEnd(label.firstChild, 1);
          const r = range.getBoundingClientRect();
          return [{ x: k.x, y: k.y, bottom: k.bottom }, { x: r.x, y: r.y, bottom: r.bottom }];
        });
        assert.ok(words.x > box.x && words.y < box.bottom && words.bottom > box.y, `Keep's text starts beside its box: ${JSON.stringify([box, words])}`);
        const failureHeight = await page.$eval('#picture-status', (e) => e.getBoundingClientRect().height);
        assert.ok(failureHeight <= viewport.height * 0.25, `the failure is ${failureHeight} px high`);
        assert.equal(await page.isVisible('#error'), false, 'the banner does not repeat the section');
        await shot(page, `small-${viewport.width}`);
      }, { viewport });
    });
  }

  it('1280 × 800: the gallery, the picture with its square and zoom, and Put fit one screen, in the light and the dark look', async () => {
    const shots = outputDir('shots');
    const portrait = makePng(1200, 1600, (x, y) => [(x * 255 / 1200) | 0, (y * 255 / 1600) | 0, 160, 255]);
    for (const colorScheme of ['light', 'dark']) {
      for (const viewport of [{ width: 1280, height: 800 }, { width: 400, height: 800 }]) {
        // The one on screen as large as a portrait gets, for the longest size in its facts.
        const renders = [1, 2, 3, 4, 5, 6, 7, 8].map((i) => render(i, i === 1 ? 2048 : 64, [0xF800, 0x07E0, 0x001F, 0xFFE0][i % 4]));
        const fake = await fakeWith(renders);
        fake.changed.add(2);
        const page = await browser.newPage({ viewport, colorScheme });
        try {
          await page.goto(`http://127.0.0.1:${webPort}/?ports=${fake.port}`);
          await picked(page);
          await page.selectOption('#fit-mode', 'fill');
          await pictureReady(page, 'portrait.png', portrait);
          const look = await page.evaluate(() => {
            const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return { top: r.top, bottom: r.bottom, h: r.height }; };
            const cs = (sel, p) => getComputedStyle(document.querySelector(sel))[p];
            return {
              height: document.documentElement.scrollHeight,
              wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
              parts: Object.fromEntries(['#gallery', '#crop-canvas', '#zoom', '#zoom-value', '#zoom-reset', '#put'].map((s) => [s, box(s)])),
              paper: cs('html', 'backgroundColor'), ink: cs('#put-section', 'color'), card: cs('#put-section', 'backgroundColor'),
              muted: cs('#render-section .hint', 'color'),
              // How far any of the render's facts reaches past the inside of its section.
              spill: Math.max(...Array.from(document.querySelectorAll('#render-info > *'), (e) => e.getBoundingClientRect().right)) -
                (document.querySelector('#render-section').getBoundingClientRect().right - parseFloat(cs('#render-section', 'paddingRight'))),
            };
          });
          const name = `${viewport.width}x${viewport.height}-${colorScheme}`;
          await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: viewport.width < 1000 });
          if (viewport.width === 1280) {
            assert.ok(look.height <= viewport.height, `${name}: the page is ${look.height} px high`);
            for (const [sel, r] of Object.entries(look.parts)) assert.ok(r.h > 0 && r.bottom <= viewport.height, `${name}: ${sel} ends at ${r.bottom}`);
            assert.ok(look.parts['#crop-canvas'].h >= 300, `${name}: the square's view is ${look.parts['#crop-canvas'].h} px`);
          }
          assert.ok(look.wide <= 0, `${name}: the page is ${look.wide} px wider than the window`);
          assert.ok(look.spill <= 0, `${name}: the render's facts reach ${look.spill} px past their section`);
          assert.equal(contrast(look.paper, 'rgb(0, 0, 0)') < 3, colorScheme === 'dark', `${name}: paper ${look.paper}`);
          assert.ok(contrast(look.ink, look.card) >= 7, `${name}: text ${look.ink} on ${look.card}`);
          assert.ok(contrast(look.muted, look.card) >= 4.5, `${name}: hints ${look.muted} on ${look.card}`);
        } finally {
          await page.close();
          await fake.stop();
        }
      }
    }
  });

  it('the fit mode, the Keep choice and best quality are remembered', async () => {
    await onPage([render(7, 8)], async (page) => {
      for (const [mode, keep, best] of [['fit', true, true], ['stretch', false, false]]) {
        await page.selectOption('#fit-mode', mode);
        await page.setChecked('#keep', keep);
        await page.setChecked('#best-quality', best);
        await page.reload();
        await page.waitForSelector('body[data-ready="true"]');
        assert.equal(await page.$eval('#fit-mode', (s) => s.value), mode);
        assert.equal(await page.$eval('#keep', (k) => k.checked), keep);
        assert.equal(await page.$eval('#best-quality', (k) => k.checked), best);
      }
    });
  });
});

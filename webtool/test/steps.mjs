// Steps the page tests take the same way against the fake module and against the real one.
import net from 'node:net';
import { it } from 'node:test';

// A port with nothing listening: bound once, then let go.
export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// Waits until the text of `sel` matches `re`. The test runs in the page, so the expression goes
// there as its source.
export function waitForText(page, sel, re, timeout) {
  return page.waitForFunction(([s, source]) => new RegExp(source).test(document.querySelector(s).textContent),
    [sel, re.source], { timeout });
}

// A picture as the chooser would give it.
export function setPicture(page, name, buffer, mimeType = 'image/png') {
  return page.setInputFiles('#picture-file', { name, mimeType, buffer });
}

// Drags the crop square from its middle to x = to(box) at the same height.
export async function dragCrop(page, to, steps) {
  const box = await page.$eval('#crop-canvas', (c) => { const r = c.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  await page.mouse.move(box.x + box.w / 2, box.y + box.h / 2);
  await page.mouse.down();
  await page.mouse.move(to(box), box.y + box.h / 2, { steps });
  await page.mouse.up();
}

// A test case of a run whose cases build on one another: a failing one calls onFailure (which
// keeps the module logs for the report) before its error goes on.
export function stepOf(onFailure) {
  return (name, body) => it(name, async () => {
    try {
      await body();
    } catch (e) {
      onFailure();
      throw e;
    }
  });
}

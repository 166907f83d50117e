// The page: wires the controls to the link and keeps every status line honest about what is
// happening. Buttons that need a connection, a render or a picture stay disabled without them.

import { Link, DEFAULT_PORTS, failureText } from './link.js';
import { parseDds } from './dds.js';
import { decodeBc3 } from './bc3.js';
import { FIT_MODES, decodePictureFile, drawFitted, paintRgba, sendSize } from './picture.js';

const $ = (id) => document.getElementById(id);

const state = {
  link: new Link(),
  hello: null,
  render: null,   // {id, w, h, mips, changed}
  picture: null,  // {bitmap, name}
  pixels: null,   // {width, height, data} as they will be sent
  busy: false,
};

function setStatus(id, stateName, text) {
  const el = $(id);
  el.dataset.state = stateName;
  el.textContent = text;
}

function showError(text) {
  const el = $('error');
  el.textContent = text || '';
  el.hidden = !text;
}

// ?ports=47822 or ?ports=47820,47821 narrows the ports tried, for a module on an unusual port.
function portsToTry() {
  const param = new URLSearchParams(location.search).get('ports');
  if (!param) return DEFAULT_PORTS;
  const ports = param.split(',').map((p) => Number(p.trim())).filter((p) => Number.isInteger(p) && p > 0 && p < 65536);
  return ports.length ? ports.slice(0, 16) : DEFAULT_PORTS;
}

function refreshControls() {
  const on = state.link.connected;
  const idle = on && !state.busy;
  $('connect').hidden = on;
  $('disconnect').hidden = !on;
  $('connect').disabled = state.busy;
  $('pick').disabled = !idle;
  $('next').disabled = !idle || !state.render;
  $('restore').disabled = !idle;
  $('put').disabled = !idle || !state.render || !state.pixels;
  $('module-info').hidden = !on || !state.hello;
  $('render-info').hidden = !state.render;
  // A put's own outcome stays in view; only the hint follows what is missing.
  if (!state.busy && $('put-status').dataset.state === 'hint') {
    $('put-status').textContent = !state.render ? 'Pick a render and choose a picture first.'
      : !state.pixels ? 'Choose a picture first.' : `Ready to put your picture into render #${state.render.id}.`;
  }
}

// Runs one action with the controls locked; an error is shown plainly and ends nothing else.
async function run(action) {
  if (state.busy) return;
  state.busy = true;
  showError('');
  refreshControls();
  try {
    await action();
  } catch (e) {
    showError(e.message || String(e));
  } finally {
    state.busy = false;
    refreshControls();
  }
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

async function connect() {
  setStatus('link-status', 'busy', 'Connecting…');
  let port;
  try {
    port = await state.link.connect(portsToTry(), (p) => setStatus('link-status', 'busy', `Connecting… trying port ${p}.`));
  } catch (e) {
    setStatus('link-status', 'failed', 'Not connected.');
    throw e;
  }
  setStatus('link-status', 'busy', `Port ${port} answered. Greeting the module…`);
  const { reply } = await state.link.request('hello');
  const failure = failureText(reply);
  if (failure || reply.op !== 'hello') {
    state.link.close();
    setStatus('link-status', 'failed', 'Not connected.');
    throw new Error(failure || `Port ${port} answered, but not as Sabletint does.`);
  }
  state.hello = reply;
  $('info-version').textContent = reply.plugin ?? '?';
  $('info-game').textContent = reply.game ?? '?';
  $('info-port').textContent = String(reply.port ?? port);
  $('info-kept').textContent = String(reply.kept ?? 0);
  setStatus('link-status', 'connected', `Connected to Sabletint ${reply.plugin} on port ${port}.`);
}

function showRender(reply, image) {
  state.render = { id: reply.id, w: reply.w, h: reply.h, mips: reply.mips, changed: reply.changed === true };
  $('render-id').textContent = `#${reply.id}`;
  $('render-size').textContent = `${reply.w} × ${reply.h}`;
  $('render-mips').textContent = String(reply.mips);
  $('render-changed').textContent = state.render.changed ? 'yes' : 'no';
  if (!image) throw new Error('The module described the render but sent no image of it.');
  const dds = parseDds(image);
  const rgba = decodeBc3(dds.data, dds.width, dds.height);
  paintRgba($('render-canvas'), rgba, dds.width, dds.height);
  $('render-canvas').dataset.render = String(reply.id);
}

async function pick(op) {
  setStatus('render-status', 'busy', op === 'target' ? 'Asking the game which render is on screen…' : 'Asking for the next candidate…');
  const { reply, image } = await state.link.request(op);
  const failure = failureText(reply);
  if (failure) {
    setStatus('render-status', 'failed', failure);
    throw new Error(failure);
  }
  if (reply.op !== 'target') throw new Error(`The module answered "${reply.op}" where a render was expected.`);
  showRender(reply, image);
  setStatus('render-status', 'shown', `Render #${reply.id} is picked: ${reply.w} × ${reply.h}.` +
    (state.render.changed ? ' You have changed it already.' : ''));
  preparePixels();
}

function preparePixels() {
  if (!state.picture) return;
  // Before a render is picked the preview uses a square of its own; picking draws it again.
  const target = state.render ? sendSize(state.render.w, state.render.h) : { width: 512, height: 512 };
  const mode = $('fit-mode').value;
  const data = drawFitted($('picture-canvas'), state.picture.bitmap, target.width, target.height, mode);
  state.pixels = { width: target.width, height: target.height, data };
  setStatus('picture-status', 'ready', `"${state.picture.name}" (${state.picture.bitmap.width} × ${state.picture.bitmap.height}) will be sent as ${target.width} × ${target.height}` +
    (state.render ? ` for render #${state.render.id}.` : '. Pick a render to fit it to.'));
}

async function choosePicture(file) {
  if (!file) return;
  showError('');
  setStatus('picture-status', 'busy', `Reading "${file.name}"…`);
  try {
    const bitmap = await decodePictureFile(file);
    state.picture = { bitmap, name: file.name };
    preparePixels();
  } catch (e) {
    setStatus('picture-status', 'failed', e.message);
    showError(e.message);
  }
  refreshControls();
}

async function put() {
  const { render, pixels } = state;
  const keep = $('keep').checked;
  const mb = (pixels.data.byteLength / 1048576).toFixed(1);
  setStatus('put-status', 'busy', `Sending the picture (${mb} MB) into render #${render.id}…`);
  const pending = state.link.put({ id: render.id, width: pixels.width, height: pixels.height, keep, pixels: pixels.data });
  const progress = setInterval(() => {
    const left = state.link.bufferedAmount;
    setStatus('put-status', 'busy', left > 0
      ? `Sending the picture… ${(100 * (1 - left / pixels.data.byteLength)).toFixed(0)}% sent.`
      : 'The module is writing the picture into the render…');
  }, 250);
  let reply;
  try {
    ({ reply } = await pending);
  } finally {
    clearInterval(progress);
  }
  const failure = failureText(reply);
  if (failure) {
    setStatus('put-status', 'failed', `Not done: ${failure}`);
    throw new Error(failure);
  }
  render.changed = true;
  $('render-changed').textContent = 'yes';
  $('info-kept').textContent = String(reply.keptTotal ?? '');
  setStatus('put-status', 'done', `Done: the picture is in render #${reply.id} (${reply.ms} ms). ` +
    (reply.kept ? 'It is kept for next time. ' : keep ? 'It could not be kept for next time. ' : '') +
    `${plural(reply.keptTotal ?? 0, 'render is', 'renders are')} kept in all.`);
}

async function restore() {
  if (!confirm('Restore everything? Every render you changed gets the game\'s own picture back, and every kept picture is forgotten.')) {
    setStatus('restore-status', 'none', 'Nothing was restored.');
    return;
  }
  setStatus('restore-status', 'busy', 'Restoring…');
  const { reply } = await state.link.request('restore');
  const failure = failureText(reply);
  if (failure) {
    setStatus('restore-status', 'failed', failure);
    throw new Error(failure);
  }
  if (state.render) {
    state.render.changed = false;
    $('render-changed').textContent = 'no';
  }
  $('info-kept').textContent = '0';
  setStatus('restore-status', 'done', `Restored ${plural(reply.count, 'render', 'renders')} and forgot ${plural(reply.forgot, 'kept picture', 'kept pictures')}.`);
}

function init() {
  for (const [value, text] of Object.entries(FIT_MODES)) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    $('fit-mode').append(o);
  }
  $('connect').addEventListener('click', () => run(connect));
  $('disconnect').addEventListener('click', () => {
    state.link.close();
    state.hello = null;
    setStatus('link-status', 'idle', 'Not connected.');
    refreshControls();
  });
  $('pick').addEventListener('click', () => run(() => pick('target')));
  $('next').addEventListener('click', () => run(() => pick('next')));
  $('put').addEventListener('click', () => run(put));
  $('restore').addEventListener('click', () => run(restore));
  $('fit-mode').addEventListener('change', () => { preparePixels(); refreshControls(); });
  $('picture-file').addEventListener('change', (e) => choosePicture(e.target.files[0]));

  const zone = $('drop-zone');
  for (const type of ['dragenter', 'dragover']) {
    zone.addEventListener(type, (e) => { e.preventDefault(); zone.classList.add('over'); });
  }
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    choosePicture(e.dataTransfer.files[0]);
  });
  // A picture dropped beside the zone would otherwise make the browser leave the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  state.link.addEventListener('closed', () => {
    state.hello = null;
    setStatus('link-status', 'failed', 'The connection to the module was closed. Connect again when the game is running.');
    refreshControls();
  });
  refreshControls();
  document.body.dataset.ready = 'true';
}

init();

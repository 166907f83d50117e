// The page. Everything the player sees is drawn by view() from the one `state` object; handlers
// only change the state and call view(). Whatever a connection, a pick or a picture makes
// invalid is reset where it happens, so nothing on the page can outlive what it describes.

import { Link, DEFAULT_PORTS, failureText } from './link.js';
import { parseDds } from './dds.js';
import { decodeBc3 } from './bc3.js';
import { mountKeptPanel } from './kept-panel.js';
import { FIT_MODES, MAX_ZOOM, decodePictureFile, drawFitted, enlargement, fitRect, fittedPixels, paintRgba, pictureRefusal, sendSize } from './picture.js';

const $ = (id) => document.getElementById(id);

// The module keeps at most 64 candidates in its pick order.
const MAX_GALLERY = 64;
// Asking the ports costs the game nothing (no socket is opened where nothing answers), so the
// page asks often and connects soon after the game starts listening.
const RETRY_MS = 1000;
// While connected the page asks the module this often whether the renders it knows changed.
const FOLLOW_MS = 1500;
// Without a byte drained for this long while sending, or without a reply this long after the
// last byte, the player is told that the game is not answering.
const STALL_SENDING_MS = 4000;
const STALL_REPLY_MS = 20000;
// A picture without a size of its own (an SVG without width and height) is drawn this large.
const VECTOR_SIDE = 2048;
// The picture as it will be sent is previewed at most this large; the put draws it at full size.
const PREVIEW_SIDE = 512;
// The module's own ports, where it serves this page too.
const LINK_PORTS = new Set(DEFAULT_PORTS);
// Enlarged more than this many times, a picture looks blurred in the render.
const BLUR_ENLARGEMENT = 2;
const THUMB_SIDE = 96;
const STORE = { fit: 'sabletint.fit', keep: 'sabletint.keep', quality: 'sabletint.quality' };

const state = {
  link: new Link(),
  // 'connecting', 'waiting' (no game yet, trying again), 'connected', 'off' (the player's choice)
  conn: 'off',
  connection: 0,      // counts the connections made; picks belong to one of them
  hello: null,
  port: null,
  gallery: [],        // [{id, w, h, mips, changed, onScreen, kept, dds, sent}] of this connection
  chosen: null,       // id of a gallery entry of this connection
  chosenBy: null,     // 'player' once the player clicked a render; null while the page follows the screen
  scene: undefined,   // the module's scene number when the gallery was last filled
  following: null,    // the promise of a refresh the page started by itself
  followTimer: 0,
  picture: null,      // {bitmap, name} of a picture that decoded completely
  pictureLoad: 0,     // counts the pictures asked for; a late decode of an older one is dropped
  fit: 'fill',
  crop: { zoom: 1, cx: 0.5, cy: 0.5 },
  keep: false,
  quality: '',        // 'best' for the module's slower, finer encoder
  busy: null,         // the action under way: 'connect', 'pick', 'put', 'restore'
  sections: {
    link: { state: 'idle', text: 'Not connected.' },
    render: { state: 'none', text: 'No render picked yet.' },
    picture: { state: 'none', text: 'No picture chosen yet.' },
    put: { state: 'hint', text: '' },
    restore: { state: 'none', text: '' },
  },
  progress: null,     // {sent, total} while a put is under way
  cancelled: false,   // the player cancelled the put under way
  error: null,
  retryTimer: 0,
};

function say(section, st, text) {
  state.sections[section] = { state: st, text };
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function megabytes(bytes) {
  return (bytes / 1048576).toFixed(1);
}

function seconds(ms) {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} s`;
}

// ?ports=47822 or ?ports=47820,47821 narrows the ports tried, for a module on an unusual port.
// A page the module served itself tries the module's port alone: the module's policy for its
// page lets it reach no other port.
function portsToTry() {
  const param = new URLSearchParams(location.search).get('ports');
  const own = Number(location.port);
  if (!param && ['127.0.0.1', 'localhost'].includes(location.hostname) && LINK_PORTS.has(own)) return [own];
  if (!param) return DEFAULT_PORTS;
  const ports = param.split(',').map((p) => Number(p.trim())).filter((p) => Number.isInteger(p) && p > 0 && p < 65536);
  return ports.length ? ports.slice(0, 16) : DEFAULT_PORTS;
}

function chosenEntry() {
  return state.gallery.find((e) => e.id === state.chosen) || null;
}

function canPut() {
  return state.conn === 'connected' && !state.busy && chosenEntry() !== null && state.picture !== null;
}

// ---- drawing -------------------------------------------------------------------------------

function setAvailable(id, on) {
  // aria-disabled rather than disabled: a disabled button drops the keyboard focus.
  $(id).setAttribute('aria-disabled', on ? 'false' : 'true');
}

function drawStatus(id, s) {
  const el = $(id);
  el.dataset.state = s.state;
  el.textContent = s.text;
}

function putHint() {
  const entry = chosenEntry();
  if (state.conn !== 'connected') return 'Connect to the game first.';
  if (!entry && !state.picture) return 'Pick a render and choose a picture first.';
  if (!entry) return 'Pick a render first.';
  if (!state.picture) return 'Choose a picture first.';
  return `Ready to put "${state.picture.name}" into render #${entry.id}.`;
}

let drawn = { render: null, picture: null, thumbs: '' };

function view() {
  const s = state.sections;
  const on = state.conn === 'connected';
  const idle = on && !state.busy;
  $('connect').hidden = state.conn !== 'off';
  setAvailable('connect', !state.busy);
  $('disconnect').hidden = state.conn === 'off';
  $('disconnect').textContent = on ? 'Disconnect' : 'Stop trying';
  setAvailable('pick', idle);
  setAvailable('restore', idle);
  setAvailable('put', canPut());
  $('cancel').hidden = state.busy !== 'put' || !state.progress;
  if (s.put.state === 'hint') s.put.text = putHint();
  for (const [section, id] of [['link', 'link-status'], ['render', 'render-status'], ['picture', 'picture-status'], ['put', 'put-status'], ['restore', 'restore-status']]) {
    drawStatus(id, s[section]);
  }
  $('module-info').hidden = !on || !state.hello;
  if (state.hello) {
    $('info-version').textContent = state.hello.plugin ?? '?';
    $('info-game').textContent = state.hello.game ?? '?';
    $('info-port').textContent = String(state.hello.port ?? state.port);
    $('info-kept').textContent = String(state.hello.kept ?? 0);
  }
  const progress = $('put-progress');
  progress.hidden = !state.progress;
  if (state.progress) progress.value = Math.round(100 * state.progress.sent / state.progress.total);

  drawGallery();
  const entry = chosenEntry();
  $('render-info').hidden = !entry;
  $('render-canvas').closest('figure').hidden = !entry;
  if (entry) {
    $('render-id').textContent = `#${entry.id}`;
    $('render-size').textContent = `${entry.w} × ${entry.h}`;
    $('render-mips').textContent = String(entry.mips);
    $('render-changed').textContent = entry.changed ? 'yes' : 'no';
  }
  drawRender(entry);
  drawPicture(entry);

  $('fit-mode').value = state.fit;
  $('keep').checked = state.keep;
  $('best-quality').checked = state.quality === 'best';
  $('error').hidden = !state.error;
  $('error-text').textContent = state.error || '';
}

function drawGallery() {
  const key = JSON.stringify([state.connection, state.chosen, state.gallery.map((e) => [e.id, e.changed, !!e.sent, e.kept, e.onScreen])]);
  if (key === drawn.thumbs) return;
  drawn.thumbs = key;
  const list = $('gallery');
  const hadFocus = list.contains(document.activeElement) ? document.activeElement.dataset.id : null;
  list.replaceChildren(...state.gallery.map((e) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'thumb';
    b.dataset.id = String(e.id);
    b.setAttribute('aria-pressed', e.id === state.chosen ? 'true' : 'false');
    const c = document.createElement('canvas');
    c.width = THUMB_SIDE;
    c.height = THUMB_SIDE;
    const source = e.sent || renderCanvas(e);
    if (source) {
      const ctx = c.getContext('2d');
      // A render smaller than its thumbnail keeps sharp pixels.
      ctx.imageSmoothingEnabled = source.width > THUMB_SIDE;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(source, 0, 0, THUMB_SIDE, THUMB_SIDE);
    }
    const label = document.createElement('span');
    label.className = 'thumb-label';
    label.textContent = `#${e.id}${e.onScreen ? ' · on screen' : ''}`;
    const mark = document.createElement('span');
    mark.className = `mark ${e.changed ? 'changed' : 'own'}`;
    mark.textContent = e.changed ? 'changed' : 'game\'s own';
    b.append(c, label, mark);
    if (e.kept) {
      const kept = document.createElement('span');
      kept.className = 'mark kept';
      kept.textContent = 'kept';
      b.append(kept);
    }
    b.setAttribute('aria-label', `Render #${e.id}, ${e.w} × ${e.h}${e.onScreen ? ', on screen' : ''}, ${e.changed ? 'changed by you' : 'the game\'s own picture'}` +
      (e.kept ? ', kept for next time' : ''));
    b.addEventListener('click', () => choose(e.id));
    li.append(b);
    return li;
  }));
  if (hadFocus) list.querySelector(`button[data-id="${hadFocus}"]`)?.focus();
}

// The render's top level decoded once into a canvas of its own size.
function renderCanvas(entry) {
  if (entry.canvas !== undefined) return entry.canvas;
  entry.canvas = null;
  try {
    const dds = parseDds(entry.dds);
    const rgba = decodeBc3(dds.data, dds.width, dds.height);
    const c = document.createElement('canvas');
    paintRgba(c, rgba, dds.width, dds.height);
    entry.canvas = c;
  } catch (e) {
    entry.problem = e.message;
  }
  return entry.canvas;
}

function drawRender(entry) {
  const key = entry ? `${state.connection}/${entry.id}/${entry.sent ? 'sent' : 'game'}/${entry.drawCount || 0}` : 'none';
  if (key === drawn.render) return;
  drawn.render = key;
  const canvas = $('render-canvas');
  const source = entry && (entry.sent || renderCanvas(entry));
  if (!source) {
    canvas.width = 1;
    canvas.height = 1;
    canvas.getContext('2d').clearRect(0, 0, 1, 1);
    delete canvas.dataset.render;
    return;
  }
  canvas.width = source.width;
  canvas.height = source.height;
  canvas.classList.toggle('small', source.width < 256 && source.height < 256);
  canvas.getContext('2d').drawImage(source, 0, 0);
  canvas.dataset.render = String(entry.id);
}

// The size the picture is sent at: the chosen render's, or a square of its own before a pick.
function targetSize(entry) {
  return entry ? sendSize(entry.w, entry.h) : { width: 512, height: 512 };
}

function drawPicture(entry) {
  const pic = state.picture;
  const target = targetSize(entry);
  const key = pic ? JSON.stringify([state.pictureLoad, target, state.fit, state.crop]) : 'none';
  $('crop-frame').hidden = !pic || state.fit !== 'fill';
  $('picture-canvas').closest('figure').hidden = !pic;
  $('zoom').value = String(state.crop.zoom);
  $('zoom-value').textContent = `${state.crop.zoom.toFixed(2)}×`;
  const warning = $('picture-warning');
  warning.hidden = true;
  if (!pic) {
    if (drawn.picture !== key) {
      const c = $('picture-canvas');
      c.width = 1;
      c.height = 1;
      c.getContext('2d').clearRect(0, 0, 1, 1);
    }
    drawn.picture = key;
    return;
  }
  const grow = enlargement(pic.bitmap.width, pic.bitmap.height, target.width, target.height, state.fit, state.crop);
  if (entry && grow > BLUR_ENLARGEMENT) {
    const r = fitRect(pic.bitmap.width, pic.bitmap.height, target.width, target.height, state.fit, state.crop);
    const used = `${Math.round(r.sw)} × ${Math.round(r.sh)}`;
    warning.hidden = false;
    warning.textContent = `The part of your picture that is used (${used} pixels) is much smaller than the render: it is enlarged ${grow.toFixed(1)} times to ${target.width} × ${target.height}, so it will look blurred.` +
      (state.fit === 'fill' && state.crop.zoom > 1 ? ' Zoom out, or use a larger picture.' : ' A larger picture looks better.');
  }
  if (key === drawn.picture) return;
  drawn.picture = key;
  // Drawn at display size, which keeps dragging the square quick; the put draws it at full size.
  const k = Math.min(1, PREVIEW_SIDE / Math.max(target.width, target.height));
  const preview = $('picture-canvas');
  drawFitted(preview, pic.bitmap, Math.max(1, Math.round(target.width * k)), Math.max(1, Math.round(target.height * k)), state.fit, state.crop);
  preview.classList.toggle('small', target.width < 256 && target.height < 256);
  if (state.fit === 'fill') drawCrop(pic, target);
}

// The whole picture, darkened outside the square that goes into the render, that square outlined.
function drawCrop(pic, target) {
  const c = $('crop-canvas');
  const ctx = c.getContext('2d');
  const box = cropLayout(pic, target);
  ctx.clearRect(0, 0, c.width, c.height);
  const v = box.source;
  ctx.drawImage(pic.bitmap, v.x, v.y, v.w, v.h, box.x, box.y, box.w, box.h);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  const r = box.rect;
  ctx.beginPath();
  ctx.rect(box.x, box.y, box.w, box.h);
  ctx.rect(r.x + r.w, r.y, -r.w, r.h);
  ctx.fill('evenodd');
  ctx.lineWidth = 3;
  ctx.strokeStyle = '#ffffff';
  ctx.strokeRect(r.x + 1.5, r.y + 1.5, r.w - 3, r.h - 3);
  ctx.lineWidth = 1;
  ctx.strokeStyle = '#1d1f24';
  ctx.strokeRect(r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
  // Handles at the corners: dragging one zooms.
  for (const [hx, hy] of cropCorners(r)) {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(hx - HANDLE / 2, hy - HANDLE / 2, HANDLE, HANDLE);
    ctx.strokeRect(hx - HANDLE / 2 + 0.5, hy - HANDLE / 2 + 0.5, HANDLE - 1, HANDLE - 1);
  }
}

const HANDLE = 12;

function cropCorners(r) {
  return [[r.x, r.y], [r.x + r.w, r.y], [r.x, r.y + r.h], [r.x + r.w, r.y + r.h]];
}

// The view shows the picture around the square, at most CROP_CONTEXT times the square's size
// each way, so that the square of a long strip is large enough to grab.
const CROP_CONTEXT = 3;

function cropLayout(pic, target) {
  const c = $('crop-canvas');
  const bw = pic.bitmap.width, bh = pic.bitmap.height;
  const f = fitRect(bw, bh, target.width, target.height, 'fill', state.crop);
  const vw = Math.min(bw, f.sw * CROP_CONTEXT), vh = Math.min(bh, f.sh * CROP_CONTEXT);
  const vx = Math.min(bw - vw, Math.max(0, f.sx + f.sw / 2 - vw / 2));
  const vy = Math.min(bh - vh, Math.max(0, f.sy + f.sh / 2 - vh / 2));
  const s = Math.min(c.width / vw, c.height / vh);
  const w = vw * s, h = vh * s, x = (c.width - w) / 2, y = (c.height - h) / 2;
  return { x, y, w, h, scale: s, source: { x: vx, y: vy, w: vw, h: vh },
    rect: { x: x + (f.sx - vx) * s, y: y + (f.sy - vy) * s, w: f.sw * s, h: f.sh * s } };
}

// ---- actions -------------------------------------------------------------------------------

// Runs one action with the others held off. The control that started it keeps the focus: its
// button is never disabled, only marked unavailable, and gets the focus back if the view moved it.
// A refresh the page started by itself is let finish first.
async function run(name, action, control) {
  if (state.busy) return;
  state.busy = name;
  const focused = control || document.activeElement;
  view();
  try {
    if (state.following) await state.following;
    await state.link.idle();
    await action();
  } finally {
    state.busy = null;
    view();
    if (focused && focused.isConnected && !focused.hidden && document.activeElement !== focused &&
        (document.activeElement === document.body || document.activeElement === null)) {
      focused.focus();
    }
  }
}

// The banner is for what belongs to no section; a section's failure is shown in the section.
function showError(text) {
  state.error = text || null;
}

// One round of asking the ports. A game that is not there yet is the ordinary case: it is said in
// the link section, without an error, and asked again in a moment.
async function connect(byPlayer) {
  clearTimeout(state.retryTimer);
  if (state.conn === 'connected') return;
  if (state.conn !== 'waiting') say('link', 'busy', 'Connecting…');
  state.conn = 'connecting';
  view();
  let port;
  try {
    port = await state.link.connect(portsToTry());
  } catch {
    if (state.conn !== 'connecting') return;
    waitForGame();
    return;
  }
  if (state.conn !== 'connecting') {
    // The player stopped the tries while this one was under way.
    state.link.close();
    return;
  }
  say('link', 'busy', `Port ${port} answered. Greeting the module…`);
  view();
  let reply;
  try {
    ({ reply } = await state.link.request('hello'));
  } catch {
    if (state.conn === 'connecting') waitForGame();
    return;
  }
  const failure = failureText(reply);
  if (failure || reply.op !== 'hello') {
    state.link.close();
    state.conn = 'off';
    say('link', 'failed', `Not connected: ${failure || `port ${port} answered, but not as Sabletint does.`}`);
    return;
  }
  state.conn = 'connected';
  state.connection++;
  state.hello = reply;
  state.scene = reply.scene;
  state.port = port;
  state.chosenBy = null;
  if (byPlayer) showError(null);
  // What was said about the last connection's put and restore is over.
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  say('restore', 'none', '');
  say('link', 'connected', `Connected to Sabletint ${reply.plugin} on port ${port}.`);
  await pickAll(false);
  follow();
  setTimeout(() => kept.refresh(reply));
}

function waitForGame() {
  state.conn = 'waiting';
  say('link', 'waiting', 'Waiting for the game… Start it with Sabletint and this page connects by itself. ' +
    'If the game is running already, another tab or window of this page may be holding its link: close that one.');
  clearTimeout(state.retryTimer);
  state.retryTimer = setTimeout(() => {
    if (state.conn === 'waiting' && !state.busy) run('connect', () => connect(false));
    else if (state.conn === 'waiting') waitForGame();
  }, RETRY_MS);
}

// While connected, a hello now and then says whether the game loaded, released, showed or hid a
// render (the module's scene number changes); then the gallery is asked for again. A module
// without that number is asked again only while the gallery is empty.
function follow() {
  clearTimeout(state.followTimer);
  state.followTimer = setTimeout(async () => {
    if (state.conn !== 'connected') return;
    if (!state.busy && !state.link.busy && !state.following) {
      const connection = state.connection;
      const work = (async () => {
        const { reply } = await state.link.request('hello');
        if (state.connection !== connection || reply.op !== 'hello') return;
        if (state.hello) state.hello.kept = reply.kept ?? state.hello.kept;
        const stale = reply.scene !== undefined ? reply.scene !== state.scene : state.gallery.length === 0;
        state.scene = reply.scene;
        if (stale && !state.busy) await pickAll('follow');
        else view();
      })().catch(() => {});
      state.following = work;
      await work;
      state.following = null;
    }
    follow();
  }, FOLLOW_MS);
}

// A connection that ends takes with it every pick made on it: render ids start again at 1 in
// every game process, so an old id could name another wrestler's render.
function forgetConnection() {
  clearTimeout(state.followTimer);
  state.hello = null;
  state.port = null;
  state.gallery = [];
  state.chosen = null;
  state.chosenBy = null;
  state.scene = undefined;
  if (state.sections.render.state !== 'none') say('render', 'none', 'No render picked yet.');
  describePicture();
  if (state.sections.put.state === 'done' || state.sections.put.state === 'ready') say('put', 'hint', '');
  say('restore', 'none', '');
}

function disconnect() {
  clearTimeout(state.retryTimer);
  state.conn = 'off';
  state.link.close();
  forgetConnection();
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  say('link', 'idle', 'Not connected.');
  view();
  $('connect').focus();
}

// The renders in the module's pick order: "target", then "next" until an id comes round again.
// Only the module's word marks a render on screen; with none on screen, nothing is chosen for the
// player. A render the player chose stays chosen while it is listed. `how` is true for the
// player's "Look again", false on connecting, 'refresh' after a restore, 'follow' when the page
// saw the game change (quietly: the section is not marked busy).
async function pickAll(how) {
  const quiet = how === 'follow';
  if (!quiet) {
    say('render', 'busy', 'Asking the game which render is on screen…');
    view();
  }
  if (how === true) state.chosenBy = null;
  const connection = state.connection;
  const found = [];
  let problem = null;
  try {
    for (let op = 'target'; found.length < MAX_GALLERY; op = 'next') {
      const { reply, image } = await state.link.request(op);
      if (state.connection !== connection) return;
      const failure = failureText(reply);
      if (failure) {
        if (op === 'target') throw new Error(failure);
        problem = failure;
        break;
      }
      if (reply.op !== 'target') throw new Error(`The module answered "${reply.op}" where a render was expected.`);
      if (found.some((e) => e.id === reply.id)) break;
      if (!image) throw new Error('The module described the render but sent no image of it.');
      const before = state.gallery.find((e) => e.id === reply.id);
      found.push({ id: reply.id, w: reply.w, h: reply.h, mips: reply.mips, changed: reply.changed === true,
        onScreen: reply.onScreen === true, drawnMsAgo: reply.drawnMsAgo, kept: !!before?.kept && reply.changed === true, dds: image });
      if (!quiet) {
        say('render', 'busy', `Looking through the renders the game has loaded… ${plural(found.length, 'render', 'renders')} so far.`);
        view();
      }
    }
  } catch (e) {
    if (state.connection !== connection) return;
    state.gallery = [];
    state.chosen = null;
    say('render', 'failed', e.message);
    describePicture();
    view();
    return;
  }
  const keepChoice = state.chosenBy === 'player' && found.some((e) => e.id === state.chosen);
  const lost = state.chosenBy === 'player' && !keepChoice ? state.chosen : null;
  state.gallery = found;
  if (!keepChoice) {
    state.chosenBy = null;
    state.chosen = found.find((e) => e.onScreen)?.id ?? null;
  }
  for (const e of found) if (!renderCanvas(e) && !problem) problem = e.problem;
  describeChoice(problem, lost);
  describePicture();
  // A put's success belongs to the renders shown before a pick of the player's; the page's own
  // refresh leaves it standing.
  if (state.sections.put.state === 'done' && !quiet) say('put', 'hint', '');
  view();
}

function describeChoice(note, lost = null) {
  const e = chosenEntry();
  const count = plural(state.gallery.length, 'render is', 'renders are');
  const gone = lost ? `Render #${lost} is no longer loaded by the game. ` : '';
  if (!e) {
    say('render', 'listed', `${gone}No render is on screen in the game right now. ${count} loaded: click the one to change, or highlight a wrestler in the game.` +
      (note ? ` (${note})` : ''));
    return;
  }
  const where = e.onScreen ? ' It is on screen.' : '';
  say('render', 'shown', `${gone}Render #${e.id} is picked: ${e.w} × ${e.h}.${where}` + (e.changed ? ' You have changed it already.' : '') +
    ` ${count} loaded.` + (note ? ` (${note})` : ''));
}

function choose(id) {
  if (state.busy || !state.gallery.some((e) => e.id === id)) return;
  state.chosen = id;
  state.chosenBy = 'player';
  describeChoice(null);
  describePicture();
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  view();
}

// Something that is no picture at all (two files, text, a file of another type): said in the
// picture's section, and the picture chosen before stays chosen with its placement.
function notAPicture(text) {
  if (state.picture) {
    say('picture', 'warn', `${text} Your picture "${state.picture.name}" stays chosen.`);
  } else {
    say('picture', 'failed', text);
  }
  view();
}

// A picture file that could not be read: the one chosen before is gone already (the player meant
// to replace it), so nothing can be put until another one is read.
function pictureProblem(text) {
  state.picture = null;
  say('picture', 'failed', text);
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  view();
}

// Takes the picture in a file, or says why it cannot. Until it has decoded completely nothing
// can be put, and the picture shown before is gone.
async function usePicture(files, where) {
  const list = Array.from(files || []);
  if (list.length === 0) return;
  if (list.length > 1) {
    notAPicture(`${list.length} files were ${where}. Use one picture at a time.`);
    return;
  }
  const file = list[0];
  const refusal = pictureRefusal(file);
  if (refusal) {
    notAPicture(refusal);
    return;
  }
  const load = ++state.pictureLoad;
  state.picture = null;
  say('picture', 'busy', `Reading "${file.name}"…`);
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  view();
  try {
    const started = performance.now();
    const bitmap = await decodePictureFile(file, VECTOR_SIDE);
    if (load !== state.pictureLoad) return;
    state.picture = { bitmap, name: file.name, decodeMs: performance.now() - started };
    state.crop = { zoom: 1, cx: 0.5, cy: 0.5 };
    say('picture', 'ready', '');
    describePicture();
    view();
  } catch (e) {
    if (load !== state.pictureLoad) return;
    pictureProblem(e.message);
  }
}

function describePicture() {
  const pic = state.picture;
  if (!pic) return;
  const entry = chosenEntry();
  const t = targetSize(entry);
  const size = `"${pic.name}" (${pic.bitmap.width} × ${pic.bitmap.height})`;
  say('picture', 'ready', entry ? `${size} will be sent as ${t.width} × ${t.height} for render #${entry.id}.`
    : `${size} is ready. It is fitted to the render you choose.`);
}

// What was dragged in: files, or else a link, which only works where the browser may read it.
async function takeDropped(dt) {
  if (dt.files && dt.files.length) return usePicture(dt.files, 'dropped');
  const link = [...(dt.getData('text/uri-list') || '').split('\n'), dt.getData('text/plain') || '']
    .map((l) => l.trim()).find((l) => /^(https?|data|blob|file):/i.test(l));
  if (!link) {
    notAPicture('What was dropped is not a picture file. Drop a picture file, or choose one.');
    return;
  }
  let file;
  try {
    const res = await fetch(link);
    if (!res.ok) throw new Error(String(res.status));
    const blob = await res.blob();
    const url = new URL(link, location.href);
    const name = url.protocol === 'data:' || url.protocol === 'blob:' ? '' : decodeURIComponent(url.pathname.split('/').pop());
    file = new File([blob], name || 'dropped picture', { type: blob.type });
  } catch {
    notAPicture('The browser gave this page only a link to that picture, and the page may not fetch it. ' +
      'Save the picture to a file and choose or drop the file, or copy the picture and paste it here with Ctrl+V.');
    return;
  }
  return usePicture([file], 'dropped');
}

function takePasted(event) {
  const items = Array.from(event.clipboardData?.items || []);
  const files = items.filter((i) => i.kind === 'file').map((i) => i.getAsFile()).filter(Boolean);
  if (!files.length) {
    notAPicture('The clipboard holds no picture. Copy a picture (not its address) and paste it again.');
    return;
  }
  event.preventDefault();
  const named = files.map((f, i) => (f.name && f.name !== 'image.png' ? f : new File([f], `pasted picture${files.length > 1 ? ` ${i + 1}` : ''}.${(f.type.split('/')[1] || 'png')}`, { type: f.type })));
  usePicture(named, 'pasted');
}

async function put() {
  const entry = chosenEntry();
  const pic = state.picture;
  if (!entry || !pic) return;
  const started = performance.now();
  const connection = state.connection;
  const t = targetSize(entry);
  say('put', 'busy', `Fitting your picture to ${t.width} × ${t.height}…`);
  view();
  const pixels = await fittedPixels(pic.bitmap, t.width, t.height, state.fit, state.crop);
  const fitMs = performance.now() - started;
  // Render ids mean nothing on another connection: the game may have restarted meanwhile.
  if (state.connection !== connection || !state.link.connected) {
    say('put', 'failed', 'Not done: the connection to the game was lost while your picture was fitted. Choose the render again.');
    return;
  }
  const keep = state.keep;
  const total = pixels.byteLength;
  state.progress = { sent: 0, total };
  state.cancelled = false;
  say('put', 'busy', `Sending the picture (${megabytes(total)} MB) into render #${entry.id}…`);
  say('restore', 'none', '');
  view();
  const sendStart = performance.now();
  const pending = state.link.put({ id: entry.id, width: t.width, height: t.height, keep, quality: state.quality, pixels });
  // Bytes count as sent when the socket has handed them on, as bufferedAmount falls.
  let lastSent = -1, lastChange = performance.now(), sentAt = 0;
  const tick = setInterval(() => {
    const now = performance.now();
    const sent = Math.max(0, total - state.link.bufferedAmount);
    if (sent !== lastSent) {
      lastSent = sent;
      lastChange = now;
    }
    if (sent >= total && !sentAt) sentAt = now;
    state.progress = { sent, total };
    const share = `${megabytes(sent)} of ${megabytes(total)} MB (${Math.floor(100 * sent / total)}%) sent`;
    const still = seconds(now - lastChange);
    let text;
    if (sent < total) {
      text = now - lastChange >= STALL_SENDING_MS
        ? `The game is not answering: ${share}, nothing more for ${still}. Wait, or Cancel.`
        : `Sending the picture… ${share}.`;
    } else {
      text = now - sentAt >= STALL_REPLY_MS
        ? `The game is not answering: the whole picture was sent ${still} ago and the module has not replied. Wait, or Cancel.`
        : 'Sent. The module is fitting and encoding the picture for the game…';
    }
    say('put', 'busy', text);
    view();
  }, 100);
  let reply;
  try {
    ({ reply } = await pending);
  } catch (e) {
    if (state.cancelled) {
      say('put', 'hint', '');
      // A browser closes a WebSocket only after the bytes it had queued: a game that comes back
      // gets the whole picture, then the close, and writes nothing; only a write it had begun
      // before the close arrived goes on.
      say('put', 'none', 'Cancelled: the game writes nothing of it, unless it was writing it already; ' +
        '"Restore everything" undoes that. The page connects to the game again by itself.');
      return;
    }
    // The socket is gone with what it still held, so the share sent is the last one seen.
    const sent = state.progress ? state.progress.sent : 0;
    const text = `Not done: ${e.message}` + (state.link.connected ? '' : ` About ${Math.floor(100 * sent / total)}% of the picture had been sent; the game may have closed. The page connects again by itself; then choose the render again.`);
    say('put', 'failed', text);
    return;
  } finally {
    clearInterval(tick);
    state.progress = null;
  }
  const done = performance.now();
  const waited = done - started;
  const failure = failureText(reply);
  if (failure) {
    if (reply.released === true && state.connection === connection) {
      // The game no longer uses that render: it leaves the list, and nothing is chosen for the player.
      state.gallery = state.gallery.filter((e) => e.id !== entry.id);
      if (state.chosen === entry.id) state.chosen = null;
      state.chosenBy = null;
      describeChoice(null);
      say('put', 'failed', `Not done: ${failure} The game no longer uses render #${entry.id}, so it is gone from the list.`);
    } else {
      say('put', 'failed', `Not done: ${failure}`);
    }
    return;
  }
  if (state.connection === connection) {
    const canvas = document.createElement('canvas');
    paintRgba(canvas, pixels, t.width, t.height);
    entry.changed = true;
    entry.sent = canvas;
    entry.kept = reply.kept === true;
  }
  if (state.hello) state.hello.kept = reply.keptTotal ?? state.hello.kept;
  const moduleMs = reply.ms || 0;
  // Without a tick that saw the last byte go, the sending ends where the module's own work began.
  const sendMs = Math.max(0, (sentAt || done - moduleMs) - sendStart);
  const parts = [`reading your picture ${seconds(pic.decodeMs || 0)}`, `fitting it ${seconds(fitMs)}`,
    `sending ${seconds(sendMs)}`, `the module's work ${seconds(moduleMs)}`];
  // The module says why a keep failed where it knows (a full store, say); older modules do not.
  const keptWords = (reply.kept ? 'It is kept for next time. '
    : keep ? `${reply.keepError ?? 'It could not be kept for next time.'} ` : '') +
    (reply.kept || keep ? `${plural(reply.keptTotal ?? 0, 'render is', 'renders are')} kept in all. ` : '');
  say('put', 'done', `Done in ${seconds(waited)}: the picture is in render #${reply.id}. ${keptWords}(Earlier, ${parts[0]}; now ${parts.slice(1).join(', ')}.)`);
  describeChoice(null);
  if (reply.kept) setTimeout(() => kept.refresh());
}

function cancelPut() {
  if (state.busy !== 'put') return;
  state.cancelled = true;
  // The module finds the close behind the pixels and writes nothing.
  state.link.close();
  forgetConnection();
  state.conn = 'waiting';
  say('link', 'waiting', 'Connecting again after the cancelled put…');
  const again = () => (state.busy ? setTimeout(again, 50) : waitForGame());
  setTimeout(again, 50);
}

async function restore() {
  if (!confirm('Restore everything? Every render you changed gets the game\'s own picture back, and every kept picture is forgotten.')) {
    say('restore', 'none', 'Nothing was restored.');
    return;
  }
  say('restore', 'busy', 'Restoring…');
  if (state.sections.put.state !== 'busy') say('put', 'hint', '');
  view();
  let reply;
  try {
    // Every kept picture, as the button says: also those of earlier runs that a store fuller than
    // its list holds (without "all" the module forgets only this run's then).
    ({ reply } = await state.link.request('restore', { all: 1 }));
  } catch (e) {
    say('restore', 'failed', `Not done: ${e.message}`);
    return;
  }
  const failure = failureText(reply);
  if (failure) {
    say('restore', 'failed', failure);
    return;
  }
  // Kept pictures whose files the module could not delete are still kept.
  if (state.hello) state.hello.kept = reply.notForgotten ?? 0;
  if (!reply.notForgotten) for (const e of state.gallery) e.kept = false;
  say('restore', 'done', `Restored ${plural(reply.count, 'render', 'renders')} and forgot ${plural(reply.forgot, 'kept picture', 'kept pictures')}.` +
    (reply.notForgotten ? ` ${plural(reply.notForgotten, 'kept picture', 'kept pictures')} could not be forgotten (another program may have the file open): restore again to try once more.` : ''));
  // What the game shows now comes from the game again.
  await pickAll('refresh');
  setTimeout(() => kept.refresh());
}

// ---- wiring --------------------------------------------------------------------------------

function remembered(key, fallback) {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

function remember(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch { /* a page without storage just forgets */ }
}

function onButton(id, handler) {
  $(id).addEventListener('click', (e) => {
    if (e.currentTarget.getAttribute('aria-disabled') === 'true') return;
    handler(e.currentTarget);
  });
}

function dragCrop() {
  const c = $('crop-canvas');
  let from = null;
  const moveBy = (dx, dy) => {
    const pic = state.picture;
    if (!pic) return;
    const box = cropLayout(pic, targetSize(chosenEntry()));
    const f = fitRect(pic.bitmap.width, pic.bitmap.height, 1, 1, 'fill', state.crop);
    // Back from canvas pixels to fractions of the picture, starting from where the square is now.
    const cx = (f.sx + f.sw / 2 + dx / box.scale) / pic.bitmap.width;
    const cy = (f.sy + f.sh / 2 + dy / box.scale) / pic.bitmap.height;
    state.crop = { ...state.crop, cx: Math.min(1, Math.max(0, cx)), cy: Math.min(1, Math.max(0, cy)) };
    view();
  };
  // A corner handle zooms: the square's half side follows the pointer's distance from its centre.
  const zoomTo = (px, py) => {
    const pic = state.picture;
    if (!pic) return;
    const target = targetSize(chosenEntry());
    const box = cropLayout(pic, target);
    const r = box.rect;
    const half = Math.max(Math.abs(px - (r.x + r.w / 2)), Math.abs(py - (r.y + r.h / 2)), 4);
    const whole = fitRect(pic.bitmap.width, pic.bitmap.height, target.width, target.height, 'fill', { zoom: 1 });
    const side = (2 * half) / box.scale;
    const zoom = Math.min(MAX_ZOOM, Math.max(1, Math.max(whole.sw, whole.sh) / side));
    state.crop = { ...state.crop, zoom };
    view();
  };
  const at = (e) => {
    const b = c.getBoundingClientRect();
    const k = c.width / b.width;
    return { x: (e.clientX - b.left) * k, y: (e.clientY - b.top) * k, k };
  };
  c.addEventListener('pointerdown', (e) => {
    const pic = state.picture;
    if (!pic) return;
    const p = at(e);
    const r = cropLayout(pic, targetSize(chosenEntry())).rect;
    const corner = cropCorners(r).some(([hx, hy]) => Math.abs(p.x - hx) <= HANDLE && Math.abs(p.y - hy) <= HANDLE);
    from = { x: e.clientX, y: e.clientY, zoom: corner };
    c.setPointerCapture(e.pointerId);
  });
  c.addEventListener('pointermove', (e) => {
    if (!from) return;
    if (from.zoom) {
      const p = at(e);
      zoomTo(p.x, p.y);
      return;
    }
    const k = c.width / c.getBoundingClientRect().width;
    moveBy((e.clientX - from.x) * k, (e.clientY - from.y) * k);
    from = { ...from, x: e.clientX, y: e.clientY };
  });
  const end = () => { from = null; };
  c.addEventListener('pointerup', end);
  c.addEventListener('pointercancel', end);
  c.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? 20 : 4;
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
    if (!d) return;
    e.preventDefault();
    moveBy(...d);
  });
  $('zoom').max = String(MAX_ZOOM);
  $('zoom').addEventListener('input', (e) => {
    state.crop = { ...state.crop, zoom: Number(e.target.value) };
    view();
  });
}

function dropAnywhere() {
  const cover = $('drop-cover');
  let depth = 0;
  const carriesSomething = (e) => Array.from(e.dataTransfer?.types || []).some((t) => t === 'Files' || t === 'text/uri-list' || t === 'text/plain');
  window.addEventListener('dragenter', (e) => {
    if (!carriesSomething(e)) return;
    e.preventDefault();
    depth++;
    cover.hidden = false;
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) cover.hidden = true;
  });
  // Without this the browser would open a dropped picture in place of the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    cover.hidden = true;
    if (!kept.takeFiles(e.dataTransfer.files, e.target)) takeDropped(e.dataTransfer);
  });
}

// The panel of kept renders, on the same link; it refreshes the gallery after it changed renders.
let kept = null;

function init() {
  kept = mountKeptPanel($('kept'), state.link, { dialog: $('kept-dialog'), opener: $('kept-open'), isBusy: () => state.busy !== null, onChanged: (count) => {
    if (state.hello && count !== undefined) state.hello.kept = count;
    run('pick', () => pickAll('refresh'));
  } });
  for (const [value, text] of Object.entries(FIT_MODES)) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    $('fit-mode').append(o);
  }
  const fit = remembered(STORE.fit, 'fill');
  state.fit = FIT_MODES[fit] ? fit : 'fill';
  state.keep = remembered(STORE.keep, '0') === '1';
  state.quality = remembered(STORE.quality, '') === 'best' ? 'best' : '';

  onButton('connect', (b) => run('connect', () => connect(true), b));
  onButton('disconnect', () => disconnect());
  onButton('pick', (b) => run('pick', () => pickAll(true), b));
  onButton('put', (b) => run('put', put, b));
  onButton('restore', (b) => run('restore', restore, b));
  onButton('cancel', () => cancelPut());
  $('zoom-reset').addEventListener('click', () => {
    state.crop = { zoom: 1, cx: 0.5, cy: 0.5 };
    view();
  });
  $('error-close').addEventListener('click', () => { showError(null); view(); });
  $('choose').addEventListener('click', () => $('picture-file').click());
  $('picture-file').addEventListener('change', (e) => {
    const files = Array.from(e.target.files);
    // Emptied, so choosing the same file again (edited meanwhile) is seen as a new choice.
    e.target.value = '';
    usePicture(files, 'chosen');
    $('choose').focus();
  });
  $('fit-mode').addEventListener('change', (e) => {
    state.fit = e.target.value;
    remember(STORE.fit, state.fit);
    view();
  });
  $('keep').addEventListener('change', (e) => {
    state.keep = e.target.checked;
    remember(STORE.keep, state.keep ? '1' : '0');
    view();
  });
  $('best-quality').addEventListener('change', (e) => {
    state.quality = e.target.checked ? 'best' : '';
    remember(STORE.quality, state.quality);
    view();
  });
  document.addEventListener('paste', takePasted);
  dropAnywhere();
  dragCrop();

  state.link.addEventListener('closed', () => {
    if (state.conn === 'off') return;
    forgetConnection();
    if (state.busy) {
      // The action under way ends with its own failure; then the page waits for the game again.
      state.conn = 'waiting';
      say('link', 'failed', 'The connection to the game was lost. Waiting for it to come back…');
      const again = () => (state.busy ? setTimeout(again, 100) : waitForGame());
      setTimeout(again, 100);
    } else {
      waitForGame();
      say('link', 'waiting', 'The connection to the game was lost. Waiting for the game… this page connects again by itself.');
    }
    view();
  });
  view();
  document.body.dataset.ready = 'true';
  run('connect', () => connect(false));
}

init();

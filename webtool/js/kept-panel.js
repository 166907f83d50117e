// The panel of kept renders: every keep file the module knows with its thumbnail, restore or forget
// one, export them as a pack, import a pack or keep files, and put several pictures at once. It
// draws itself from its own `panel` state into the section it is given, and talks to the module
// over the page's one link, one request at a time.

import { parseDds } from './dds.js';
import { decodeBc3 } from './bc3.js';
import { canvasPixels, decodePictureFile, drawFitted, paintRgba, sendSize } from './picture.js';
import { DEFAULT_LARGEST_FILE, MAX_PACK_BYTES, buildPack, packFileName, readPack, topLevelBlocks } from './packs.js';

const THUMB = 96;
const IDLE_WAIT_MS = 60000;
// Each thumbnail is a render's top level over the link (2.3 MB for 1536 x 1536): the first ones
// listed get one, the others show their facts alone.
const MAX_THUMBNAILS = 64;

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (v === true) e.setAttribute(k, '');
    else if (v !== false && v !== null && v !== undefined) e.setAttribute(k, String(v));
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}

// A small keep file in KB: "0.0 MB" would read as empty.
function sizeText(bytes) {
  if (bytes < 1048576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

function thumbCanvas(source) {
  const c = el('canvas', { width: THUMB, height: THUMB, class: 'kept-thumb' });
  if (source) {
    const ctx = c.getContext('2d');
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(source, 0, 0, THUMB, THUMB);
  }
  return c;
}

function canvasOfBlocks(blocks, width, height) {
  const c = document.createElement('canvas');
  paintRgba(c, decodeBc3(blocks, width, height), width, height);
  return c;
}

// The panel opens over the page (`dialog`, from `opener`), so that the page stays one screen, and it
// asks the module only while it is open.
export function mountKeptPanel(section, link, { dialog = null, opener = null, isBusy = () => false, onChanged = () => {} } = {}) {
  const panel = {
    hello: null,
    list: null,          // the module's last "kept" reply
    thumbs: new Map(),   // fp -> canvas of its top level
    selected: new Set(),
    status: { state: 'none', text: 'Connect to the game to see the renders you keep.' },
    importing: null,     // {name, title, entries: [{fp, bytes, header, canvas, line}], refused, replace}
    pictures: [],        // [{file, bitmap, name, target, line}]
    busy: false,
    title: '',
  };
  const ids = { list: 'kept-list', status: 'kept-status' };

  const say = (state, text) => { panel.status = { state, text }; };

  // The page's own actions and the panel's share the one link: a request of the panel waits until
  // the page's action under way is over.
  async function idle() {
    const until = Date.now() + IDLE_WAIT_MS;
    while ((isBusy() || link.busy) && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
    if (isBusy() || link.busy) throw new Error('Please wait: the page is still busy with the game.');
  }

  async function ask(message, options) {
    await idle();
    const { reply, image } = await link.call(message, options);
    if (reply.op === 'error') throw new Error(reply.msg || 'The module reported an error.');
    return { reply, image };
  }

  // One action of the panel at a time; one asked for meanwhile (a drop, a refresh) follows it.
  let queue = Promise.resolve();
  function act(action) {
    queue = queue.then(async () => {
      panel.busy = true;
      draw();
      try {
        await action();
      } catch (e) {
        say('failed', `Not done: ${e.message}`);
      } finally {
        panel.busy = false;
        draw();
      }
    });
    return queue;
  }

  const open = () => !dialog || dialog.open;

  async function refresh(hello = panel.hello) {
    panel.hello = hello;
    if (!open()) return;
    if (!link.connected) {
      panel.list = null;
      say('none', 'Connect to the game to see the renders you keep.');
      draw();
      return;
    }
    const { reply } = await ask({ op: 'kept' });
    panel.list = reply;
    for (const fp of [...panel.selected]) if (!reply.files.some((f) => f.fp === fp)) panel.selected.delete(fp);
    say('none', reply.count ? `${reply.count === 1 ? 'One render is' : `${reply.count} renders are`} kept here (at most ${reply.limit}).`
      : 'No render is kept here yet. Put a picture with "Keep it" ticked, or import a pack.');
    draw();
    for (const f of reply.files.slice(0, MAX_THUMBNAILS)) {
      if (panel.thumbs.has(f.fp) || !link.connected) continue;
      try {
        const { reply: r, image } = await ask({ op: 'keptFile', fp: f.fp, top: 1 }, { wantImage: true });
        if (r.ok !== true) continue;
        const dds = parseDds(image);
        panel.thumbs.set(f.fp, canvasOfBlocks(dds.data, dds.width, dds.height));
        draw();
      } catch { break; }
    }
  }

  function loadedById(id) {
    return panel.list?.loaded.find((l) => l.id === id) || null;
  }

  async function restoreOne(id, forget) {
    const { reply } = await ask({ op: 'restoreOne', id, forget: forget ? 1 : 0 });
    if (reply.ok !== true) throw new Error(reply.msg || `Render #${id} could not be restored.`);
    say('done', `Render #${id} has the game's own picture again${reply.forgot ? ', and its kept picture is forgotten' : '; its kept picture stays for the next time the game loads it'}.`);
    const keep = panel.status;
    await refresh();
    panel.status = keep;
    onChanged(panel.list?.count);
  }

  async function forget(fp) {
    const { reply } = await ask({ op: 'forget', fp });
    if (reply.ok !== true) throw new Error(reply.msg || 'The kept picture could not be forgotten.');
    panel.thumbs.delete(fp);
    const keep = { state: 'done', text: `Forgot the kept picture ${fp}. What the game shows now is left as it is.` };
    await refresh();
    panel.status = keep;
    onChanged(panel.list?.count);
  }

  async function exportPack() {
    const files = panel.list?.files || [];
    const chosen = panel.selected.size ? files.filter((f) => panel.selected.has(f.fp)) : files;
    if (!chosen.length) throw new Error('No render is kept here to export.');
    const started = performance.now();
    const entries = [];
    for (const f of chosen) {
      say('busy', `Reading kept render ${entries.length + 1} of ${chosen.length}…`);
      draw();
      const { reply, image } = await ask({ op: 'keptFile', fp: f.fp }, { wantImage: true });
      if (reply.ok !== true) throw new Error(reply.msg || `Kept render ${f.fp} could not be read.`);
      entries.push({ fp: f.fp, bytes: image });
    }
    const zip = buildPack({ module: panel.hello?.plugin, game: panel.hello?.game, title: panel.title, entries });
    const name = packFileName(panel.title);
    const url = URL.createObjectURL(new Blob([zip], { type: 'application/zip' }));
    const a = el('a', { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    const ms = performance.now() - started;
    section.dataset.exportMs = String(Math.round(ms));
    say('done', `Exported ${entries.length === 1 ? 'one render' : `${entries.length} renders`} (${sizeText(zip.length)}) as ${name} in ${(ms / 1000).toFixed(1)} s.`);
  }

  // Packs and keep files dropped or chosen: read and shown; nothing goes to the module yet.
  async function openFiles(files) {
    // What the game has loaded and what is kept here now, for the marks beside each entry; a pack
    // is still shown when the module cannot say.
    if (link.connected) await refresh().catch(() => {});
    const all = { entries: [], refused: [], title: '', name: files.map((f) => f.name).join(', ') };
    for (const file of files) {
      if (file.size > MAX_PACK_BYTES) {
        all.refused.push({ name: file.name, reason: `The file is ${Math.round(file.size / 1048576)} MiB, far more than a roster's kept renders; it is not read.` });
        continue;
      }
      try {
        const pack = readPack(new Uint8Array(await file.arrayBuffer()), { name: file.name, largest: panel.list?.largestFile || DEFAULT_LARGEST_FILE });
        all.entries.push(...pack.entries);
        all.refused.push(...pack.refused.map((r) => ({ ...r, name: `${file.name}: ${r.name}` })));
        all.title ||= pack.title;
      } catch (e) {
        all.refused.push({ name: file.name, reason: e.message });
      }
    }
    for (const e of all.entries) {
      try {
        const top = topLevelBlocks(e.bytes, e.header);
        e.canvas = canvasOfBlocks(top.blocks, top.width, top.height);
      } catch { e.canvas = null; }
      e.line = null;
    }
    panel.importing = { ...all, replace: false };
    say('none', `${all.entries.length === 1 ? 'One render' : `${all.entries.length} renders`} to import${all.refused.length ? `, ${all.refused.length} refused` : ''}. Look them over, then add them.`);
  }

  async function importEntries() {
    const imp = panel.importing;
    if (!imp) return;
    const started = performance.now();
    const here = new Set((panel.list?.files || []).map((f) => f.fp));
    let added = 0, skipped = 0, refused = 0;
    for (const e of imp.entries) {
      if (here.has(e.fp) && !imp.replace) {
        e.line = { state: 'none', text: 'Skipped: kept here already.' };
        ++skipped;
        continue;
      }
      e.line = { state: 'busy', text: 'Sending…' };
      draw();
      const { reply } = await ask({ op: 'keep', fp: e.fp, replace: imp.replace ? 1 : 0 }, { binary: e.bytes });
      if (reply.ok === true) {
        ++added;
        panel.thumbs.delete(e.fp);
        e.line = { state: 'done', text: reply.render ? `Added, and put into render #${reply.render} now.` : 'Added; it goes in when the game loads this render.' };
      } else {
        ++refused;
        e.line = { state: 'failed', text: `Refused: ${reply.msg}` };
      }
      draw();
    }
    const ms = performance.now() - started;
    section.dataset.importMs = String(Math.round(ms));
    const keep = { state: refused ? 'warn' : 'done', text: `Added ${added}, skipped ${skipped}, refused ${refused + imp.refused.length} in ${(ms / 1000).toFixed(1)} s.` };
    imp.done = true;
    await refresh();
    panel.status = keep;
    onChanged(panel.list?.count);
  }

  // Several pictures, each put with Keep into the render it is assigned to (in order unless changed).
  async function usePictures(files) {
    if (link.connected) await refresh().catch(() => {});
    const loaded = panel.list?.loaded || [];
    panel.pictures = [];
    for (const file of files) {
      try {
        const bitmap = await decodePictureFile(file);
        panel.pictures.push({ file, bitmap, name: file.name, target: null, line: null });
      } catch (e) {
        panel.pictures.push({ file, bitmap: null, name: file.name, target: null, line: { state: 'failed', text: e.message } });
      }
    }
    panel.pictures.filter((p) => p.bitmap).forEach((p, i) => { p.target = loaded[i]?.id ?? null; });
    say('none', `${panel.pictures.length} pictures: each goes into the render chosen beside it.`);
  }

  async function putPictures() {
    for (const p of panel.pictures) {
      const render = loadedById(p.target);
      if (!p.bitmap || !render) {
        if (p.bitmap) p.line = { state: 'none', text: 'Skipped: no render chosen.' };
        continue;
      }
      const t = sendSize(render.w, render.h);
      const canvas = document.createElement('canvas');
      drawFitted(canvas, p.bitmap, t.width, t.height, 'fill', { zoom: 1, cx: 0.5, cy: 0.5 });
      p.line = { state: 'busy', text: `Putting into render #${render.id}…` };
      draw();
      await idle();
      const { reply } = await link.put({ id: render.id, width: t.width, height: t.height, keep: true, pixels: canvasPixels(canvas) });
      p.line = reply.ok === true
        ? { state: 'done', text: `In render #${render.id}${reply.kept ? ', kept' : ', but it could not be kept'} (${reply.ms} ms in the module).` }
        : { state: 'failed', text: `Not done: ${reply.msg || 'the module could not write it; its log says why.'}` };
      draw();
    }
    const keep = { state: 'done', text: 'All pictures handled; see the line beside each.' };
    await refresh();
    panel.status = keep;
    onChanged(panel.list?.count);
  }

  // ---- drawing -------------------------------------------------------------------------------

  const controls = {};
  function build() {
    section.replaceChildren(
      el('h2', { id: 'kept-title' }, 'Kept renders and packs',
        dialog ? el('button', { id: 'kept-close', type: 'button', class: 'compact', text: 'Close', onclick: () => dialog.close() }) : null),
      el('p', { class: 'hint', text: 'Every picture the game puts back by itself when it loads the render again. Share them as a pack, or take in a friend\'s pack.' }),
      controls.status = el('p', { id: ids.status, class: 'status', role: 'status', 'aria-live': 'polite' }),
      el('div', { class: 'row' }, controls.refresh = el('button', { id: 'kept-refresh', type: 'button', text: 'Look again',
        onclick: (e) => { if (e.currentTarget.getAttribute('aria-disabled') !== 'true') act(() => refresh()); } })),
      el('ul', { id: ids.list, class: 'kept-list', 'aria-label': 'Kept renders' }),
      controls.changed = el('div', { class: 'kept-changed' }),
      el('div', { class: 'row' },
        el('label', { for: 'pack-title', text: 'Title of the pack (optional):' }),
        controls.title = el('input', { id: 'pack-title', type: 'text', maxlength: 120, placeholder: 'My roster', oninput: (e) => { panel.title = e.target.value; } }),
        controls.export = el('button', { id: 'pack-export', type: 'button', onclick: () => act(exportPack) })),
      el('h3', { text: 'Import a pack' }),
      controls.drop = el('div', { class: 'drop-zone', id: 'pack-drop' },
        el('button', { type: 'button', id: 'pack-choose', text: 'Open a pack or kept render…', onclick: () => controls.file.click() }),
        controls.file = el('input', { id: 'pack-file', type: 'file', accept: '.zip,.bin', multiple: true, tabindex: -1, 'aria-hidden': 'true',
          onchange: (e) => { const f = [...e.target.files]; e.target.value = ''; act(() => openFiles(f)); } }),
        el('span', { text: 'or drop a pack (.zip) or keep files (.bin) anywhere on this page.' })),
      controls.importBox = el('div', { id: 'pack-import' }),
      el('h3', { text: 'Several pictures at once' }),
      controls.picturesZone = el('div', { class: 'drop-zone', id: 'pictures-drop' },
        el('button', { type: 'button', id: 'pictures-choose', text: 'Choose several pictures…', onclick: () => controls.pictureFiles.click() }),
        controls.pictureFiles = el('input', { id: 'pictures-file', type: 'file', accept: 'image/*', multiple: true, tabindex: -1, 'aria-hidden': 'true',
          onchange: (e) => { const f = [...e.target.files]; e.target.value = ''; act(() => usePictures(f)); } }),
        el('span', { text: 'or drop them here. Each is put into the render chosen beside it, and kept.' })),
      controls.picturesBox = el('div', { id: 'pictures-box' }),
    );
    controls.drop.addEventListener('dragover', (e) => e.preventDefault());
  }

  function button(text, onclick, props = {}) {
    return el('button', { type: 'button', ...props, 'aria-disabled': panel.busy ? 'true' : 'false', text,
      onclick: (e) => { if (e.currentTarget.getAttribute('aria-disabled') !== 'true') act(onclick); } });
  }

  function line(l) {
    return l ? el('span', { class: 'status kept-line', dataset: { state: l.state }, text: l.text }) : null;
  }

  function draw() {
    controls.status.dataset.state = panel.status.state;
    controls.status.textContent = panel.status.text;
    const files = panel.list?.files || [];
    const list = section.querySelector(`#${ids.list}`);
    list.replaceChildren(...files.map((f) => {
      const loaded = f.render ? loadedById(f.render) : null;
      const where = f.render ? `Loaded now as render #${f.render}${f.inPlace ? ', showing this picture' : ''}.` : 'Not loaded in the game now.';
      return el('li', { class: 'kept-item', dataset: { fp: f.fp } },
        el('label', { class: 'kept-tick' }, el('input', { type: 'checkbox', checked: panel.selected.has(f.fp),
          'aria-label': `Tick ${f.fp} for the export`,
          onchange: (e) => { if (e.target.checked) panel.selected.add(f.fp); else panel.selected.delete(f.fp); draw(); } })),
        thumbCanvas(panel.thumbs.get(f.fp)),
        el('div', { class: 'kept-facts' },
          el('strong', { text: f.fp }),
          el('span', { text: `${f.w} × ${f.h}, ${f.mips} levels, ${sizeText(f.bytes)}` }),
          el('span', { class: 'kept-where', text: where })),
        el('div', { class: 'kept-actions' },
          loaded && loaded.changed ? button('Restore this render', () => restoreOne(f.render, false), { class: 'restore-one' }) : null,
          loaded && loaded.changed ? button('Restore and forget', () => restoreOne(f.render, true), { class: 'danger restore-forget' }) : null,
          button('Forget', () => forget(f.fp), { class: 'forget-one' })));
    }));
    // Changed renders that no kept file stands for can be restored here too.
    const keptFps = new Set(files.map((f) => f.fp));
    const others = (panel.list?.loaded || []).filter((l) => l.changed && !keptFps.has(l.fp));
    controls.changed.replaceChildren(...(others.length ? [el('p', { class: 'hint', text: 'Changed renders that are not kept:' }),
      el('div', { class: 'row' }, ...others.map((l) => button(`Restore render #${l.id}`, () => restoreOne(l.id, false), { class: 'restore-one', dataset: { id: String(l.id) } })))] : []));
    controls.export.textContent = panel.selected.size ? `Export the ${panel.selected.size} ticked as a pack` : 'Export all as a pack';
    controls.export.setAttribute('aria-disabled', panel.busy || !files.length ? 'true' : 'false');
    controls.title.value = panel.title;
    controls.refresh.setAttribute('aria-disabled', panel.busy || !link.connected ? 'true' : 'false');

    const imp = panel.importing;
    const here = new Set(files.map((f) => f.fp));
    const loadedFps = new Map((panel.list?.loaded || []).filter((l) => l.fp).map((l) => [l.fp, l.id]));
    controls.importBox.replaceChildren(...(imp ? [
      imp.title ? el('p', { text: `Pack "${imp.title}"` }) : null,
      el('ul', { class: 'kept-list', id: 'pack-entries' }, ...imp.entries.map((e) => el('li', { class: 'kept-item', dataset: { fp: e.fp } },
        thumbCanvas(e.canvas),
        el('div', { class: 'kept-facts' },
          el('strong', { text: e.fp }),
          el('span', { text: `${e.header.width} × ${e.header.height}, ${e.header.mips} levels, ${sizeText(e.bytes.length)}` }),
          el('span', { text: [loadedFps.has(e.fp) ? `Matches render #${loadedFps.get(e.fp)} loaded now.` : 'No render of the game loaded now matches.',
            here.has(e.fp) && !e.line ? 'Kept here already.' : ''].join(' ') }),
          line(e.line))))),
      imp.refused.length ? el('ul', { class: 'refused', id: 'pack-refused' }, ...imp.refused.map((r) => el('li', { text: `${r.name}: refused. ${r.reason}` }))) : null,
      imp.done ? null : el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'pack-replace', checked: imp.replace, onchange: (e) => { imp.replace = e.target.checked; } }),
        el('span', { text: 'Replace the renders kept here already' })),
      el('div', { class: 'row' },
        imp.done ? null : button(`Add ${imp.entries.length === 1 ? 'this render' : `these ${imp.entries.length} renders`}`, importEntries, { class: 'primary', id: 'pack-add' }),
        button(imp.done ? 'Close' : 'Cancel', () => { panel.importing = null; }, { id: 'pack-cancel' })),
    ].filter(Boolean) : []));

    const loaded = panel.list?.loaded || [];
    controls.picturesBox.replaceChildren(...(panel.pictures.length ? [
      el('ul', { class: 'kept-list', id: 'pictures-list' }, ...panel.pictures.map((p, i) => el('li', { class: 'kept-item' },
        thumbCanvas(p.bitmap),
        el('div', { class: 'kept-facts' },
          el('strong', { text: p.name }),
          p.bitmap ? el('select', { 'aria-label': `Render for ${p.name}`, dataset: { index: String(i) },
            onchange: (e) => { p.target = e.target.value ? Number(e.target.value) : null; } },
          el('option', { value: '', text: 'No render' }),
          ...loaded.map((l) => el('option', { value: l.id, selected: l.id === p.target, text: `Render #${l.id} (${l.w} × ${l.h}${l.changed ? ', changed' : ''})` }))) : null,
          line(p.line))))),
      el('div', { class: 'row' }, button('Put them all, kept', putPictures, { class: 'primary', id: 'pictures-put' })),
    ] : []));
  }

  build();
  draw();
  opener?.addEventListener('click', () => show());
  function show() {
    if (dialog && !dialog.open) dialog.showModal();
    act(() => refresh());
  }
  link.addEventListener('closed', () => {
    // Render ids name renders of that game only.
    panel.list = null;
    panel.thumbs.clear();
    panel.pictures = [];
    say('none', 'Connect to the game to see the renders you keep.');
    draw();
  });

  return {
    refresh: (hello) => act(() => refresh(hello)),
    // Files dropped on the page: packs and keep files come here wherever they are dropped, and so do
    // several pictures dropped on the panel's box for them. False leaves the drop to the page.
    takeFiles(files, target = null) {
      const list = [...(files || [])];
      if (!list.length) return false;
      if (list.some((f) => /\.(zip|bin)$/i.test(f.name))) {
        if (dialog && !dialog.open) dialog.showModal();
        act(() => openFiles(list));
        return true;
      }
      if (target && controls.picturesZone.contains(target) && list.every((f) => f.type.startsWith('image/'))) {
        act(() => usePictures(list));
        return true;
      }
      return false;
    },
    get busy() { return panel.busy; },
  };
}

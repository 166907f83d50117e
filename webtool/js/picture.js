// The player's picture: decoded by the browser, then drawn at the render's size, so that what
// the preview shows is exactly what is sent (the module would otherwise stretch it).

export const FIT_MODES = {
  fill: 'Fill the square (the edges that stick out are cut off)',
  fit: 'Fit inside the square (transparent borders)',
  stretch: 'Stretch to the square',
};

// Where a picture of srcW x srcH goes on a target of dstW x dstH: the source rectangle
// (sx, sy, sw, sh) drawn into the destination rectangle (dx, dy, dw, dh). For "fill" the crop
// {zoom, cx, cy} chooses the part kept: zoom 1 is the largest square that fits, and cx, cy (0 to 1)
// place its centre on the picture; the square never leaves the picture.
export function fitRect(srcW, srcH, dstW, dstH, mode, crop = {}) {
  const full = { sx: 0, sy: 0, sw: srcW, sh: srcH, dx: 0, dy: 0, dw: dstW, dh: dstH };
  if (mode === 'stretch') return full;
  if (mode === 'fill') {
    const zoom = Math.min(MAX_ZOOM, Math.max(1, crop.zoom ?? 1));
    const scale = Math.max(dstW / srcW, dstH / srcH) * zoom;
    const sw = dstW / scale, sh = dstH / scale;
    const place = (c, size, whole) => Math.min(whole - size, Math.max(0, (c ?? 0.5) * whole - size / 2));
    return { ...full, sx: place(crop.cx, sw, srcW), sy: place(crop.cy, sh, srcH), sw, sh };
  }
  if (mode === 'fit') {
    const scale = Math.min(dstW / srcW, dstH / srcH);
    const dw = srcW * scale, dh = srcH * scale;
    return { ...full, dx: (dstW - dw) / 2, dy: (dstH - dh) / 2, dw, dh };
  }
  throw new Error(`Unknown fit mode "${mode}".`);
}

export const MAX_ZOOM = 8;

// How many times the picture is enlarged on its way into the render (above 1: it gets blurred).
export function enlargement(srcW, srcH, dstW, dstH, mode, crop) {
  const r = fitRect(srcW, srcH, dstW, dstH, mode, crop);
  return Math.max(r.dw / r.sw, r.dh / r.sh);
}

// The size to send for a render of w x h: the render's own size, shrunk (keeping its shape) when
// the pixels would not fit in one message of the link.
export function sendSize(w, h, maxPixels = 4096 * 4096) {
  if (w * h <= maxPixels) return { width: w, height: h };
  const s = Math.sqrt(maxPixels / (w * h));
  return { width: Math.max(1, Math.floor(w * s)), height: Math.max(1, Math.floor(h * s)) };
}

// Why a file is not taken as a picture before it is read, or null: its type says it is no picture.
export function pictureRefusal(file) {
  if (file.type && !file.type.startsWith('image/')) return `"${file.name}" is not a picture (its type is ${file.type}).`;
  return null;
}

const VECTOR_TYPES = new Set(['image/svg+xml']);

// Decodes a picture file (PNG, JPEG, WebP, GIF, BMP, SVG, whatever this browser reads) to an
// ImageBitmap-like object with width and height. A vector picture has no pixels of its own: it
// is drawn through an image element, its longer side vectorSide pixels.
export async function decodePictureFile(file, vectorSide = 2048) {
  const refusal = pictureRefusal(file);
  if (refusal) throw new Error(refusal);
  const vector = VECTOR_TYPES.has(file.type) || /\.svgz?$/i.test(file.name || '');
  try {
    if (!vector) return await createImageBitmap(file);
    const url = URL.createObjectURL(file);
    try {
      const img = new Image();
      img.src = url;
      await img.decode();
      const w0 = img.naturalWidth || vectorSide, h0 = img.naturalHeight || vectorSide;
      const k = vectorSide / Math.max(w0, h0);
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(w0 * k));
      canvas.height = Math.max(1, Math.round(h0 * k));
      canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
      return await createImageBitmap(canvas);
    } finally {
      URL.revokeObjectURL(url);
    }
  } catch {
    throw new Error(`"${file.name}" could not be read as a picture. Try a PNG or JPEG file.`);
  }
}

// Draws the picture onto `canvas` at width x height, as it will be sent, and returns the canvas.
export function drawFitted(canvas, picture, width, height, mode, crop) {
  canvas.width = width;
  canvas.height = height;
  canvas.classList.toggle('small', width < 256 && height < 256);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.clearRect(0, 0, width, height);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  const r = fitRect(picture.width, picture.height, width, height, mode, crop);
  ctx.drawImage(picture, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh);
  return canvas;
}

let worker = null;
let jobs = 0;
const waiting = new Map();

function fitWorker() {
  if (worker === null) {
    worker = false;
    try {
      if (typeof OffscreenCanvas === 'function' && typeof Worker === 'function') {
        worker = new Worker(new URL('./fit-worker.js', import.meta.url));
        worker.onmessage = ({ data }) => {
          const w = waiting.get(data.job);
          waiting.delete(data.job);
          if (w) (data.error ? w.reject(new Error(data.error)) : w.resolve(new Uint8Array(data.pixels)));
        };
        worker.onerror = () => {
          for (const w of waiting.values()) w.reject(new Error('the fitting worker stopped'));
          waiting.clear();
          worker = false;
        };
      }
    } catch {
      worker = false;
    }
  }
  return worker || null;
}

// The pixels to send, RGBA rows from the top: the picture drawn at width x height as drawFitted
// draws it, in a worker where the browser has one with OffscreenCanvas, else on this thread.
export async function fittedPixels(picture, width, height, mode, crop) {
  const w = fitWorker();
  if (w) {
    try {
      const copy = await createImageBitmap(picture);
      const job = ++jobs;
      const done = new Promise((resolve, reject) => waiting.set(job, { resolve, reject }));
      w.postMessage({ job, bitmap: copy, width, height, r: fitRect(picture.width, picture.height, width, height, mode, crop) }, [copy]);
      return await done;
    } catch { /* drawn here below */ }
  }
  return canvasPixels(drawFitted(document.createElement('canvas'), picture, width, height, mode, crop));
}

// The pixels of a canvas, RGBA rows from the top, as they are sent.
export function canvasPixels(canvas) {
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
}

// Paints RGBA pixels onto `canvas`; transparency shows the checkerboard behind it.
export function paintRgba(canvas, rgba, width, height) {
  canvas.width = width;
  canvas.height = height;
  // A small image shown large keeps its pixels sharp rather than blurred.
  canvas.classList.toggle('small', width < 256 && height < 256);
  const ctx = canvas.getContext('2d');
  ctx.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.byteLength), width, height), 0, 0);
}

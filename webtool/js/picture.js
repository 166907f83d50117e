// The player's picture: decoded by the browser, then drawn at the render's size, so that what
// the preview shows is exactly what is sent (the module would otherwise stretch it).

export const FIT_MODES = {
  fill: 'Fill the square (the edges that stick out are cut off)',
  fit: 'Fit inside the square (transparent borders)',
  stretch: 'Stretch to the square',
};

// Where a picture of srcW x srcH goes on a target of dstW x dstH: the source rectangle
// (sx, sy, sw, sh) drawn into the destination rectangle (dx, dy, dw, dh).
export function fitRect(srcW, srcH, dstW, dstH, mode) {
  const full = { sx: 0, sy: 0, sw: srcW, sh: srcH, dx: 0, dy: 0, dw: dstW, dh: dstH };
  if (mode === 'stretch') return full;
  const scale = mode === 'fill' ? Math.max(dstW / srcW, dstH / srcH) : Math.min(dstW / srcW, dstH / srcH);
  if (mode === 'fill') {
    const sw = dstW / scale, sh = dstH / scale;
    return { ...full, sx: (srcW - sw) / 2, sy: (srcH - sh) / 2, sw, sh };
  }
  if (mode === 'fit') {
    const dw = srcW * scale, dh = srcH * scale;
    return { ...full, dx: (dstW - dw) / 2, dy: (dstH - dh) / 2, dw, dh };
  }
  throw new Error(`Unknown fit mode "${mode}".`);
}

// The size to send for a render of w x h: the render's own size, shrunk (keeping its shape) when
// the pixels would not fit in one message of the link.
export function sendSize(w, h, maxPixels = 4096 * 4096) {
  if (w * h <= maxPixels) return { width: w, height: h };
  const s = Math.sqrt(maxPixels / (w * h));
  return { width: Math.max(1, Math.floor(w * s)), height: Math.max(1, Math.floor(h * s)) };
}

// Decodes a picture file (PNG, JPEG, WebP, GIF, BMP, whatever this browser reads) to an
// ImageBitmap-like object with width and height.
export async function decodePictureFile(file) {
  if (file.type && !file.type.startsWith('image/')) {
    throw new Error(`"${file.name}" is not a picture (its type is ${file.type}).`);
  }
  try {
    return await createImageBitmap(file);
  } catch {
    throw new Error(`"${file.name}" could not be read as a picture. Try a PNG or JPEG file.`);
  }
}

// Draws the picture onto `canvas` at width x height and returns its RGBA pixels, rows from the top.
export function drawFitted(canvas, picture, width, height, mode) {
  canvas.width = width;
  canvas.height = height;
  canvas.classList.toggle('small', width < 256 && height < 256);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.clearRect(0, 0, width, height);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  const r = fitRect(picture.width, picture.height, width, height, mode);
  ctx.drawImage(picture, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh);
  const data = ctx.getImageData(0, 0, width, height).data;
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

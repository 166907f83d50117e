// Draws the player's picture at the render's size and reads its pixels back, away from the page's
// own thread, so that the page stays responsive and the put's progress moves while a large
// picture is fitted. The page sends the picture, the size and the part of the picture to use.
self.onmessage = ({ data }) => {
  const { job, bitmap, width, height, r } = data;
  try {
    const canvas = new OffscreenCanvas(width, height);
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(bitmap, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh);
    const pixels = ctx.getImageData(0, 0, width, height).data;
    self.postMessage({ job, pixels: pixels.buffer }, [pixels.buffer]);
  } catch (e) {
    self.postMessage({ job, error: String(e && e.message || e) });
  } finally {
    bitmap.close();
  }
};

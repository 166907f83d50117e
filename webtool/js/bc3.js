// BC3 (DXT5) decoding to 8-bit RGBA, the way the module's own decoder reads its blocks: the alpha
// part in its eight- or six-value mode, the colour part in its four-colour mode when colour0 >
// colour1 and in its three-colour mode (fourth entry black) otherwise.

const BLOCK_BYTES = 16;

function expand565(c) {
  const r5 = c >> 11, g6 = (c >> 5) & 63, b5 = c & 31;
  return [r5 * 8 + (r5 >> 2), g6 * 4 + (g6 >> 4), b5 * 8 + (b5 >> 2)];
}

// Decodes the 16-byte block at `offset` into 64 bytes: 16 pixels, rows of four, RGBA each.
export function decodeBc3Block(bytes, offset = 0, out = new Uint8ClampedArray(64)) {
  const a = new Array(8);
  a[0] = bytes[offset];
  a[1] = bytes[offset + 1];
  if (a[0] > a[1]) {
    for (let k = 1; k < 7; ++k) a[k + 1] = Math.floor(((7 - k) * a[0] + k * a[1]) / 7);
  } else {
    for (let k = 1; k < 5; ++k) a[k + 1] = Math.floor(((5 - k) * a[0] + k * a[1]) / 5);
    a[6] = 0;
    a[7] = 255;
  }
  // The 48 bits of alpha indices exceed 32-bit integer arithmetic, so they are read in two
  // halves of 24 bits (eight 3-bit indices each).
  const lo = bytes[offset + 2] | (bytes[offset + 3] << 8) | (bytes[offset + 4] << 16);
  const hi = bytes[offset + 5] | (bytes[offset + 6] << 8) | (bytes[offset + 7] << 16);

  const c0 = bytes[offset + 8] | (bytes[offset + 9] << 8);
  const c1 = bytes[offset + 10] | (bytes[offset + 11] << 8);
  const p0 = expand565(c0), p1 = expand565(c1);
  const pal = [p0, p1, [0, 0, 0], [0, 0, 0]];
  for (let ch = 0; ch < 3; ++ch) {
    if (c0 > c1) {
      pal[2][ch] = Math.floor((2 * p0[ch] + p1[ch]) / 3);
      pal[3][ch] = Math.floor((p0[ch] + 2 * p1[ch]) / 3);
    } else {
      pal[2][ch] = (p0[ch] + p1[ch]) >> 1;
      pal[3][ch] = 0;
    }
  }
  const cbits = (bytes[offset + 12] | (bytes[offset + 13] << 8) | (bytes[offset + 14] << 16) |
                 (bytes[offset + 15] << 24)) >>> 0;
  for (let i = 0; i < 16; ++i) {
    const c = pal[(cbits >>> (2 * i)) & 3];
    const ai = i < 8 ? (lo >> (3 * i)) & 7 : (hi >> (3 * (i - 8))) & 7;
    out[4 * i] = c[0];
    out[4 * i + 1] = c[1];
    out[4 * i + 2] = c[2];
    out[4 * i + 3] = a[ai];
  }
  return out;
}

// The byte count of a BC3 image of width x height texels: whole 4 x 4 blocks, 16 bytes each.
export function bc3Size(width, height) {
  return Math.ceil(width / 4) * Math.ceil(height / 4) * BLOCK_BYTES;
}

// Decodes a whole BC3 image (blocks row by row, tightly packed) into width x height RGBA pixels.
// Blocks that reach past the right or bottom edge are cut there.
export function decodeBc3(bytes, width, height) {
  const need = bc3Size(width, height);
  if (bytes.length < need) {
    throw new Error(`The image data is too short: ${bytes.length} bytes where ${need} are needed.`);
  }
  const out = new Uint8ClampedArray(width * height * 4);
  const block = new Uint8ClampedArray(64);
  const bw = Math.ceil(width / 4), bh = Math.ceil(height / 4);
  for (let by = 0; by < bh; ++by) {
    for (let bx = 0; bx < bw; ++bx) {
      decodeBc3Block(bytes, (by * bw + bx) * BLOCK_BYTES, block);
      const rows = Math.min(4, height - by * 4), cols = Math.min(4, width - bx * 4);
      for (let y = 0; y < rows; ++y) {
        const dst = ((by * 4 + y) * width + bx * 4) * 4;
        out.set(block.subarray(y * 16, y * 16 + cols * 4), dst);
      }
    }
  }
  return out;
}

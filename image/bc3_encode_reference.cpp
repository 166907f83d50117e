// The encoder written literally, one step after the other, for the tests and the benchmark.
#include "image/bc3_encode.h"
#include "image/little_endian.h"

namespace {

// Rounds each 0..255 channel to the nearest step instead of truncating: red 128 gives (3968 + 127)
// / 255 = 16. 255 gives 31 or 63, so no field spills into its neighbour.
uint32_t To565(int r, int g, int b) {
  const int r5 = (r * 31 + 127) / 255;
  const int g6 = (g * 63 + 127) / 255;
  const int b5 = (b * 31 + 127) / 255;
  return uint32_t(r5 * 2048 + g6 * 32 + b5);
}

// Widens by repeating the top bits in the low ones, so 31 becomes 248 + 7 = 255 and 0 stays 0.
void From565(uint32_t c, int rgb[3]) {
  const int r5 = int(c >> 11), g6 = int((c >> 5) & 63), b5 = int(c & 31);
  rgb[0] = r5 * 8 + r5 / 4;
  rgb[1] = g6 * 4 + g6 / 16;
  rgb[2] = b5 * 8 + b5 / 4;
}

}  // namespace

void EncodeBc3BlockReference(const uint8_t in[64], uint8_t out[16]) {
  int amax = 0, amin = 255;
  for (int i = 0; i < 16; ++i) {
    const int a = in[4 * i + 3];
    if (a > amax) amax = a;
    if (a < amin) amin = a;
  }
  out[0] = uint8_t(amax);
  out[1] = uint8_t(amin);
  uint64_t abits = 0;
  // With a single alpha in the block, index 0 already names it exactly, so the bits stay zero.
  if (amax != amin) {
    int pal[8];
    pal[0] = amax;
    pal[1] = amin;
    // Steps between the ends, truncated: for 255 and 0 the first is 1530 / 7 = 218.
    for (int k = 1; k <= 6; ++k) pal[k + 1] = ((7 - k) * amax + k * amin) / 7;
    for (int i = 0; i < 16; ++i) {
      const int a = in[4 * i + 3];
      int best = 0, bestd = 1 << 30;
      for (int k = 0; k < 8; ++k) {
        const int d = a > pal[k] ? a - pal[k] : pal[k] - a;
        if (d < bestd) {
          bestd = d;
          best = k;
        }
      }
      abits |= uint64_t(best) << (3 * i);
    }
  }
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(abits >> (8 * i));

  int mn[3] = {255, 255, 255}, mx[3] = {0, 0, 0};
  int visible = 0;
  for (int i = 0; i < 16; ++i) {
    // Nearly transparent pixels do not stretch the colour box, though they still get an index
    // below.
    if (in[4 * i + 3] <= 7) continue;
    ++visible;
    for (int c = 0; c < 3; ++c) {
      const int v = in[4 * i + c];
      if (v < mn[c]) mn[c] = v;
      if (v > mx[c]) mx[c] = v;
    }
  }
  if (visible == 0) {
    for (int i = 8; i < 16; ++i) out[i] = 0;
    return;
  }

  const double cr = (mn[0] + mx[0]) * 0.5, cg = (mn[1] + mx[1]) * 0.5, cb = (mn[2] + mx[2]) * 0.5;
  double srg = 0.0, sbg = 0.0;
  for (int i = 0; i < 16; ++i) {
    if (in[4 * i + 3] <= 7) continue;
    const double dg = in[4 * i + 1] - cg;
    srg += (in[4 * i + 0] - cr) * dg;
    sbg += (in[4 * i + 2] - cb) * dg;
  }

  int e0[3], e1[3];
  e0[1] = mx[1];
  e1[1] = mn[1];
  // Green runs from high to low; red and blue flip when they fall as green rises, which picks the
  // box diagonal that follows the pixels.
  e0[0] = srg >= 0.0 ? mx[0] : mn[0];
  e1[0] = srg >= 0.0 ? mn[0] : mx[0];
  e0[2] = sbg >= 0.0 ? mx[2] : mn[2];
  e1[2] = sbg >= 0.0 ? mn[2] : mx[2];
  for (int c = 0; c < 3; ++c) {
    // Pulls both ends inward by a sixteenth of their span. d keeps its sign, so a flipped channel
    // shrinks too: 40 and 200 give -10, hence 50 and 190.
    const int d = (e0[c] - e1[c]) / 16;
    e0[c] -= d;
    e1[c] += d;
  }
  const uint32_t n = To565(e0[0], e0[1], e0[2]);
  const uint32_t o = To565(e1[0], e1[1], e1[2]);
  // A flipped red can make n the smaller. The indices are chosen after this swap, so they match
  // the stored order.
  const uint32_t color0 = n > o ? n : o;
  const uint32_t color1 = n > o ? o : n;
  PutLe16(out + 8, color0);
  PutLe16(out + 10, color1);
  if (color0 == color1) {
    for (int i = 12; i < 16; ++i) out[i] = 0;
    return;
  }

  int pal[4][3];
  From565(color0, pal[0]);
  From565(color1, pal[1]);
  for (int c = 0; c < 3; ++c) {
    pal[2][c] = (2 * pal[0][c] + pal[1][c]) / 3;
    pal[3][c] = (pal[0][c] + 2 * pal[1][c]) / 3;
  }
  uint32_t cbits = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0, bestd = 1 << 30;
    for (int k = 0; k < 4; ++k) {
      const int dr = in[4 * i + 0] - pal[k][0];
      const int dg = in[4 * i + 1] - pal[k][1];
      const int db = in[4 * i + 2] - pal[k][2];
      const int d = 3 * dr * dr + 6 * dg * dg + db * db;
      if (d < bestd) {
        bestd = d;
        best = k;
      }
    }
    cbits |= uint32_t(best) << (2 * i);
  }
  PutLe32(out + 12, cbits);
}

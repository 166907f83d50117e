/*
 * Decodes in plain integer arithmetic: bytes 0 to 7 become an eight-entry alpha table and sixteen
 * three-bit indices, bytes 8 to 15 a four-entry colour table and sixteen two-bit indices, and the
 * last loop looks both up for each pixel.
 */
#include "image/bc3_decode.h"

void DecodeBc3Block(const uint8_t in[16], uint8_t out_rgba[64]) {
  uint32_t a[8];
  a[0] = in[0];
  a[1] = in[1];
  if (a[0] > a[1]) {
    // Divisions truncate: ends 255 and 0 give a[2] = 1530 / 7 = 218 and a[3] = 1275 / 7 = 182.
    for (uint32_t k = 1; k < 7; ++k) a[k + 1] = ((7 - k) * a[0] + k * a[1]) / 7;
  } else {
    for (uint32_t k = 1; k < 5; ++k) a[k + 1] = ((5 - k) * a[0] + k * a[1]) / 5;
    a[6] = 0;
    a[7] = 255;
  }
  uint64_t abits = 0;
  for (int i = 0; i < 6; ++i) abits |= uint64_t(in[2 + i]) << (8 * i);

  const uint32_t c0 = in[8] | (uint32_t(in[9]) << 8);
  const uint32_t c1 = in[10] | (uint32_t(in[11]) << 8);
  uint32_t pal[4][3];
  const uint32_t ends[2] = {c0, c1};
  for (int e = 0; e < 2; ++e) {
    const uint32_t r5 = ends[e] >> 11, g6 = (ends[e] >> 5) & 63, b5 = ends[e] & 31;
    // The top bits refill the low ones, so 31 becomes 248 + 7 = 255.
    pal[e][0] = r5 * 8 + r5 / 4;
    pal[e][1] = g6 * 4 + g6 / 16;
    pal[e][2] = b5 * 8 + b5 / 4;
  }
  for (int ch = 0; ch < 3; ++ch) {
    if (c0 > c1) {
      pal[2][ch] = (2 * pal[0][ch] + pal[1][ch]) / 3;
      pal[3][ch] = (pal[0][ch] + 2 * pal[1][ch]) / 3;
    } else {
      pal[2][ch] = (pal[0][ch] + pal[1][ch]) / 2;
      pal[3][ch] = 0;
    }
  }

  const uint32_t cbits = in[12] | (uint32_t(in[13]) << 8) | (uint32_t(in[14]) << 16) | (uint32_t(in[15]) << 24);
  for (int i = 0; i < 16; ++i) {
    const uint32_t* c = pal[(cbits >> (2 * i)) & 3];
    uint8_t* p = out_rgba + 4 * i;
    p[0] = uint8_t(c[0]);
    p[1] = uint8_t(c[1]);
    p[2] = uint8_t(c[2]);
    // In BC3 the alpha block alone gives alpha; the three-colour mode's fourth entry is black.
    p[3] = uint8_t(a[(abits >> (3 * i)) & 7]);
  }
}

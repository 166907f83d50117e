// The best-quality encoder. Colour: endpoints along the principal axis of the block's colours,
// refined by least squares on the indices they give, then moved a step at a time in the 5:6:5
// grid while the error falls. Alpha: both palettes (eight values, and six with 0 and 255), each
// refined by least squares and a step search around it. Every error is the one the decoder shows:
// the palettes are expanded and interpolated in integers exactly as DecodeBc3Block does, and the
// colour block is always in its four-colour form (color0 > color1, or both alike with every index
// 0), which reads the same on every BC3 decoder. The colour error weighs every pixel alike, so
// that nearly transparent pixels keep their colour. Everything is deterministic: the same block
// gives the same bytes on every thread and every run.
#include <cstdint>

#include "image/bc3_encode.h"
#include "image/cpu_features.h"
#include "image/image_dispatch.h"

namespace {

// Chosen on the benchmark's pictures: a second pass of steps buys a few hundredths of a dB for
// half as much time again.
constexpr int kColourRefinements = 2;  // least-squares rounds while the error falls
constexpr int kColourStepPasses = 1;   // passes of single steps over the six endpoint channels
constexpr int kAlphaRefinements = 2;
constexpr int kAlphaStep = 1;  // each alpha endpoint is also tried this far either way

// The decoder's expansions of 5 and 6 bits to 8, and its divisions by 3 of the interpolation.
struct Tables {
  uint8_t from5[32], from6[64], third[766];
  constexpr Tables() : from5(), from6(), third() {
    for (int v = 0; v < 32; ++v) from5[v] = uint8_t(v * 8 + v / 4);
    for (int v = 0; v < 64; ++v) from6[v] = uint8_t(v * 4 + v / 16);
    for (int v = 0; v < 766; ++v) third[v] = uint8_t(v / 3);
  }
};
constexpr Tables kT;

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// An endpoint in the 5:6:5 grid.
struct Grid {
  int c[3];  // red 0..31, green 0..63, blue 0..31
};
constexpr int kGridMax[3] = {31, 63, 31};

uint32_t Pack(const Grid& g) { return uint32_t(g.c[0]) << 11 | uint32_t(g.c[1]) << 5 | uint32_t(g.c[2]); }

Grid ToGrid(const float e[3]) {
  Grid g;
  for (int ch = 0; ch < 3; ++ch) {
    const float scaled = e[ch] * float(kGridMax[ch]) / 255.0f + 0.5f;
    g.c[ch] = Clamp(scaled < 0 ? 0 : int(scaled), 0, kGridMax[ch]);
  }
  return g;
}

struct ColourFit {
  uint32_t c0, c1, bits;
  int error;
};

// The block's pixels twice: per channel for the arithmetic in floats, and packed for the error
// sums (red and green as two 16-bit halves of one lane, blue alone), 4 pixels a vector.
struct Pixels {
  int px[16][3];
  alignas(32) int32_t rg[16], b[16];
  ImageIsa isa;  // the instruction set of the error sums (each gives the same sums)
};

// The palette of endpoints hi > lo (or alike) as the decoder expands and interpolates it.
struct ColourPalette {
  int32_t rg[4], b[4];
};

ColourPalette MakePalette(const Grid& hi, const Grid& lo) {
  const int r0 = kT.from5[hi.c[0]], g0 = kT.from6[hi.c[1]], b0 = kT.from5[hi.c[2]];
  const int r1 = kT.from5[lo.c[0]], g1 = kT.from6[lo.c[1]], b1 = kT.from5[lo.c[2]];
  ColourPalette p;
  p.rg[0] = r0 | g0 << 16;
  p.rg[1] = r1 | g1 << 16;
  p.rg[2] = kT.third[2 * r0 + r1] | kT.third[2 * g0 + g1] << 16;
  p.rg[3] = kT.third[r0 + 2 * r1] | kT.third[g0 + 2 * g1] << 16;
  p.b[0] = b0, p.b[1] = b1, p.b[2] = kT.third[2 * b0 + b1], p.b[3] = kT.third[b0 + 2 * b1];
  return p;
}

// Each pixel's nearest entry and the sum of the squared distances. Ties go to the lowest index;
// where both endpoints are alike the four entries are too, and every index is 0. The score
// 4 * distance + index orders by distance, then index (distances stay below 2^18).
#if SABLETINT_X64
SABLETINT_TARGET_AVX2
inline __m256i ScoreAvx2(__m256i rg, __m256i b, __m256i rg_k, __m256i b_k, int k) {
  const __m256i drg = _mm256_sub_epi16(rg, rg_k), db = _mm256_sub_epi16(b, b_k);
  const __m256i d = _mm256_add_epi32(_mm256_madd_epi16(drg, drg), _mm256_madd_epi16(db, db));
  return _mm256_add_epi32(_mm256_slli_epi32(d, 2), _mm256_set1_epi32(k));
}

SABLETINT_TARGET_AVX2
void NearestEntriesAvx2(const Pixels& px, const ColourPalette& pal, uint32_t* bits, int* error) {
  const __m256i rg_0 = _mm256_set1_epi32(pal.rg[0]), rg_1 = _mm256_set1_epi32(pal.rg[1]);
  const __m256i rg_2 = _mm256_set1_epi32(pal.rg[2]), rg_3 = _mm256_set1_epi32(pal.rg[3]);
  const __m256i b_0 = _mm256_set1_epi32(pal.b[0]), b_1 = _mm256_set1_epi32(pal.b[1]);
  const __m256i b_2 = _mm256_set1_epi32(pal.b[2]), b_3 = _mm256_set1_epi32(pal.b[3]);
  __m256i sum = _mm256_setzero_si256(), idx[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i rg = _mm256_load_si256(reinterpret_cast<const __m256i*>(px.rg + 8 * h));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(px.b + 8 * h));
    const __m256i best =
        _mm256_min_epi32(_mm256_min_epi32(ScoreAvx2(rg, b, rg_0, b_0, 0), ScoreAvx2(rg, b, rg_1, b_1, 1)),
                         _mm256_min_epi32(ScoreAvx2(rg, b, rg_2, b_2, 2), ScoreAvx2(rg, b, rg_3, b_3, 3)));
    sum = _mm256_add_epi32(sum, _mm256_srli_epi32(best, 2));
    idx[h] = _mm256_and_si256(best, _mm256_set1_epi32(3));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  *error = _mm_cvtsi128_si32(s);
  const __m256i shift0 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i shift1 = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  const __m256i all = _mm256_or_si256(_mm256_sllv_epi32(idx[0], shift0), _mm256_sllv_epi32(idx[1], shift1));
  __m128i v = _mm_or_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0xB1));
  *bits = uint32_t(_mm_cvtsi128_si32(v));
  // Legacy SSE code after dirty upper halves runs far slower on some processors.
  _mm256_zeroupper();
}
#endif

#if SABLETINT_X64
void NearestEntriesSse2(const Pixels& px, const ColourPalette& pal, uint32_t* bits, int* error) {
  __m128i rg_k[4], b_k[4];
  for (int k = 0; k < 4; ++k) rg_k[k] = _mm_set1_epi32(pal.rg[k]), b_k[k] = _mm_set1_epi32(pal.b[k]);
  __m128i sum = _mm_setzero_si128(), packed[4];
  for (int q = 0; q < 4; ++q) {
    const __m128i rg = _mm_load_si128(reinterpret_cast<const __m128i*>(px.rg + 4 * q));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(px.b + 4 * q));
    __m128i best = _mm_set1_epi32(INT32_MAX);
    for (int k = 0; k < 4; ++k) {
      const __m128i drg = _mm_sub_epi16(rg, rg_k[k]), db = _mm_sub_epi16(b, b_k[k]);
      const __m128i d = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
      const __m128i score = _mm_add_epi32(_mm_slli_epi32(d, 2), _mm_set1_epi32(k));
      const __m128i lower = _mm_cmplt_epi32(score, best);
      best = _mm_or_si128(_mm_and_si128(lower, score), _mm_andnot_si128(lower, best));
    }
    sum = _mm_add_epi32(sum, _mm_srli_epi32(best, 2));
    packed[q] = _mm_and_si128(best, _mm_set1_epi32(3));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  *error = _mm_cvtsi128_si32(sum);
  __m128i ix = _mm_packus_epi16(_mm_packs_epi32(packed[0], packed[1]), _mm_packs_epi32(packed[2], packed[3]));
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi16(0xFF)), _mm_slli_epi16(_mm_srli_epi16(ix, 8), 2));
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(_mm_srli_epi32(ix, 16), 4));
  ix = _mm_packus_epi16(_mm_packs_epi32(ix, ix), ix);
  *bits = uint32_t(_mm_cvtsi128_si32(ix));
}
#endif

void NearestEntriesScalar(const Pixels& px, const ColourPalette& pal, uint32_t* bits, int* error) {
  *bits = 0;
  *error = 0;
  for (int i = 0; i < 16; ++i) {
    int best = 0, bestd = 1 << 30;
    for (int k = 0; k < 4; ++k) {
      const int dr = px.px[i][0] - (pal.rg[k] & 0xFFFF), dg = px.px[i][1] - (pal.rg[k] >> 16);
      const int db = px.px[i][2] - pal.b[k];
      const int d = dr * dr + dg * dg + db * db;
      if (d < bestd) bestd = d, best = k;
    }
    *bits |= uint32_t(best) << (2 * i);
    *error += bestd;
  }
}

void NearestEntries(const Pixels& px, const ColourPalette& pal, uint32_t* bits, int* error) {
#if SABLETINT_X64
  if (px.isa == kIsaAvx2) return NearestEntriesAvx2(px, pal, bits, error);
  if (px.isa == kIsaSse2) return NearestEntriesSse2(px, pal, bits, error);
#endif
  NearestEntriesScalar(px, pal, bits, error);
}

// The decoder's error for endpoints a and b in the order that makes color0 > color1, and the
// indices that reach it.
ColourFit Evaluate(const Pixels& px, const Grid& a, const Grid& b) {
  uint32_t c0 = Pack(a), c1 = Pack(b);
  const bool swap = c0 < c1;
  ColourFit fit{swap ? c1 : c0, swap ? c0 : c1, 0, 0};
  NearestEntries(px, swap ? MakePalette(b, a) : MakePalette(a, b), &fit.bits, &fit.error);
  return fit;
}

// Endpoints (in 8-bit units) that minimise the squared error for the fit's indices: each pixel is
// w * E0 + (1 - w) * E1 with w = 1, 0, 2/3, 1/3 for indices 0..3. The sums are taken in thirds,
// in integers. False when the indices leave the two
// unsettled (all on one endpoint's side).
bool LeastSquares(const Pixels& pixels, uint32_t bits, float e0[3], float e1[3]) {
  // Three times each index's weight of color0; the rest, 3 - w, is color1's.
  static constexpr int kThirds[4] = {3, 0, 2, 1};
  int aa = 0, sw = 0, ap[3] = {0, 0, 0}, total[3] = {0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    const int w = kThirds[(bits >> (2 * i)) & 3];
    aa += w * w, sw += w;
    for (int ch = 0; ch < 3; ++ch) ap[ch] += w * pixels.px[i][ch], total[ch] += pixels.px[i][ch];
  }
  const int ab = 3 * sw - aa, bb = 144 - 6 * sw + aa;
  const int det = aa * bb - ab * ab;
  if (det <= 0) return false;
  const float scale = 3.0f / float(det);
  for (int ch = 0; ch < 3; ++ch) {
    const int bp = 3 * total[ch] - ap[ch];
    e0[ch] = float(ap[ch] * bb - bp * ab) * scale;
    e1[ch] = float(bp * aa - ap[ch] * ab) * scale;
  }
  return true;
}

ColourFit FitColour(const uint8_t in[64], ImageIsa isa) {
  Pixels pixels;
  auto& px = pixels.px;
  float mean[3] = {0, 0, 0};
  for (int i = 0; i < 16; ++i) {
    for (int ch = 0; ch < 3; ++ch) {
      px[i][ch] = in[4 * i + ch];
      mean[ch] += float(px[i][ch]);
    }
    pixels.rg[i] = px[i][0] | px[i][1] << 16;
    pixels.b[i] = px[i][2];
  }
  pixels.isa = isa;
  for (float& m : mean) m /= 16.0f;
  float cov[6] = {0, 0, 0, 0, 0, 0};  // rr, rg, rb, gg, gb, bb
  for (int i = 0; i < 16; ++i) {
    const float r = float(px[i][0]) - mean[0], g = float(px[i][1]) - mean[1], b = float(px[i][2]) - mean[2];
    cov[0] += r * r, cov[1] += r * g, cov[2] += r * b, cov[3] += g * g, cov[4] += g * b, cov[5] += b * b;
  }
  // The principal axis by power iteration from the channel of the widest spread.
  float axis[3] = {cov[0], cov[1], cov[2]};
  if (cov[3] >= cov[0] && cov[3] >= cov[5]) axis[0] = cov[1], axis[1] = cov[3], axis[2] = cov[4];
  if (cov[5] > cov[0] && cov[5] > cov[3]) axis[0] = cov[2], axis[1] = cov[4], axis[2] = cov[5];
  for (int step = 0; step < 6; ++step) {
    const float x = cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2];
    const float y = cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2];
    const float z = cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2];
    const float m = x * x + y * y + z * z;
    if (m < 1e-12f) break;
    float scale = 1.0f / m;
    // Keep the vector near unit length without a square root: divide by its largest part.
    const float ax = x < 0 ? -x : x, ay = y < 0 ? -y : y, az = z < 0 ? -z : z;
    const float big = ax > ay ? (ax > az ? ax : az) : (ay > az ? ay : az);
    scale = 1.0f / big;
    axis[0] = x * scale, axis[1] = y * scale, axis[2] = z * scale;
  }
  const float norm = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  float tmin = 0, tmax = 0;
  if (norm > 1e-12f) {
    tmin = 1e30f, tmax = -1e30f;
    for (int i = 0; i < 16; ++i) {
      const float t = ((float(px[i][0]) - mean[0]) * axis[0] + (float(px[i][1]) - mean[1]) * axis[1] +
                       (float(px[i][2]) - mean[2]) * axis[2]) /
                      norm;
      tmin = t < tmin ? t : tmin;
      tmax = t > tmax ? t : tmax;
    }
  }
  float e0[3], e1[3];
  for (int ch = 0; ch < 3; ++ch) e0[ch] = mean[ch] + tmax * axis[ch], e1[ch] = mean[ch] + tmin * axis[ch];
  Grid a = ToGrid(e0), b = ToGrid(e1);
  ColourFit best = Evaluate(pixels, a, b);
  for (int round = 0; round < kColourRefinements && best.error > 0; ++round) {
    if (!LeastSquares(pixels, best.bits, e0, e1)) break;
    const Grid na = ToGrid(e0), nb = ToGrid(e1);
    const ColourFit fit = Evaluate(pixels, na, nb);
    if (fit.error >= best.error) break;
    best = fit, a = na, b = nb;
  }
  // Each channel of each endpoint first a step towards where the last least-squares solution
  // lies (color0's for the endpoint that is color0), the other way only when that did not help.
  const bool a_first = Pack(a) >= Pack(b);
  const float* toward[2] = {a_first ? e0 : e1, a_first ? e1 : e0};
  for (int pass = 0; pass < kColourStepPasses && best.error > 0; ++pass) {
    bool moved = false;
    for (int end = 0; end < 2; ++end)
      for (int ch = 0; ch < 3; ++ch) {
        const int held = (end == 0 ? a : b).c[ch];
        const int first = toward[end][ch] * float(kGridMax[ch]) / 255.0f >= float(held) ? 1 : -1;
        for (int dir = first, tries = 0; tries < 2; dir = -dir, ++tries) {
          Grid na = a, nb = b;
          Grid& g = end == 0 ? na : nb;
          const int v = g.c[ch] + dir;
          if (v < 0 || v > kGridMax[ch]) continue;
          g.c[ch] = v;
          const ColourFit fit = Evaluate(pixels, na, nb);
          if (fit.error < best.error) {
            best = fit, a = na, b = nb, moved = true;
            break;
          }
        }
      }
    if (!moved) break;
  }
  return best;
}

struct AlphaFit {
  int a0, a1;
  uint64_t bits;
  int error;
};

// The decoder's palette for a0 and a1: eight values when a0 > a1, else six with 0 and 255.
void AlphaPalette(int a0, int a1, int pal[8]) {
  pal[0] = a0, pal[1] = a1;
  if (a0 > a1) {
    for (int k = 1; k < 7; ++k) pal[k + 1] = ((7 - k) * a0 + k * a1) / 7;
  } else {
    for (int k = 1; k < 5; ++k) pal[k + 1] = ((5 - k) * a0 + k * a1) / 5;
    pal[6] = 0, pal[7] = 255;
  }
}

// Each alpha's nearest palette value (ties to the lowest index) and the squared errors' sum.
AlphaFit EvaluateAlpha(const int a[16], int a0, int a1, ImageIsa isa) {
  int pal[8];
  AlphaPalette(a0, a1, pal);
  AlphaFit fit{a0, a1, 0, 0};
#if SABLETINT_X64
  if (isa != kIsaScalar) {
    const __m128i av = _mm_packus_epi16(_mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4))),
                                        _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 8)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 12))));
    __m128i pk = _mm_set1_epi8(char(pal[0]));
    __m128i best = _mm_or_si128(_mm_subs_epu8(av, pk), _mm_subs_epu8(pk, av));
    __m128i idx = _mm_setzero_si128();
    for (int k = 1; k < 8; ++k) {
      pk = _mm_set1_epi8(char(pal[k]));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(av, pk), _mm_subs_epu8(pk, av));
      const __m128i nb = _mm_min_epu8(best, d);
      const __m128i kept = _mm_cmpeq_epi8(nb, best);
      idx = _mm_or_si128(_mm_and_si128(kept, idx), _mm_andnot_si128(kept, _mm_set1_epi8(char(k))));
      best = nb;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(best, zero), hi = _mm_unpackhi_epi8(best, zero);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    fit.error = _mm_cvtsi128_si32(sum);
    // 16 three-bit indices into 48 bits: merge neighbours at 16, 32 and 64 bits.
    __m128i t = _mm_or_si128(_mm_and_si128(idx, _mm_set1_epi16(0xFF)), _mm_slli_epi16(_mm_srli_epi16(idx, 8), 3));
    t = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(_mm_srli_epi32(t, 16), 6));
    t = _mm_or_si128(_mm_and_si128(t, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(_mm_srli_epi64(t, 32), 12));
    fit.bits = uint64_t(_mm_cvtsi128_si64(t)) | uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t))) << 24;
    return fit;
  }
#endif
  for (int i = 0; i < 16; ++i) {
    int best = 0, bestd = 1 << 30;
    for (int k = 0; k < 8; ++k) {
      const int d = (a[i] - pal[k]) * (a[i] - pal[k]);
      if (d < bestd) bestd = d, best = k;
    }
    fit.bits |= uint64_t(best) << (3 * i);
    fit.error += bestd;
  }
  return fit;
}

// Least squares on the fit's indices for the two endpoints (the fixed 0 and 255 of the six-value
// palette take no part); then a step search around the rounded result. The palette's form (which
// endpoint is larger) is kept.
AlphaFit RefineAlpha(const int a[16], AlphaFit best, ImageIsa isa) {
  const bool eight = best.a0 > best.a1;
  // Each index's weight of a0, in 35ths (7ths for eight values, 5ths for six); the fixed 0 and 255
  // of the six-value palette take no part (weight -1).
  static constexpr int kEight[8] = {35, 0, 30, 25, 20, 15, 10, 5}, kSix[8] = {35, 0, 28, 21, 14, 7, -1, -1};
  const int* weight = eight ? kEight : kSix;
  for (int round = 0; round < kAlphaRefinements && best.error > 0; ++round) {
    int64_t aa = 0, ab = 0, bb = 0, ap = 0, bp = 0;
    for (int i = 0; i < 16; ++i) {
      const int w = weight[(best.bits >> (3 * i)) & 7];
      if (w < 0) continue;
      const int v = 35 - w;
      aa += w * w, ab += w * v, bb += v * v, ap += w * a[i], bp += v * a[i];
    }
    const int64_t det = aa * bb - ab * ab;
    if (det <= 0) break;
    // The solution is 35 (ap bb - bp ab) / det; rounded half up, as a float would be.
    const double scale = 35.0 / double(det);
    const int n0 = Clamp(int(double(ap * bb - bp * ab) * scale + 255.5) - 255, 0, 255);
    const int n1 = Clamp(int(double(bp * aa - ap * ab) * scale + 255.5) - 255, 0, 255);
    if (eight ? n0 <= n1 : n0 > n1) break;
    const AlphaFit fit = EvaluateAlpha(a, n0, n1, isa);
    if (fit.error >= best.error) break;
    best = fit;
  }
  const int c0 = best.a0, c1 = best.a1;
  for (int d0 = -kAlphaStep; d0 <= kAlphaStep; ++d0)
    for (int d1 = -kAlphaStep; d1 <= kAlphaStep; ++d1) {
      const int n0 = c0 + d0, n1 = c1 + d1;
      // One endpoint at a time: moving both at once seldom helps where moving each alone did not.
      if ((d0 == 0) == (d1 == 0) || n0 < 0 || n0 > 255 || n1 < 0 || n1 > 255) continue;
      if (eight ? n0 <= n1 : n0 > n1) continue;
      const AlphaFit fit = EvaluateAlpha(a, n0, n1, isa);
      if (fit.error < best.error) best = fit;
    }
  return best;
}

AlphaFit FitAlpha(const uint8_t in[64], ImageIsa isa) {
  int a[16];
  int lo = 255, hi = 0, inner_lo = 255, inner_hi = 0;
  for (int i = 0; i < 16; ++i) {
    a[i] = in[4 * i + 3];
    lo = a[i] < lo ? a[i] : lo;
    hi = a[i] > hi ? a[i] : hi;
    if (a[i] != 0 && a[i] != 255) {
      inner_lo = a[i] < inner_lo ? a[i] : inner_lo;
      inner_hi = a[i] > inner_hi ? a[i] : inner_hi;
    }
  }
  if (lo == hi) return AlphaFit{hi, lo, 0, 0};
  AlphaFit best = RefineAlpha(a, EvaluateAlpha(a, hi, lo, isa), isa);
  // The six-value palette where the block reaches 0 or 255 and has values between.
  if ((lo == 0 || hi == 255) && best.error > 0) {
    const AlphaFit six = inner_lo > inner_hi ? EvaluateAlpha(a, 0, 255, isa)
                                             : RefineAlpha(a, EvaluateAlpha(a, inner_lo, inner_hi, isa), isa);
    if (six.error < best.error) best = six;
  }
  return best;
}

}  // namespace

void EncodeBc3BlockBest(const uint8_t in[64], uint8_t out[16]) {
  const ImageIsa isa = CurrentImageIsa();
  const AlphaFit alpha = FitAlpha(in, isa);
  out[0] = uint8_t(alpha.a0);
  out[1] = uint8_t(alpha.a1);
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(alpha.bits >> (8 * i));
  const ColourFit colour = FitColour(in, isa);
  out[8] = uint8_t(colour.c0);
  out[9] = uint8_t(colour.c0 >> 8);
  out[10] = uint8_t(colour.c1);
  out[11] = uint8_t(colour.c1 >> 8);
  const uint32_t bits = colour.c0 == colour.c1 ? 0 : colour.bits;
  for (int i = 0; i < 4; ++i) out[12 + i] = uint8_t(bits >> (8 * i));
}

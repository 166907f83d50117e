// The encoder in integers. The covariance signs are those of the double-precision sums: every
// term is a multiple of 1/4 far below 2^53, so the double sums are exact and four times them are
// the integer sums below. The colour search compares 2 * (p . Ck) - |Ck|^2 (weighted 3:6:1),
// which orders the entries exactly as the distances do, with the entry's rank in the low bits so
// that one maximum also settles ties towards the lowest index.
#include <cstdint>
#include <cstring>

#include "image/bc3_encode.h"
#include "image/cpu_features.h"
#include "image/image_dispatch.h"

namespace {

// The roundings of the endpoint conversions, as tables: (v * 31 + 127) / 255, (v * 63 + 127) /
// 255, the expansions back to 8 bits, and the divisions by 3 of the palette's interpolation.
struct Tables {
  // third is indexed by 2 * x + y with both at most 255, so its last index is 765.
  uint8_t to5[256], to6[256], from5[32], from6[64], third[766];
  constexpr Tables() : to5(), to6(), from5(), from6(), third() {
    for (int v = 0; v < 256; ++v) {
      // Adding 127 rounds to the nearest step: 128 gives 4095 / 255 = 16, and 255 gives 8032 / 255
      // = 31.
      to5[v] = uint8_t((v * 31 + 127) / 255);
      to6[v] = uint8_t((v * 63 + 127) / 255);
    }
    for (int v = 0; v < 32; ++v) from5[v] = uint8_t(v * 8 + v / 4);
    for (int v = 0; v < 64; ++v) from6[v] = uint8_t(v * 4 + v / 16);
    for (int v = 0; v < 766; ++v) third[v] = uint8_t(v / 3);
  }
};
constexpr Tables kT;

// The channels index the tables directly, so each must lie in 0 to 255. Red lands in the top five
// bits, blue in the lowest five.
inline uint32_t To565(int r, int g, int b) { return uint32_t(kT.to5[r]) << 11 | uint32_t(kT.to6[g]) << 5 | kT.to5[b]; }

// Endpoints from the visible box and the two covariance signs: color0 >= color1.
SABLETINT_INLINE void ChooseEnds(int mnr, int mng, int mnb, int mxr, int mxg, int mxb, bool red_with_green,
                                 bool blue_with_green, uint32_t* color0, uint32_t* color1) {
  // Green sets the direction of the line: its maximum is in the first end. Red or blue joins with
  // its maximum there when it rises with green, and with its minimum when it falls.
  int r0 = red_with_green ? mxr : mnr, r1 = red_with_green ? mnr : mxr;
  int g0 = mxg, g1 = mng;
  int b0 = blue_with_green ? mxb : mnb, b1 = blue_with_green ? mnb : mxb;
  // Each end moves inwards by a sixteenth of the range. A reversed channel has a negative step, so
  // it shrinks too: red ends 20 and 180 give -10, hence 30 and 170. A range below 16 stays as it
  // is.
  const int dr = (r0 - r1) / 16, dg = (g0 - g1) / 16, db = (b0 - b1) / 16;
  r0 -= dr, r1 += dr, g0 -= dg, g1 += dg, b0 -= db, b1 += db;
  // Swapping the ends costs nothing, because indices are chosen later from the ordered pair. The
  // order selects the four-colour mode; equal values are left for the caller to handle.
  const uint32_t n = To565(r0, g0, b0), o = To565(r1, g1, b1);
  *color0 = n > o ? n : o;
  *color1 = n > o ? o : n;
}

// The four palette colours of color0 > color1, per channel.
struct Palette {
  int r[4], g[4], b[4];
};

// Uses the same expansion and truncating thirds as DecodeBc3Block, so the search measures
// distances to the colours that decoding will really produce. A change to one needs the same
// change in the other.
SABLETINT_INLINE Palette ExpandPalette(uint32_t c0, uint32_t c1) {
  Palette p;
  p.r[0] = kT.from5[c0 >> 11], p.g[0] = kT.from6[(c0 >> 5) & 63], p.b[0] = kT.from5[c0 & 31];
  p.r[1] = kT.from5[c1 >> 11], p.g[1] = kT.from6[(c1 >> 5) & 63], p.b[1] = kT.from5[c1 & 31];
  p.r[2] = kT.third[2 * p.r[0] + p.r[1]], p.r[3] = kT.third[p.r[0] + 2 * p.r[1]];
  p.g[2] = kT.third[2 * p.g[0] + p.g[1]], p.g[3] = kT.third[p.g[0] + 2 * p.g[1]];
  p.b[2] = kT.third[2 * p.b[0] + p.b[1]], p.b[3] = kT.third[p.b[0] + 2 * p.b[1]];
  return p;
}

// Matches the decoder's eight-value mode, which needs amax > amin. The ends come first and the
// steps between them descend: 200 and 60 give 200, 60, 180, 160, 140, 120, 100, 80.
inline void AlphaPalette(int amax, int amin, int pal[8]) {
  pal[0] = amax;
  pal[1] = amin;
  for (int k = 1; k <= 6; ++k) pal[k + 1] = ((7 - k) * amax + k * amin) / 7;
}

// Fills only the colour half, low byte first; bytes 0 to 7 belong to the alpha part and stay
// untouched.
inline void PutColours(uint8_t* out, uint32_t c0, uint32_t c1, uint32_t bits) {
  out[8] = uint8_t(c0);
  out[9] = uint8_t(c0 >> 8);
  out[10] = uint8_t(c1);
  out[11] = uint8_t(c1 >> 8);
  out[12] = uint8_t(bits);
  out[13] = uint8_t(bits >> 8);
  out[14] = uint8_t(bits >> 16);
  out[15] = uint8_t(bits >> 24);
}

// Alpha is fitted over all sixteen pixels, but the colour ends only over those with alpha of at
// least 8. The vector path must keep the same threshold, roundings and tie rules to give the same
// bytes.
void EncodeScalar(const uint8_t in[64], uint8_t out[16]) {
  int amax = 0, amin = 255;
  int mn[3] = {255, 255, 255}, mx[3] = {0, 0, 0};
  bool any_visible = false;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = in + 4 * i;
    amax = p[3] > amax ? p[3] : amax;
    amin = p[3] < amin ? p[3] : amin;
    if (p[3] < 8) continue;
    any_visible = true;
    for (int c = 0; c < 3; ++c) {
      mn[c] = p[c] < mn[c] ? p[c] : mn[c];
      mx[c] = p[c] > mx[c] ? p[c] : mx[c];
    }
  }
  out[0] = uint8_t(amax);
  out[1] = uint8_t(amin);
  uint64_t abits = 0;
  // With equal ends every index stays 0, which decodes to amax itself even though equal ends
  // select the six-value mode.
  if (amax != amin) {
    int pal[8];
    AlphaPalette(amax, amin, pal);
    for (int i = 0; i < 16; ++i) {
      const int a = in[4 * i + 3];
      // 256 exceeds any possible difference, so entry 0 is always taken first; the strict
      // comparison below then keeps the lowest index on a tie.
      int best = 0, bestd = 256;
      for (int k = 0; k < 8; ++k) {
        const int d = a > pal[k] ? a - pal[k] : pal[k] - a;
        if (d < bestd) bestd = d, best = k;
      }
      abits |= uint64_t(best) << (3 * i);
    }
  }
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(abits >> (8 * i));
  // No pixel passed the threshold, so mn and mx still hold their starting values and describe no
  // box. The colour part becomes all zero.
  if (!any_visible) {
    PutColours(out, 0, 0, 0);
    return;
  }
  // Minimum plus maximum is twice the box centre. Doubling the pixel as well avoids halves: for a
  // range of 10 to 15 the sum is 25, and a value of 12 gives 24 - 25 = -1.
  const int sr = mn[0] + mx[0], sg = mn[1] + mx[1], sb = mn[2] + mx[2];
  int srg = 0, sbg = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = in + 4 * i;
    if (p[3] < 8) continue;
    const int dg = 2 * p[1] - sg;
    srg += (2 * p[0] - sr) * dg;
    sbg += (2 * p[2] - sb) * dg;
  }
  uint32_t c0, c1;
  ChooseEnds(mn[0], mn[1], mn[2], mx[0], mx[1], mx[2], srg >= 0, sbg >= 0, &c0, &c1);
  // Equal ends select the three-colour mode when decoded, but index 0 still means c0, so zero
  // indices are right for every pixel.
  if (c0 == c1) {
    PutColours(out, c0, c1, 0);
    return;
  }
  const Palette pal = ExpandPalette(c0, c1);
  uint32_t bits = 0;
  // Pixels left out of the box still need an index, so they are searched like the others.
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = in + 4 * i;
    // The largest weighted distance is 10 * 255 * 255 = 650250, well below this start.
    int best = 0, bestd = 1 << 30;
    for (int k = 0; k < 4; ++k) {
      const int dr = p[0] - pal.r[k], dg = p[1] - pal.g[k], db = p[2] - pal.b[k];
      const int d = 3 * dr * dr + 6 * dg * dg + db * db;
      if (d < bestd) bestd = d, best = k;
    }
    bits |= uint32_t(best) << (2 * i);
  }
  PutColours(out, c0, c1, bits);
}

#if SABLETINT_X64

// Each step folds the upper half of what remains onto the lower, 16 bytes down to 1. Only the
// lowest byte is the answer: the shifts bring in zeros that spoil the upper ones, so callers mask
// with 0xFF.
inline __m128i HorizontalMinU8(__m128i v) {
  v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
  return _mm_min_epu8(v, _mm_srli_si128(v, 1));
}

inline __m128i HorizontalMaxU8(__m128i v) {
  v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
  return _mm_max_epu8(v, _mm_srli_si128(v, 1));
}

// Covariance sums 4 * SRG and 4 * SBG over the visible pixels of two pixels' worth of 16-bit
// channels, accumulated into acc (lanes: RG, BG, RG, BG).
inline __m128i CovarianceStep(__m128i acc, __m128i px16, __m128i vis_pair, __m128i centre2) {
  // Keeps the red and blue lanes and clears green and alpha, so that each pair summed by the
  // multiply-add below holds one real product and one zero.
  const __m128i rb_lanes = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
  const __m128i d = _mm_sub_epi16(_mm_add_epi16(px16, px16), centre2);
  // Copies each pixel's green deviation over its four lanes, to meet both red and blue. Deviations
  // of visible pixels are at most 255 in size, so sixteen products fit easily in 32 bits.
  const __m128i g = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, 0x55), 0x55);
  const __m128i drb = _mm_and_si128(d, _mm_and_si128(vis_pair, rb_lanes));
  return _mm_add_epi32(acc, _mm_madd_epi16(drb, g));
}

// Alpha part and colour endpoints. False when the block is finished (no visible pixel, or both
// colour ends alike); otherwise the colour indices remain to be written.
bool PrepareSse2(const uint8_t in[64], uint8_t out[16], uint32_t* color0, uint32_t* color1) {
  const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  const __m128i p2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
  const __m128i p3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
  // Alpha is the fourth byte in memory, hence the top byte of each little-endian 32-bit lane.
  const __m128i a0 = _mm_srli_epi32(p0, 24), a1 = _mm_srli_epi32(p1, 24);
  const __m128i a2 = _mm_srli_epi32(p2, 24), a3 = _mm_srli_epi32(p3, 24);
  const __m128i seven = _mm_set1_epi32(7);
  const __m128i v0 = _mm_cmpgt_epi32(a0, seven), v1 = _mm_cmpgt_epi32(a1, seven);
  const __m128i v2 = _mm_cmpgt_epi32(a2, seven), v3 = _mm_cmpgt_epi32(a3, seven);
  // Values are at most 255, so neither saturating pack changes them, and the bytes come out in
  // pixel order.
  const __m128i alpha = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
  const int amax = _mm_cvtsi128_si32(HorizontalMaxU8(alpha)) & 0xFF;
  const int amin = _mm_cvtsi128_si32(HorizontalMinU8(alpha)) & 0xFF;
  out[0] = uint8_t(amax);
  out[1] = uint8_t(amin);
  uint64_t abits = 0;
  if (amax != amin) {
    int pal[8];
    AlphaPalette(amax, amin, pal);
    __m128i pk = _mm_set1_epi8(char(pal[0]));
    // One of the two saturating subtractions is zero, so their OR is the absolute difference of
    // unsigned bytes.
    __m128i best = _mm_or_si128(_mm_subs_epu8(alpha, pk), _mm_subs_epu8(pk, alpha));
    __m128i idx = _mm_setzero_si128();
    for (int k = 1; k < 8; ++k) {
      pk = _mm_set1_epi8(char(pal[k]));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(alpha, pk), _mm_subs_epu8(pk, alpha));
      const __m128i nb = _mm_min_epu8(best, d);
      // Set where the earlier best is no worse than this entry, so a tie keeps the lower index, as
      // the strict comparison in EncodeScalar does.
      const __m128i kept = _mm_cmpeq_epi8(nb, best);
      idx = _mm_or_si128(_mm_and_si128(kept, idx), _mm_andnot_si128(kept, _mm_set1_epi8(char(k))));
      best = nb;
    }
    // 16 three-bit indices into 48 bits: merge neighbours at 16, 32 and 64 bits.
    __m128i t = _mm_or_si128(_mm_and_si128(idx, _mm_set1_epi16(0xFF)), _mm_slli_epi16(_mm_srli_epi16(idx, 8), 3));
    // Neighbouring indices 5 and 3 have already become 5 + 3 * 8 = 29, six bits per 16-bit lane.
    // This step makes twelve bits per 32-bit lane, and the next 24 per 64-bit lane.
    t = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(_mm_srli_epi32(t, 16), 6));
    t = _mm_or_si128(_mm_and_si128(t, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(_mm_srli_epi64(t, 32), 12));
    // Pixels 0 to 7 fill the low 24 bits and pixels 8 to 15 the next 24.
    abits = uint64_t(_mm_cvtsi128_si64(t)) | uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t))) << 24;
  }
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(abits >> (8 * i));

  const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
  if (_mm_movemask_epi8(any) == 0) {
    PutColours(out, 0, 0, 0);
    return false;
  }
  // Invisible pixels count as 255 for the minima and 0 for the maxima.
  __m128i mnv = _mm_min_epu8(_mm_min_epu8(_mm_or_si128(p0, _mm_xor_si128(v0, _mm_set1_epi32(-1))),
                                          _mm_or_si128(p1, _mm_xor_si128(v1, _mm_set1_epi32(-1)))),
                             _mm_min_epu8(_mm_or_si128(p2, _mm_xor_si128(v2, _mm_set1_epi32(-1))),
                                          _mm_or_si128(p3, _mm_xor_si128(v3, _mm_set1_epi32(-1)))));
  __m128i mxv = _mm_max_epu8(_mm_max_epu8(_mm_and_si128(p0, v0), _mm_and_si128(p1, v1)),
                             _mm_max_epu8(_mm_and_si128(p2, v2), _mm_and_si128(p3, v3)));
  // These shuffles swap whole 64-bit and then 32-bit parts, never bytes within a pixel, so red,
  // green and blue keep separate minima and maxima.
  mnv = _mm_min_epu8(mnv, _mm_shuffle_epi32(mnv, 0x4E));
  mnv = _mm_min_epu8(mnv, _mm_shuffle_epi32(mnv, 0xB1));
  mxv = _mm_max_epu8(mxv, _mm_shuffle_epi32(mxv, 0x4E));
  mxv = _mm_max_epu8(mxv, _mm_shuffle_epi32(mxv, 0xB1));
  const __m128i zero = _mm_setzero_si128();
  // 16-bit lanes: minR + maxR, minG + maxG, minB + maxB, 0, for two pixels.
  const __m128i centre2 = _mm_and_si128(_mm_add_epi16(_mm_unpacklo_epi8(mnv, zero), _mm_unpacklo_epi8(mxv, zero)),
                                        _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1));
  __m128i cov = zero;
  // Unpacking a mask with itself widens it from 32 to 64 bits per pixel, to cover the four 16-bit
  // channels.
  cov = CovarianceStep(cov, _mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi32(v0, v0), centre2);
  cov = CovarianceStep(cov, _mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi32(v0, v0), centre2);
  cov = CovarianceStep(cov, _mm_unpacklo_epi8(p1, zero), _mm_unpacklo_epi32(v1, v1), centre2);
  cov = CovarianceStep(cov, _mm_unpackhi_epi8(p1, zero), _mm_unpackhi_epi32(v1, v1), centre2);
  cov = CovarianceStep(cov, _mm_unpacklo_epi8(p2, zero), _mm_unpacklo_epi32(v2, v2), centre2);
  cov = CovarianceStep(cov, _mm_unpackhi_epi8(p2, zero), _mm_unpackhi_epi32(v2, v2), centre2);
  cov = CovarianceStep(cov, _mm_unpacklo_epi8(p3, zero), _mm_unpacklo_epi32(v3, v3), centre2);
  cov = CovarianceStep(cov, _mm_unpackhi_epi8(p3, zero), _mm_unpackhi_epi32(v3, v3), centre2);
  // Adds the upper RG and BG sums to the lower ones, leaving RG in lane 0 and BG in lane 1.
  cov = _mm_add_epi32(cov, _mm_unpackhi_epi64(cov, cov));
  const int srg = _mm_cvtsi128_si32(cov);
  const int sbg = _mm_cvtsi128_si32(_mm_srli_si128(cov, 4));
  const uint32_t mnw = uint32_t(_mm_cvtsi128_si32(mnv)), mxw = uint32_t(_mm_cvtsi128_si32(mxv));
  ChooseEnds(int(mnw & 0xFF), int((mnw >> 8) & 0xFF), int((mnw >> 16) & 0xFF), int(mxw & 0xFF), int((mxw >> 8) & 0xFF),
             int((mxw >> 16) & 0xFF), srg >= 0, sbg >= 0, color0, color1);
  if (*color0 == *color1) {
    PutColours(out, *color0, *color1, 0);
    return false;
  }
  return true;
}

// Colour indices. Score 4 * (2 p.Ck - |Ck|^2) + (3 - k): the largest score is the nearest entry,
// and equal distances leave the lowest k on top.
struct ScoreTerms {
  // One set per palette entry. rg holds two 16-bit factors, red low and green high, laid out for a
  // multiply-add against pixels packed the same way.
  int32_t rg[4], b[4], bias[4];
};

SABLETINT_INLINE ScoreTerms MakeScoreTerms(uint32_t c0, uint32_t c1) {
  const Palette p = ExpandPalette(c0, c1);
  ScoreTerms t;
  for (int k = 0; k < 4; ++k) {
    // Expanding the weighted distance leaves |p|^2, equal for all entries and so dropped. Times
    // four, the cross terms have factors 24, 48 and 8; the largest, 48 * 255 = 12240, fits a
    // signed 16-bit half.
    t.rg[k] = int32_t((uint32_t(48 * p.g[k]) << 16) | uint32_t(24 * p.r[k]));
    t.b[k] = 8 * p.b[k];
    // All other terms are multiples of 4, so the low two bits hold exactly 3 - k, even in a
    // negative score. With red alone, 103 against 107, 99, 104 and 101 scores 127119, 127118,
    // 127297 and 127260: entry 2 wins, and entry 0 beats the equally distant entry 1.
    t.bias[k] = -4 * (3 * p.r[k] * p.r[k] + 6 * p.g[k] * p.g[k] + p.b[k] * p.b[k]) + (3 - k);
  }
  return t;
}

// SSE2 has no signed 32-bit maximum, so a comparison mask selects the larger value in each lane.
inline __m128i Max32Sse2(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(b, a);
  return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}

inline __m128i ScoreSse2(__m128i rg, __m128i b0, const ScoreTerms& t, int k) {
  return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg, _mm_set1_epi32(t.rg[k])),
                                     _mm_madd_epi16(b0, _mm_set1_epi32(t.b[k]))),
                       _mm_set1_epi32(t.bias[k]));
}

inline __m128i NearestSse2(const uint8_t* four, const ScoreTerms& t) {
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four));
  const __m128i lo8 = _mm_set1_epi32(0xFF);
  // Red stays in the low 16 bits of each lane and green moves from bits 8 to 15 up to bits 16 to
  // 23, matching the factors in ScoreTerms::rg.
  const __m128i rg = _mm_or_si128(_mm_and_si128(p, lo8), _mm_slli_epi32(_mm_and_si128(p, _mm_set1_epi32(0xFF00)), 8));
  const __m128i b0 = _mm_and_si128(_mm_srli_epi32(p, 16), lo8);
  __m128i best = ScoreSse2(rg, b0, t, 0);
  best = Max32Sse2(best, ScoreSse2(rg, b0, t, 1));
  best = Max32Sse2(best, ScoreSse2(rg, b0, t, 2));
  best = Max32Sse2(best, ScoreSse2(rg, b0, t, 3));
  const __m128i three = _mm_set1_epi32(3);
  // The winner's low two bits are 3 - k, and XOR with 3 turns them back into k: 1 becomes 2.
  return _mm_xor_si128(_mm_and_si128(best, three), three);
}

uint32_t ColourIndicesSse2(const uint8_t in[64], uint32_t c0, uint32_t c1) {
  const ScoreTerms t = MakeScoreTerms(c0, c1);
  __m128i ix = _mm_packus_epi16(_mm_packs_epi32(NearestSse2(in, t), NearestSse2(in + 16, t)),
                                _mm_packs_epi32(NearestSse2(in + 32, t), NearestSse2(in + 48, t)));
  // Sixteen index bytes, in pixel order, shrink to four bits per 16-bit lane here and eight bits
  // per 32-bit lane in the next step.
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi16(0xFF)), _mm_slli_epi16(_mm_srli_epi16(ix, 8), 2));
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(_mm_srli_epi32(ix, 16), 4));
  // Gathers the low byte of each of the four lanes into the lowest 32 bits, with pixel 0 in the
  // lowest two; the rest of the register is ignored.
  ix = _mm_packus_epi16(_mm_packs_epi32(ix, ix), ix);
  return uint32_t(_mm_cvtsi128_si32(ix));
}

// The same scores as NearestSse2 for eight pixels at once. It may run only on a processor with
// AVX2, which the choice in EncodeBc3Block decides.
SABLETINT_TARGET_AVX2
inline __m256i NearestAvx2(const uint8_t* eight, const ScoreTerms& t) {
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(eight));
  const __m256i lo8 = _mm256_set1_epi32(0xFF);
  const __m256i rg =
      _mm256_or_si256(_mm256_and_si256(p, lo8), _mm256_slli_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0xFF00)), 8));
  const __m256i b0 = _mm256_and_si256(_mm256_srli_epi32(p, 16), lo8);
  // Scores stay within a few million of zero, so entry 0 always replaces this start.
  __m256i best = _mm256_set1_epi32(INT32_MIN);
  for (int k = 0; k < 4; ++k) {
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, _mm256_set1_epi32(t.rg[k])),
                                                        _mm256_madd_epi16(b0, _mm256_set1_epi32(t.b[k]))),
                                       _mm256_set1_epi32(t.bias[k]));
    best = _mm256_max_epi32(best, s);
  }
  const __m256i three = _mm256_set1_epi32(3);
  return _mm256_xor_si256(_mm256_and_si256(best, three), three);
}

SABLETINT_TARGET_AVX2
uint32_t ColourIndicesAvx2(const uint8_t in[64], uint32_t c0, uint32_t c1) {
  const ScoreTerms t = MakeScoreTerms(c0, c1);
  // Each pixel's index is shifted straight to its final place, bits 2 * i and 2 * i + 1, so no
  // packing is needed: pixel 9 takes its shift of 18 from shift1.
  const __m256i shift0 = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i shift1 = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  const __m256i bits = _mm256_or_si256(_mm256_sllv_epi32(NearestAvx2(in, t), shift0),
                                       _mm256_sllv_epi32(NearestAvx2(in + 32, t), shift1));
  // The shifted indices occupy separate bits, so OR-ing the eight lanes together in halves, down
  // to one lane, loses nothing.
  __m128i v = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0xB1));
  const uint32_t r = uint32_t(_mm_cvtsi128_si32(v));
  // GCC leaves the upper halves dirty, and legacy SSE code after that runs far slower on some
  // processors.
  _mm256_zeroupper();
  return r;
}

#endif

}  // namespace

// Both vector modes share PrepareSse2 and differ only in how they find the colour indices; the
// scalar mode, and any build without the x64 code, uses EncodeScalar.
void EncodeBc3Block(const uint8_t in[64], uint8_t out[16]) {
#if SABLETINT_X64
  const ImageIsa isa = CurrentImageIsa();
  if (isa != kIsaScalar) {
    uint32_t c0, c1;
    // On false the whole block is already written, and c0 and c1 may never have been set, so they
    // must not be used then.
    if (PrepareSse2(in, out, &c0, &c1))
      PutColours(out, c0, c1, isa == kIsaAvx2 ? ColourIndicesAvx2(in, c0, c1) : ColourIndicesSse2(in, c0, c1));
    return;
  }
#endif
  EncodeScalar(in, out);
}

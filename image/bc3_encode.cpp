// The encoder in integers. The covariance signs are those of the double-precision sums: every
// term is a multiple of 1/4 far below 2^53, so the double sums are exact and four times them are
// the integer sums below. The colour search compares 2 * (p . Ck) - |Ck|^2 (weighted 3:6:1),
// which orders the entries exactly as the distances do, with the entry's rank in the low bits so
// that one maximum also settles ties towards the lowest index.
#include <cstring>

#include "image/bc3_encode.h"
#include "image/cpu_features.h"
#include "image/image_dispatch.h"

namespace {

struct ColourEnds {
  uint32_t color0, color1;
  int pal[4][3];
};

inline uint32_t To565(int r, int g, int b) {
  return uint32_t(((r * 31 + 127) / 255) << 11 | ((g * 63 + 127) / 255) << 5 |
                  ((b * 31 + 127) / 255));
}

// Endpoints from the visible box and the two covariance signs; false when both ends coincide
// (the indices are then all 0).
inline bool ChooseEnds(const int mn[3], const int mx[3], bool red_with_green,
                       bool blue_with_green, ColourEnds* e) {
  int e0[3], e1[3];
  e0[1] = mx[1];
  e1[1] = mn[1];
  e0[0] = red_with_green ? mx[0] : mn[0];
  e1[0] = red_with_green ? mn[0] : mx[0];
  e0[2] = blue_with_green ? mx[2] : mn[2];
  e1[2] = blue_with_green ? mn[2] : mx[2];
  for (int c = 0; c < 3; ++c) {
    const int d = (e0[c] - e1[c]) / 16;
    e0[c] -= d;
    e1[c] += d;
  }
  const uint32_t n = To565(e0[0], e0[1], e0[2]);
  const uint32_t o = To565(e1[0], e1[1], e1[2]);
  e->color0 = n > o ? n : o;
  e->color1 = n > o ? o : n;
  if (e->color0 == e->color1) return false;
  const uint32_t c[2] = {e->color0, e->color1};
  for (int k = 0; k < 2; ++k) {
    const int r5 = int(c[k] >> 11), g6 = int((c[k] >> 5) & 63), b5 = int(c[k] & 31);
    e->pal[k][0] = r5 * 8 + r5 / 4;
    e->pal[k][1] = g6 * 4 + g6 / 16;
    e->pal[k][2] = b5 * 8 + b5 / 4;
  }
  for (int ch = 0; ch < 3; ++ch) {
    e->pal[2][ch] = (2 * e->pal[0][ch] + e->pal[1][ch]) / 3;
    e->pal[3][ch] = (e->pal[0][ch] + 2 * e->pal[1][ch]) / 3;
  }
  return true;
}

inline void AlphaPalette(int amax, int amin, int pal[8]) {
  pal[0] = amax;
  pal[1] = amin;
  for (int k = 1; k <= 6; ++k) pal[k + 1] = ((7 - k) * amax + k * amin) / 7;
}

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
  if (amax != amin) {
    int pal[8];
    AlphaPalette(amax, amin, pal);
    for (int i = 0; i < 16; ++i) {
      const int a = in[4 * i + 3];
      int best = 0, bestd = 256;
      for (int k = 0; k < 8; ++k) {
        const int d = a > pal[k] ? a - pal[k] : pal[k] - a;
        if (d < bestd) bestd = d, best = k;
      }
      abits |= uint64_t(best) << (3 * i);
    }
  }
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(abits >> (8 * i));
  if (!any_visible) {
    PutColours(out, 0, 0, 0);
    return;
  }
  const int sr = mn[0] + mx[0], sg = mn[1] + mx[1], sb = mn[2] + mx[2];
  int srg = 0, sbg = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = in + 4 * i;
    if (p[3] < 8) continue;
    const int dg = 2 * p[1] - sg;
    srg += (2 * p[0] - sr) * dg;
    sbg += (2 * p[2] - sb) * dg;
  }
  ColourEnds e;
  if (!ChooseEnds(mn, mx, srg >= 0, sbg >= 0, &e)) {
    PutColours(out, e.color0, e.color1, 0);
    return;
  }
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = in + 4 * i;
    int best = 0, bestd = 1 << 30;
    for (int k = 0; k < 4; ++k) {
      const int dr = p[0] - e.pal[k][0], dg = p[1] - e.pal[k][1], db = p[2] - e.pal[k][2];
      const int d = 3 * dr * dr + 6 * dg * dg + db * db;
      if (d < bestd) bestd = d, best = k;
    }
    bits |= uint32_t(best) << (2 * i);
  }
  PutColours(out, e.color0, e.color1, bits);
}

#if SABLETINT_X64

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
  const __m128i rb_lanes = _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
  const __m128i d = _mm_sub_epi16(_mm_add_epi16(px16, px16), centre2);
  const __m128i g = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, 0x55), 0x55);
  const __m128i drb = _mm_and_si128(d, _mm_and_si128(vis_pair, rb_lanes));
  return _mm_add_epi32(acc, _mm_madd_epi16(drb, g));
}

inline __m128i Max32Sse2(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(b, a);
  return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}

void EncodeSse2(const uint8_t in[64], uint8_t out[16]) {
  __m128i p[4];
  for (int i = 0; i < 4; ++i) p[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
  __m128i a32[4], vis[4];
  const __m128i seven = _mm_set1_epi32(7);
  for (int i = 0; i < 4; ++i) {
    a32[i] = _mm_srli_epi32(p[i], 24);
    vis[i] = _mm_cmpgt_epi32(a32[i], seven);
  }
  const __m128i alpha = _mm_packus_epi16(_mm_packs_epi32(a32[0], a32[1]),
                                         _mm_packs_epi32(a32[2], a32[3]));
  const int amax = _mm_cvtsi128_si32(HorizontalMaxU8(alpha)) & 0xFF;
  const int amin = _mm_cvtsi128_si32(HorizontalMinU8(alpha)) & 0xFF;
  out[0] = uint8_t(amax);
  out[1] = uint8_t(amin);
  uint64_t abits = 0;
  if (amax != amin) {
    int pal[8];
    AlphaPalette(amax, amin, pal);
    __m128i pk = _mm_set1_epi8(char(pal[0]));
    __m128i best = _mm_or_si128(_mm_subs_epu8(alpha, pk), _mm_subs_epu8(pk, alpha));
    __m128i idx = _mm_setzero_si128();
    for (int k = 1; k < 8; ++k) {
      pk = _mm_set1_epi8(char(pal[k]));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(alpha, pk), _mm_subs_epu8(pk, alpha));
      const __m128i nb = _mm_min_epu8(best, d);
      const __m128i kept = _mm_cmpeq_epi8(nb, best);
      idx = _mm_or_si128(_mm_and_si128(kept, idx), _mm_andnot_si128(kept, _mm_set1_epi8(char(k))));
      best = nb;
    }
    // 16 three-bit indices into 48 bits: merge neighbours at 16, 32 and 64 bits.
    __m128i t = _mm_or_si128(_mm_and_si128(idx, _mm_set1_epi16(0xFF)),
                             _mm_slli_epi16(_mm_srli_epi16(idx, 8), 3));
    t = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0xFFFF)),
                     _mm_slli_epi32(_mm_srli_epi32(t, 16), 6));
    t = _mm_or_si128(_mm_and_si128(t, _mm_set_epi32(0, -1, 0, -1)),
                     _mm_slli_epi64(_mm_srli_epi64(t, 32), 12));
    abits = uint64_t(_mm_cvtsi128_si64(t)) | uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)))
                                                 << 24;
  }
  for (int i = 0; i < 6; ++i) out[2 + i] = uint8_t(abits >> (8 * i));

  const __m128i any = _mm_or_si128(_mm_or_si128(vis[0], vis[1]), _mm_or_si128(vis[2], vis[3]));
  if (_mm_movemask_epi8(any) == 0) {
    PutColours(out, 0, 0, 0);
    return;
  }
  const __m128i ones = _mm_set1_epi32(-1);
  __m128i mnv = _mm_set1_epi32(-1), mxv = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    mnv = _mm_min_epu8(mnv, _mm_or_si128(p[i], _mm_xor_si128(vis[i], ones)));
    mxv = _mm_max_epu8(mxv, _mm_and_si128(p[i], vis[i]));
  }
  mnv = _mm_min_epu8(mnv, _mm_shuffle_epi32(mnv, 0x4E));
  mnv = _mm_min_epu8(mnv, _mm_shuffle_epi32(mnv, 0xB1));
  mxv = _mm_max_epu8(mxv, _mm_shuffle_epi32(mxv, 0x4E));
  mxv = _mm_max_epu8(mxv, _mm_shuffle_epi32(mxv, 0xB1));
  const uint32_t mnw = uint32_t(_mm_cvtsi128_si32(mnv)), mxw = uint32_t(_mm_cvtsi128_si32(mxv));
  const int mn[3] = {int(mnw & 0xFF), int((mnw >> 8) & 0xFF), int((mnw >> 16) & 0xFF)};
  const int mx[3] = {int(mxw & 0xFF), int((mxw >> 8) & 0xFF), int((mxw >> 16) & 0xFF)};

  const __m128i zero = _mm_setzero_si128();
  const __m128i centre2 = _mm_set_epi16(0, short(mn[2] + mx[2]), short(mn[1] + mx[1]),
                                        short(mn[0] + mx[0]), 0, short(mn[2] + mx[2]),
                                        short(mn[1] + mx[1]), short(mn[0] + mx[0]));
  __m128i cov = zero;
  for (int i = 0; i < 4; ++i) {
    cov = CovarianceStep(cov, _mm_unpacklo_epi8(p[i], zero), _mm_unpacklo_epi32(vis[i], vis[i]),
                         centre2);
    cov = CovarianceStep(cov, _mm_unpackhi_epi8(p[i], zero), _mm_unpackhi_epi32(vis[i], vis[i]),
                         centre2);
  }
  cov = _mm_add_epi32(cov, _mm_unpackhi_epi64(cov, cov));
  const int srg = _mm_cvtsi128_si32(cov);
  const int sbg = _mm_cvtsi128_si32(_mm_srli_si128(cov, 4));
  ColourEnds e;
  if (!ChooseEnds(mn, mx, srg >= 0, sbg >= 0, &e)) {
    PutColours(out, e.color0, e.color1, 0);
    return;
  }

  // Score 4 * (2 p.Ck - |Ck|^2) + (3 - k): the largest score is the nearest entry, lowest k first.
  __m128i rg[4], b0[4];
  const __m128i lo8 = _mm_set1_epi32(0xFF), g8 = _mm_set1_epi32(0xFF00);
  for (int i = 0; i < 4; ++i) {
    rg[i] = _mm_or_si128(_mm_and_si128(p[i], lo8), _mm_slli_epi32(_mm_and_si128(p[i], g8), 8));
    b0[i] = _mm_and_si128(_mm_srli_epi32(p[i], 16), lo8);
  }
  __m128i best[4];
  for (int k = 0; k < 4; ++k) {
    const int* c = e.pal[k];
    const __m128i wrg = _mm_set1_epi32(int((uint32_t(48 * c[1]) << 16) | uint32_t(24 * c[0])));
    const __m128i wb = _mm_set1_epi32(8 * c[2]);
    const __m128i bias =
        _mm_set1_epi32(-4 * (3 * c[0] * c[0] + 6 * c[1] * c[1] + c[2] * c[2]) + (3 - k));
    for (int i = 0; i < 4; ++i) {
      const __m128i s = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rg[i], wrg),
                                                    _mm_madd_epi16(b0[i], wb)),
                                      bias);
      best[i] = k == 0 ? s : Max32Sse2(best[i], s);
    }
  }
  const __m128i three = _mm_set1_epi32(3);
  for (int i = 0; i < 4; ++i) best[i] = _mm_xor_si128(_mm_and_si128(best[i], three), three);
  __m128i ix = _mm_packus_epi16(_mm_packs_epi32(best[0], best[1]), _mm_packs_epi32(best[2], best[3]));
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi16(0xFF)), _mm_slli_epi16(_mm_srli_epi16(ix, 8), 2));
  ix = _mm_or_si128(_mm_and_si128(ix, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(_mm_srli_epi32(ix, 16), 4));
  ix = _mm_packus_epi16(_mm_packs_epi32(ix, ix), ix);
  PutColours(out, e.color0, e.color1, uint32_t(_mm_cvtsi128_si32(ix)));
}

#endif

}  // namespace

void EncodeBc3Block(const uint8_t in[64], uint8_t out[16]) {
#if SABLETINT_X64
  if (CurrentImageIsa() != kIsaScalar) {
    EncodeSse2(in, out);
    return;
  }
#endif
  EncodeScalar(in, out);
}

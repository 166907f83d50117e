// The fit's row kernels. Each wide version gives the same bytes as the scalar one.
//
// Quotients. With at most 64 pixels in a box, every sum is exact in single precision, and the
// distance of a quotient from the nearest rounding boundary (at least 1 / (2 * 16320)) exceeds
// twice the single-precision rounding error, so single-precision division truncates to the same
// integers; a quotient exactly on a boundary is exact in both. Larger boxes divide in double
// precision exactly as the straightforward fit does.
#include "image/fit_rows.h"

#include <cstring>

#include "image/cpu_features.h"
#include "image/image_dispatch.h"

namespace {

// Adds one row's pixels to four lanes each: R·A, G·A, B·A and A itself, so a pixel (200, 100, 0,
// 128) gives 25600, 12800, 0, 128. With `first` set the lanes are overwritten, so the caller need
// not clear `acc` before a new box. One row adds at most 65025 per lane, and SetUpLevel uses these
// 32-bit lanes only while the box area keeps the total below 2^31.
void AddRowProductsScalar32(const uint8_t* src, uint32_t* acc, int32_t n, bool first) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t a = src[4 * i + 3];
    const uint32_t v[4] = {src[4 * i] * a, src[4 * i + 1] * a, src[4 * i + 2] * a, a};
    for (int c = 0; c < 4; ++c) acc[4 * i + c] = first ? v[c] : acc[4 * i + c] + v[c];
  }
}

// Rounds halves up by truncating after adding 0.5, so 127.5 becomes 128. This relies on a
// non-negative quotient of at most 255; both hold because a colour sum is at most 255 times the
// alpha sum, and an alpha sum at most 255 times the pixel count.
inline uint8_t Quotient(double num, double den) { return uint8_t(int(num / den + 0.5)); }

// Colour is the alpha-weighted mean, sum(C·A) / sum(A), while alpha is the plain mean over the
// box's pixels. A box of one opaque pixel with red 200 and one fully transparent pixel has sums
// 51000 and 255 with a count of 2, giving red 200 and alpha 128: the transparent pixel's colour
// has no influence.
template <class T>
void ConvertDoubleOf(const T* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  for (int32_t x = 0; x < n; ++x) {
    const double sa = double(s[4 * x + 3]);
    // Widened before the multiplication, so the pixel count of a very large box does not overflow
    // 32 bits.
    const double cnt = double(int64_t(cols.hi[x] - cols.lo[x]) * rh);
    uint8_t* q = row + 4 * x;
    // With an alpha sum of zero the colour sums are zero too, and 0 / 0 would give a NaN whose
    // conversion to int is undefined.
    if (sa > 0.0) {
      q[0] = Quotient(double(s[4 * x]), sa);
      q[1] = Quotient(double(s[4 * x + 1]), sa);
      q[2] = Quotient(double(s[4 * x + 2]), sa);
    } else {
      q[0] = q[1] = q[2] = 0;
    }
    q[3] = Quotient(sa, cnt);
  }
}

// Same formula as ConvertDoubleOf, valid only for boxes of at most 64 pixels: the largest sum is
// then 64 · 65025 = 4161600, below 2^24, so the conversions to float lose nothing.
void ConvertSingleScalar(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  for (int32_t x = 0; x < n; ++x) {
    const float sa = float(s[4 * x + 3]);
    const float cnt = float((cols.hi[x] - cols.lo[x]) * rh);
    uint8_t* q = row + 4 * x;
    if (sa > 0.0f) {
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(int(float(s[4 * x + c]) / sa + 0.5f));
    } else {
      q[0] = q[1] = q[2] = 0;
    }
    q[3] = uint8_t(int(sa / cnt + 0.5f));
  }
}

}  // namespace

#if SABLETINT_X64
namespace {

// Products by pmaddwd: channel lanes times alpha lanes (alpha's own lane times 1), adding the
// same pixel of two rows when both are given (row1 may equal nullptr).
void AddRowProductsSse2(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n, bool first) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep_rgb = _mm_set_epi32(0, -1, -1, -1);
  const __m128i ones_a = _mm_set_epi32(0x00010001, 0, 0, 0);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * i));
    const __m128i b = row1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * i)) : zero;
    // Interleaving the two rows puts the same channel of both side by side. Once widened, a pixel
    // reads R0 R1 G0 G1 B0 B1 A0 A1 in 16-bit lanes, so one pmaddwd yields R0·A0 + R1·A1 and so
    // on. Without a second row the zeros in `b` add nothing.
    const __m128i pairs[2] = {_mm_unpacklo_epi8(a, b), _mm_unpackhi_epi8(a, b)};
    __m128i* d = reinterpret_cast<__m128i*>(acc + 4 * i);
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 2; ++k) {
        const __m128i x = k ? _mm_unpackhi_epi8(pairs[h], zero) : _mm_unpacklo_epi8(pairs[h], zero);
        // Copies the pair A0 A1 over all four lanes, then replaces it in the alpha lane by 1, 1,
        // so that lane sums A0 + A1 rather than squares.
        const __m128i y = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(x, 0xFF), keep_rgb), ones_a);
        const __m128i s = _mm_madd_epi16(x, y);
        __m128i* o = d + 2 * h + k;
        _mm_storeu_si128(o, first ? s : _mm_add_epi32(_mm_loadu_si128(o), s));
      }
    }
  }
  AddRowProductsScalar32(row0 + 4 * i, acc + 4 * i, n - i, first);
  // `first` must be false here: the line above has already stored row0's products for these last
  // pixels, and overwriting would lose them.
  if (row1) AddRowProductsScalar32(row1 + 4 * i, acc + 4 * i, n - i, false);
}

SABLETINT_TARGET_AVX2
void AddRowProductsAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n, bool first) {
  const __m256i ones_a = _mm256_set1_epi32(0x00010001);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * i));
    const __m128i b = row1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * i)) : zero;
    __m256i* d = reinterpret_cast<__m256i*>(acc + 4 * i);
    for (int h = 0; h < 2; ++h) {
      // Each 128-bit half receives one whole pixel pair, in order, so step `h` covers pixels 2h
      // and 2h + 1 of the four and the result can be stored without a permute.
      const __m256i x = _mm256_cvtepu8_epi16(h ? _mm_unpackhi_epi8(a, b) : _mm_unpacklo_epi8(a, b));
      const __m256i y = _mm256_blend_epi32(_mm256_shuffle_epi32(x, 0xFF), ones_a, 0x88);
      const __m256i s = _mm256_madd_epi16(x, y);
      _mm256_storeu_si256(d + h, first ? s : _mm256_add_epi32(_mm256_loadu_si256(d + h), s));
    }
  }
  // Clean upper halves before the SSE code that follows: GCC leaves them dirty here, and legacy
  // SSE instructions then run far slower on some processors.
  _mm256_zeroupper();
  AddRowProductsScalar32(row0 + 4 * i, acc + 4 * i, n - i, first);
  if (row1) AddRowProductsScalar32(row1 + 4 * i, acc + 4 * i, n - i, false);
}

// Takes no box ranges: target pixel x is the sum of input pixels 2x and 2x + 1, so `in` must hold
// 2n pixels.
SABLETINT_TARGET_AVX2
void SumPairsAvx2(const uint32_t* in, int32_t n, uint32_t* out, bool first) {
  int32_t x = 0;
  for (; x + 2 <= n; x += 2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * x + 8));
    // `a` holds input pixels 2x and 2x + 1, `b` the next two. The first permute gathers the low
    // halves (2x, 2x + 2), the second the high halves (2x + 1, 2x + 3), so their sum is target
    // pixels x and x + 1 in order.
    __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
    __m256i* o = reinterpret_cast<__m256i*>(out + 4 * x);
    if (!first) s = _mm256_add_epi32(s, _mm256_loadu_si256(o));
    _mm256_storeu_si256(o, s);
  }
  // An odd `n` leaves one target pixel for this loop.
  for (; x < n; ++x)
    for (int c = 0; c < 4; ++c) {
      const uint32_t v = in[8 * x + c] + in[8 * x + 4 + c];
      out[4 * x + c] = first ? v : out[4 * x + c] + v;
    }
  _mm256_zeroupper();
}

void ConvertSingleSse2(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha_lane = _mm_set_epi32(-1, 0, 0, 0);
  int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    __m128i r[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * (x + k)));
      const __m128 f = _mm_cvtepi32_ps(v);
      const float sa = float(s[4 * (x + k) + 3]);
      // _mm_set_ps takes the highest lane first, so the pixel count divides alpha and the alpha
      // sum divides the three colours.
      const __m128 d = _mm_set_ps(float((cols.hi[x + k] - cols.lo[x + k]) * rh), sa, sa, sa);
      // A zero alpha sum makes the colour lanes 0 / 0 here; the conversion turns the NaN into
      // 0x80000000, which the mask below must clear before packing.
      const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_div_ps(f, d), half));
      // A fully transparent box has no colour.
      const __m128i transparent = _mm_cmpeq_epi32(_mm_shuffle_epi32(v, 0xFF), zero);
      // The mask leaves out the alpha lane, so only colour lanes are zeroed.
      r[k] = _mm_andnot_si128(_mm_andnot_si128(alpha_lane, transparent), q);
    }
    // The values are already within 0 to 255, so the saturating packs only narrow them, keeping
    // pixels in order.
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * x), b);
  }
  // The scalar tail indexes from zero, so sums, box edges and output all advance by the `x` pixels
  // already done.
  ConvertSingleScalar(s + 4 * x, BoxAxis{cols.lo + x, cols.hi + x, cols.longest}, rh, n - x, row + 4 * x);
}

// Two pixels per call, with the same zeroing of colour under a zero alpha sum as in
// ConvertSingleSse2; `cnt0` and `cnt1` are the pixel counts of their boxes.
SABLETINT_TARGET_AVX2
inline __m256i QuotientsAvx2(const uint32_t* s, float cnt0, float cnt1) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256 f = _mm256_cvtepi32_ps(v);
  // Denominators SA, SA, SA, count for each of the two pixels.
  const __m256 den =
      _mm256_blend_ps(_mm256_shuffle_ps(f, f, 0xFF), _mm256_set_m128(_mm_set1_ps(cnt1), _mm_set1_ps(cnt0)), 0x88);
  const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(f, den), _mm256_set1_ps(0.5f)));
  const __m256i transparent = _mm256_cmpeq_epi32(_mm256_shuffle_epi32(v, 0xFF), _mm256_setzero_si256());
  const __m256i rgb = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
  return _mm256_andnot_si256(_mm256_and_si256(transparent, rgb), q);
}

SABLETINT_TARGET_AVX2
void ConvertSingleAvx2(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  const float frh = float(rh);
  int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const float c0 = float(cols.hi[x] - cols.lo[x]) * frh, c1 = float(cols.hi[x + 1] - cols.lo[x + 1]) * frh;
    const float c2 = float(cols.hi[x + 2] - cols.lo[x + 2]) * frh, c3 = float(cols.hi[x + 3] - cols.lo[x + 3]) * frh;
    const __m256i q01 = QuotientsAvx2(s + 4 * x, c0, c1), q23 = QuotientsAvx2(s + 4 * x + 8, c2, c3);
    // Within 128-bit lanes: 16-bit [p0 p2 | p1 p3], bytes [p0 p2 p0 p2 | p1 p3 p1 p3].
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(q01, q23), _mm256_setzero_si256());
    // Interleaving the two halves' 32-bit pixels turns p0 p2 and p1 p3 into p0 p1 p2 p3.
    const __m128i out = _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * int64_t(x)), out);
  }
  _mm256_zeroupper();
  ConvertSingleScalar(s + 4 * x, BoxAxis{cols.lo + x, cols.hi + x, cols.longest}, rh, n - x, row + 4 * x);
}

}  // namespace
#endif

// The 64-bit counterpart for levels whose largest box could overflow the 32-bit lanes; it takes
// one row per call.
void AddRowProducts64(const uint8_t* src, uint64_t* acc, int32_t n, bool first) {
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t a = src[4 * i + 3];
    const uint64_t v[4] = {src[4 * i] * a, src[4 * i + 1] * a, src[4 * i + 2] * a, a};
    for (int c = 0; c < 4; ++c) acc[4 * i + c] = first ? v[c] : acc[4 * i + c] + v[c];
  }
}

// `row1` may be null, and `first` applies to the two rows as a unit. RunFromPicture feeds a box of
// five rows as (0, 1), (2, 3), (4, null), with `first` set only on the first call.
void AddRowProducts32(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n, bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return AddRowProductsAvx2(row0, row1, acc, n, first);
  if (CurrentImageIsa() == kIsaSse2) return AddRowProductsSse2(row0, row1, acc, n, first);
#endif
  AddRowProductsScalar32(row0, acc, n, first);
  if (row1) AddRowProductsScalar32(row1, acc, n, false);
}

// `lo` and `hi` count pixels of four lanes, not single lanes, and `hi` is exclusive.
void SumBoxes32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n, uint32_t* out, bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() != kIsaScalar) {
    const __m128i* v = reinterpret_cast<const __m128i*>(in);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    for (int32_t x = 0; x < n; ++x) {
      // Loaded without a check, so each box must hold at least one column; MakeBoxAxis and
      // MapUnions build their ranges that way.
      __m128i s = _mm_loadu_si128(v + lo[x]);
      for (int32_t i = lo[x] + 1; i < hi[x]; ++i) s = _mm_add_epi32(s, _mm_loadu_si128(v + i));
      _mm_storeu_si128(o + x, first ? s : _mm_add_epi32(_mm_loadu_si128(o + x), s));
    }
    return;
  }
#endif
  SumBoxes(in, lo, hi, n, out, first);
}

// Callers must pass ranges with lo[x] = 2x and hi[x] = 2x + 2, which Feed ensures through
// `paired_cols`. The AVX2 path never reads them, so other ranges would give different sums
// depending on the processor.
void SumPairs32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n, uint32_t* out, bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return SumPairsAvx2(in, n, out, first);
#endif
  SumBoxes32(in, lo, hi, n, out, first);
}

void ConvertDouble(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  ConvertDoubleOf(s, cols, rh, n, row);
}

void ConvertDouble(const uint64_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
  ConvertDoubleOf(s, cols, rh, n, row);
}

// For boxes of at most 64 pixels only; Emit picks it by `single_quotients` and otherwise uses
// ConvertDouble.
void ConvertSingle(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return ConvertSingleAvx2(s, cols, rh, n, row);
  if (CurrentImageIsa() == kIsaSse2) return ConvertSingleSse2(s, cols, rh, n, row);
#endif
  ConvertSingleScalar(s, cols, rh, n, row);
}

// For one-pixel boxes the division gives the pixel back, since C·A / A = C and A / 1 = A. Copying
// therefore matches the converters as long as pixels with zero alpha become all zero.
void CopyUnitRow(const uint8_t* src, const int32_t* lo, int32_t n, bool identity, uint8_t* row) {
  int32_t x = 0;
#if SABLETINT_X64
  // This path reads source pixel x for target pixel x and ignores `lo`, so `identity` may be set
  // only when lo[x] = x throughout the row.
  if (identity && CurrentImageIsa() != kIsaScalar) {
    for (; x + 4 <= n; x += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * int64_t(x)));
      const __m128i clear = _mm_cmpeq_epi32(_mm_srli_epi32(v, 24), _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * int64_t(x)), _mm_andnot_si128(clear, v));
    }
  }
#endif
  for (; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, src + 4 * int64_t(lo[x]), 4);
    // Alpha is the fourth byte in memory, hence the top byte of the word on a little-endian
    // machine.
    if ((v >> 24) == 0) v = 0;
    std::memcpy(row + 4 * int64_t(x), &v, 4);
  }
}

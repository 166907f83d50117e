// The fit and the chain, fast and byte for byte equal to the straightforward versions.
//
// Sums. Every box sum is a whole number far below 2^53, so integer sums equal the
// double-precision ones. Each level's box edges are the same double-precision products as in the
// straightforward fit. Where every box of a level is a union of whole boxes of a finer level (as
// when one level is exactly half the next), its sums are added up from that level's sums instead
// of from the picture, so the picture is read once for the whole chain in the usual case.
//
// Quotients. With at most 64 pixels in a box, every sum is exact in single precision, and the
// distance of a quotient from the nearest rounding boundary (at least 1 / (2 * 16320)) exceeds
// twice the single-precision rounding error, so single-precision division truncates to the same
// integers; a quotient exactly on a boundary is exact in both. Larger boxes divide in double
// precision exactly as the straightforward fit does.
//
// Streaming. Levels are produced row by row as the picture (or the finer level) is read, and a
// level's block row is encoded as soon as its four rows are fitted, so rows are encoded while
// they are still in cache and no level is held whole.
#include "image/image_fit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <climits>

#include "image/bc3_encode.h"
#include "image/cpu_features.h"
#include "image/image_dispatch.h"
#include "image/mip_chain_layout.h"
#include "image/worker_pool.h"

namespace {

// Box sums must stay below 2^31 to use 32-bit lanes (they are converted as signed integers).
constexpr uint64_t kMaxNarrowPixels = (uint64_t(1) << 31) / 65025;
constexpr uint64_t kMaxSinglePrecisionPixels = 64;

struct Axis {
  int32_t* lo;
  int32_t* hi;
  int32_t maxlen;
};

struct Level {
  int32_t W, H;
  Axis cols, rows;
  int parent;  // -1: summed from the picture
  int32_t *pcol_lo, *pcol_hi, *prow_lo, *prow_hi;
  bool wide;    // 64-bit sums
  bool single;  // single-precision quotients
  bool unit;    // every box is one pixel
  bool has_children;
  bool pairs;   // every column box is parent columns 2x and 2x + 1
  uint8_t* kept_sums;  // when set, every row's box sums are also copied here, row y at y * W
  void* colsum;  // from the picture: per source column, sums over the box's rows
  void* sums;    // per target column: the current row's box sums, 4 channels R, G, B, A
  int32_t cy;
  uint8_t* rows_out;  // whole level, or a ring of 4 rows when encoding
  bool whole;
  // Encoding target.
  uint8_t* dst;
  uint32_t across, block_rows;
  uint64_t pitch;
};

struct Arena {
  static constexpr int kMaxBlocks = 512;
  void* blocks[kMaxBlocks];
  int count;
  bool failed;
  void* Get(uint64_t bytes) {
    if (failed || count == kMaxBlocks) return failed = true, nullptr;
    void* p = std::malloc(bytes ? size_t(bytes) : 1);
    if (p == nullptr) return failed = true, nullptr;
    return blocks[count++] = p;
  }
  void FreeAll() {
    for (int i = 0; i < count; ++i) std::free(blocks[i]);
    count = 0;
  }
};

bool MakeAxis(int32_t src, int32_t dst, Arena* arena, Axis* a) {
  a->lo = static_cast<int32_t*>(arena->Get(uint64_t(dst) * 4));
  a->hi = static_cast<int32_t*>(arena->Get(uint64_t(dst) * 4));
  if (arena->failed) return false;
  const double s = double(src) / double(dst);
  a->maxlen = 0;
  for (int32_t i = 0; i < dst; ++i) {
    const int32_t b0 = int32_t(i * s);
    const int32_t b1 = int32_t((i + 1) * s);
    int32_t e = b1 > b0 ? b1 : b0 + 1;
    if (e > src) e = src;
    a->lo[i] = b0;
    a->hi[i] = e;
    if (e - b0 > a->maxlen) a->maxlen = e - b0;
  }
  return true;
}

// Maps each child box to the range of parent boxes whose union it is; false unless every child
// box is such a union and the ranges follow each other without overlap.
bool MapUnions(const Axis& parent, int32_t pn, const Axis& child, int32_t cn, int32_t* out_lo,
               int32_t* out_hi) {
  int32_t j = 0;
  for (int32_t i = 0; i < cn; ++i) {
    while (j < pn && parent.lo[j] < child.lo[i]) ++j;
    if (j == pn || parent.lo[j] != child.lo[i]) return false;
    const int32_t j0 = j;
    while (parent.hi[j] < child.hi[i]) {
      if (j + 1 == pn || parent.hi[j] != parent.lo[j + 1]) return false;
      ++j;
    }
    if (parent.hi[j] != child.hi[i]) return false;
    out_lo[i] = j0;
    out_hi[i] = ++j;
  }
  return true;
}

// ---- Products of one picture row into per-column sums (R*A, G*A, B*A, A). ----

void AddRowProductsScalar32(const uint8_t* src, uint32_t* acc, int32_t n, bool first) {
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t a = src[4 * i + 3];
    const uint32_t v[4] = {src[4 * i] * a, src[4 * i + 1] * a, src[4 * i + 2] * a, a};
    for (int c = 0; c < 4; ++c) acc[4 * i + c] = first ? v[c] : acc[4 * i + c] + v[c];
  }
}

void AddRowProducts64(const uint8_t* src, uint64_t* acc, int32_t n, bool first) {
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t a = src[4 * i + 3];
    const uint64_t v[4] = {src[4 * i] * a, src[4 * i + 1] * a, src[4 * i + 2] * a, a};
    for (int c = 0; c < 4; ++c) acc[4 * i + c] = first ? v[c] : acc[4 * i + c] + v[c];
  }
}

#if SABLETINT_X64
// Products by pmaddwd: channel lanes times alpha lanes (alpha's own lane times 1), adding the
// same pixel of two rows when both are given (row1 may equal nullptr).
void AddRowProductsSse2(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n,
                        bool first) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep_rgb = _mm_set_epi32(0, -1, -1, -1);
  const __m128i ones_a = _mm_set_epi32(0x00010001, 0, 0, 0);
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * i));
    const __m128i b = row1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * i)) : zero;
    const __m128i pairs[2] = {_mm_unpacklo_epi8(a, b), _mm_unpackhi_epi8(a, b)};
    __m128i* d = reinterpret_cast<__m128i*>(acc + 4 * i);
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 2; ++k) {
        const __m128i x = k ? _mm_unpackhi_epi8(pairs[h], zero) : _mm_unpacklo_epi8(pairs[h], zero);
        const __m128i y = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi32(x, 0xFF), keep_rgb), ones_a);
        const __m128i s = _mm_madd_epi16(x, y);
        __m128i* o = d + 2 * h + k;
        _mm_storeu_si128(o, first ? s : _mm_add_epi32(_mm_loadu_si128(o), s));
      }
    }
  }
  AddRowProductsScalar32(row0 + 4 * i, acc + 4 * i, n - i, first);
  if (row1) AddRowProductsScalar32(row1 + 4 * i, acc + 4 * i, n - i, false);
}

SABLETINT_TARGET_AVX2
void AddRowProductsAvx2(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n,
                        bool first) {
  const __m256i ones_a = _mm256_set1_epi32(0x00010001);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * i));
    const __m128i b = row1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * i)) : zero;
    __m256i* d = reinterpret_cast<__m256i*>(acc + 4 * i);
    for (int h = 0; h < 2; ++h) {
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
#endif

void AddRowProducts32(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n,
                      bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return AddRowProductsAvx2(row0, row1, acc, n, first);
  if (CurrentImageIsa() == kIsaSse2) return AddRowProductsSse2(row0, row1, acc, n, first);
#endif
  AddRowProductsScalar32(row0, acc, n, first);
  if (row1) AddRowProductsScalar32(row1, acc, n, false);
}

// ---- Box sums across a row: out[x] (+)= sum of in[lo[x] .. hi[x]). ----

template <class Tin, class Tout>
void SumBoxes(const Tin* in, const int32_t* lo, const int32_t* hi, int32_t n, Tout* out,
              bool first) {
  for (int32_t x = 0; x < n; ++x) {
    Tout s[4] = {0, 0, 0, 0};
    for (int32_t i = lo[x]; i < hi[x]; ++i)
      for (int c = 0; c < 4; ++c) s[c] += Tout(in[4 * i + c]);
    for (int c = 0; c < 4; ++c) out[4 * x + c] = first ? s[c] : out[4 * x + c] + s[c];
  }
}

void SumBoxes32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n,
                uint32_t* out, bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() != kIsaScalar) {
    const __m128i* v = reinterpret_cast<const __m128i*>(in);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    for (int32_t x = 0; x < n; ++x) {
      __m128i s = _mm_loadu_si128(v + lo[x]);
      for (int32_t i = lo[x] + 1; i < hi[x]; ++i) s = _mm_add_epi32(s, _mm_loadu_si128(v + i));
      _mm_storeu_si128(o + x, first ? s : _mm_add_epi32(_mm_loadu_si128(o + x), s));
    }
    return;
  }
#endif
  SumBoxes(in, lo, hi, n, out, first);
}

#if SABLETINT_X64
SABLETINT_TARGET_AVX2
void SumPairsAvx2(const uint32_t* in, int32_t n, uint32_t* out, bool first) {
  int32_t x = 0;
  for (; x + 2 <= n; x += 2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * x));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * x + 8));
    __m256i s = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                 _mm256_permute2x128_si256(a, b, 0x31));
    __m256i* o = reinterpret_cast<__m256i*>(out + 4 * x);
    if (!first) s = _mm256_add_epi32(s, _mm256_loadu_si256(o));
    _mm256_storeu_si256(o, s);
  }
  for (; x < n; ++x)
    for (int c = 0; c < 4; ++c) {
      const uint32_t v = in[8 * x + c] + in[8 * x + 4 + c];
      out[4 * x + c] = first ? v : out[4 * x + c] + v;
    }
  _mm256_zeroupper();
}
#endif

// Box sums when every box is the union of two neighbours, in order (a level half the size).
void SumPairs32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n, uint32_t* out,
                bool first) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return SumPairsAvx2(in, n, out, first);
#endif
  SumBoxes32(in, lo, hi, n, out, first);
}

// ---- Quotients: one fitted row from its box sums. ----

inline uint8_t Quotient(double num, double den) { return uint8_t(int(num / den + 0.5)); }

template <class T>
void ConvertDouble(const T* s, const Axis& cols, int32_t rh, int32_t n, uint8_t* row) {
  for (int32_t x = 0; x < n; ++x) {
    const double sa = double(s[4 * x + 3]);
    const double cnt = double(int64_t(cols.hi[x] - cols.lo[x]) * rh);
    uint8_t* q = row + 4 * x;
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

void ConvertSingleScalar(const uint32_t* s, const Axis& cols, int32_t rh, int32_t n,
                         uint8_t* row) {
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

#if SABLETINT_X64
void ConvertSingleSse2(const uint32_t* s, const Axis& cols, int32_t rh, int32_t n, uint8_t* row) {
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
      const __m128 d = _mm_set_ps(float((cols.hi[x + k] - cols.lo[x + k]) * rh), sa, sa, sa);
      const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_div_ps(f, d), half));
      // A fully transparent box has no colour.
      const __m128i transparent = _mm_cmpeq_epi32(_mm_shuffle_epi32(v, 0xFF), zero);
      r[k] = _mm_andnot_si128(_mm_andnot_si128(alpha_lane, transparent), q);
    }
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * x), b);
  }
  ConvertSingleScalar(s + 4 * x, Axis{cols.lo + x, cols.hi + x, cols.maxlen}, rh, n - x,
                      row + 4 * x);
}
#endif

#if SABLETINT_X64
SABLETINT_TARGET_AVX2
inline __m256i QuotientsAvx2(const uint32_t* s, float cnt0, float cnt1) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256 f = _mm256_cvtepi32_ps(v);
  // Denominators SA, SA, SA, count for each of the two pixels.
  const __m256 den = _mm256_blend_ps(_mm256_shuffle_ps(f, f, 0xFF),
                                     _mm256_set_m128(_mm_set1_ps(cnt1), _mm_set1_ps(cnt0)), 0x88);
  const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_div_ps(f, den), _mm256_set1_ps(0.5f)));
  const __m256i transparent = _mm256_cmpeq_epi32(_mm256_shuffle_epi32(v, 0xFF), _mm256_setzero_si256());
  const __m256i rgb = _mm256_setr_epi32(-1, -1, -1, 0, -1, -1, -1, 0);
  return _mm256_andnot_si256(_mm256_and_si256(transparent, rgb), q);
}

SABLETINT_TARGET_AVX2
void ConvertSingleAvx2(const uint32_t* s, const Axis& cols, int32_t rh, int32_t n, uint8_t* row) {
  const float frh = float(rh);
  int32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const float c0 = float(cols.hi[x] - cols.lo[x]) * frh, c1 = float(cols.hi[x + 1] - cols.lo[x + 1]) * frh;
    const float c2 = float(cols.hi[x + 2] - cols.lo[x + 2]) * frh, c3 = float(cols.hi[x + 3] - cols.lo[x + 3]) * frh;
    const __m256i q01 = QuotientsAvx2(s + 4 * x, c0, c1), q23 = QuotientsAvx2(s + 4 * x + 8, c2, c3);
    // Within 128-bit lanes: 16-bit [p0 p2 | p1 p3], bytes [p0 p2 p0 p2 | p1 p3 p1 p3].
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(q01, q23), _mm256_setzero_si256());
    const __m128i out = _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * int64_t(x)), out);
  }
  _mm256_zeroupper();
  ConvertSingleScalar(s + 4 * x, Axis{cols.lo + x, cols.hi + x, cols.maxlen}, rh, n - x,
                      row + 4 * x);
}
#endif

void ConvertSingle(const uint32_t* s, const Axis& cols, int32_t rh, int32_t n, uint8_t* row) {
#if SABLETINT_X64
  if (CurrentImageIsa() == kIsaAvx2) return ConvertSingleAvx2(s, cols, rh, n, row);
  if (CurrentImageIsa() == kIsaSse2) return ConvertSingleSse2(s, cols, rh, n, row);
#endif
  ConvertSingleScalar(s, cols, rh, n, row);
}

// A one-pixel box keeps its pixel, except that a fully transparent one loses its colour.
void CopyUnitRow(const uint8_t* src, const int32_t* lo, int32_t n, bool identity, uint8_t* row) {
  int32_t x = 0;
#if SABLETINT_X64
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
    if ((v >> 24) == 0) v = 0;
    std::memcpy(row + 4 * int64_t(x), &v, 4);
  }
}

// ---- The chain machinery. ----

struct Chain {
  const uint8_t* picture;
  int32_t w, h;
  Level levels[16];
  int count;
};

void EncodeBlockRow(const Level& L, uint32_t j) {
  if (j >= L.block_rows) return;
  uint8_t block[64];
  uint8_t* out = L.dst + uint64_t(j) * L.pitch;
  const uint64_t stride = uint64_t(L.W) * 4;
  for (uint32_t k = 0; k < L.across; ++k) {
    const int64_t x0 = int64_t(4) * k;
    for (int dy = 0; dy < 4; ++dy) {
      const uint8_t* r = L.rows_out + stride * dy;
      if (x0 + 3 < L.W) {
        std::memcpy(block + 16 * dy, r + 4 * x0, 16);
      } else {
        for (int dx = 0; dx < 4; ++dx) {
          const int64_t x = x0 + dx < L.W ? x0 + dx : L.W - 1;
          std::memcpy(block + 16 * dy + 4 * dx, r + 4 * x, 4);
        }
      }
    }
    EncodeBc3Block(block, out + 16 * uint64_t(k));
  }
}

// After row y of an encoded level: encode the block rows it completes, repeating the last row
// below the level's bottom edge.
void AfterRow(const Level& L, int32_t y) {
  const uint64_t stride = uint64_t(L.W) * 4;
  const int slot = y % 4;
  if (y == L.H - 1) {
    for (int s = slot + 1; s < 4; ++s)
      std::memcpy(L.rows_out + stride * s, L.rows_out + stride * slot, stride);
    EncodeBlockRow(L, uint32_t(y / 4));
    if (uint32_t(y / 4) + 1 < L.block_rows) {
      for (int s = 0; s < 4; ++s)
        if (s != 3) std::memcpy(L.rows_out + stride * s, L.rows_out + stride * 3, stride);
      for (uint32_t j = uint32_t(y / 4) + 1; j < L.block_rows; ++j) EncodeBlockRow(L, j);
    }
  } else if (slot == 3) {
    EncodeBlockRow(L, uint32_t(y / 4));
  }
}

uint8_t* RowOut(const Level& L, int32_t y) {
  const uint64_t stride = uint64_t(L.W) * 4;
  return L.rows_out + stride * (L.whole ? uint64_t(y) : uint64_t(y % 4));
}

void Emit(Chain* c, int li, int32_t y, bool repeat);

template <class Tp, class Tc>
void Feed(Chain* c, int ci, int32_t r, const Tp* psums) {
  Level& C = c->levels[ci];
  if (C.cy >= C.H || r < C.prow_lo[C.cy]) return;
  const bool first = r == C.prow_lo[C.cy];
  Tc* acc = static_cast<Tc*>(C.sums);
  if constexpr (sizeof(Tp) == 4 && sizeof(Tc) == 4) {
    if (C.pairs)
      SumPairs32(psums, C.pcol_lo, C.pcol_hi, C.W, acc, first);
    else
      SumBoxes32(psums, C.pcol_lo, C.pcol_hi, C.W, acc, first);
  }
  else
    SumBoxes(psums, C.pcol_lo, C.pcol_hi, C.W, acc, first);
  if (r == C.prow_hi[C.cy] - 1) Emit(c, ci, C.cy++, false);
}

template <class T>
void FeedChildren(Chain* c, int li, int32_t y) {
  const T* s = static_cast<const T*>(c->levels[li].sums);
  for (int ci = li + 1; ci < c->count; ++ci) {
    if (c->levels[ci].parent != li) continue;
    if (c->levels[ci].wide)
      Feed<T, uint64_t>(c, ci, y, s);
    else if constexpr (sizeof(T) == 4)
      Feed<T, uint32_t>(c, ci, y, s);
  }
}

uint64_t SumBytes(const Level& L) { return uint64_t(L.W) * 4 * (L.wide ? 8 : 4); }

// Row y of level li, whose sums are in place: fit it, pass the sums on, encode. `repeat`: row
// y - 1 (just fitted) has the same box sums, so the same pixels.
void Emit(Chain* c, int li, int32_t y, bool repeat) {
  Level& L = c->levels[li];
  uint8_t* row = RowOut(L, y);
  const int32_t rh = L.rows.hi[y] - L.rows.lo[y];
  if (L.kept_sums) std::memcpy(L.kept_sums + SumBytes(L) * uint64_t(y), L.sums, size_t(SumBytes(L)));
  if (repeat) {
    std::memcpy(row, RowOut(L, y - 1), size_t(L.W) * 4);
  } else if (L.unit && L.parent < 0) {
    CopyUnitRow(c->picture + uint64_t(L.rows.lo[y]) * uint64_t(c->w) * 4, L.cols.lo, L.W,
                L.W == c->w, row);
  } else if (L.wide) {
    ConvertDouble(static_cast<const uint64_t*>(L.sums), L.cols, rh, L.W, row);
  } else if (L.single) {
    ConvertSingle(static_cast<const uint32_t*>(L.sums), L.cols, rh, L.W, row);
  } else {
    ConvertDouble(static_cast<const uint32_t*>(L.sums), L.cols, rh, L.W, row);
  }
  if (L.has_children) {
    if (L.wide)
      FeedChildren<uint64_t>(c, li, y);
    else
      FeedChildren<uint32_t>(c, li, y);
  }
  if (!L.whole) AfterRow(L, y);
}

// Levels summed from the picture, row by row; their descendants follow as the rows come.
void RunFromPicture(Chain* c, int li, int32_t y_begin, int32_t y_end) {
  Level& L = c->levels[li];
  const int32_t c0 = L.cols.lo[0], c1 = L.cols.hi[L.W - 1];
  const bool need_sums = !L.unit || L.has_children || L.kept_sums;
  // With one source column per target column in order, the column sums are the box sums.
  const bool direct_cols = L.W == c->w && L.cols.maxlen == 1;
  for (int32_t y = y_begin; y < y_end; ++y) {
    // Along an enlarged axis neighbouring rows share their box: the sums in place are still
    // right, and so are the pixels just fitted.
    const bool repeat = y > y_begin && L.rows.lo[y] == L.rows.lo[y - 1] && L.rows.hi[y] == L.rows.hi[y - 1];
    if (need_sums && !repeat) {
      const uint64_t stride = uint64_t(c->w) * 4;
      const uint8_t* base = c->picture + uint64_t(c0) * 4;
      if (L.wide) {
        for (int32_t yy = L.rows.lo[y]; yy < L.rows.hi[y]; ++yy)
          AddRowProducts64(base + uint64_t(yy) * stride,
                           static_cast<uint64_t*>(L.colsum) + 4 * int64_t(c0), c1 - c0,
                           yy == L.rows.lo[y]);
        SumBoxes(static_cast<const uint64_t*>(L.colsum), L.cols.lo, L.cols.hi, L.W,
                 static_cast<uint64_t*>(L.sums), true);
      } else {
        uint32_t* acc = static_cast<uint32_t*>(direct_cols ? L.sums : L.colsum) + 4 * int64_t(c0);
        for (int32_t yy = L.rows.lo[y]; yy < L.rows.hi[y]; yy += 2) {
          const uint8_t* r0 = base + uint64_t(yy) * stride;
          AddRowProducts32(r0, yy + 1 < L.rows.hi[y] ? r0 + stride : nullptr, acc, c1 - c0,
                           yy == L.rows.lo[y]);
        }
        if (!direct_cols)
          SumBoxes32(static_cast<const uint32_t*>(L.colsum), L.cols.lo, L.cols.hi, L.W,
                     static_cast<uint32_t*>(L.sums), true);
      }
    }
    Emit(c, li, y, repeat);
  }
}

// Sets up level li of size W x H. rows_out: the whole level's pixels, or nullptr for a ring.
// Parents are searched among levels first_parent .. li - 1 (none when first_parent >= li).
bool SetUpLevel(Chain* c, int li, int32_t W, int32_t H, int first_parent, Arena* arena) {
  Level& L = c->levels[li];
  std::memset(&L, 0, sizeof L);
  L.W = W;
  L.H = H;
  L.parent = -1;
  if (!MakeAxis(c->w, W, arena, &L.cols) || !MakeAxis(c->h, H, arena, &L.rows)) return false;
  const uint64_t area = uint64_t(L.cols.maxlen) * uint64_t(L.rows.maxlen);
  L.wide = area >= kMaxNarrowPixels;
  L.single = area <= kMaxSinglePrecisionPixels;
  L.unit = area == 1;
  const uint64_t lane = L.wide ? 8 : 4;
  L.sums = arena->Get(uint64_t(W) * 4 * lane);
  if (arena->failed) return false;
  int32_t* m = nullptr;
  if (first_parent < li) {
    m = static_cast<int32_t*>(arena->Get((uint64_t(W) + uint64_t(H)) * 8));
    if (m == nullptr) return false;
  }
  for (int p = li - 1; p >= first_parent; --p) {
    Level& P = c->levels[p];
    if (MapUnions(P.cols, P.W, L.cols, W, m, m + W) &&
        MapUnions(P.rows, P.H, L.rows, H, m + 2 * int64_t(W), m + 2 * int64_t(W) + H)) {
      L.parent = p;
      L.pcol_lo = m;
      L.pcol_hi = m + W;
      L.prow_lo = m + 2 * int64_t(W);
      L.prow_hi = L.prow_lo + H;
      P.has_children = true;
      L.pairs = true;
      for (int32_t x = 0; x < W && L.pairs; ++x)
        L.pairs = L.pcol_lo[x] == 2 * x && L.pcol_hi[x] == 2 * x + 2;
      break;
    }
  }
  if (L.parent < 0) {
    L.colsum = arena->Get(uint64_t(c->w) * 4 * lane);
    if (arena->failed) return false;
  }
  return true;
}

}  // namespace

uint8_t* FitImage(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H) {
  if (picture == nullptr || w < 1 || h < 1 || W < 1 || H < 1) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(uint64_t(W) * uint64_t(H) * 4)));
  if (out == nullptr) return nullptr;
  Arena arena{};
  static_assert(sizeof(Chain) < 8192, "Chain lives on the stack");
  Chain c;
  c.picture = picture;
  c.w = w;
  c.h = h;
  c.count = 1;
  if (!SetUpLevel(&c, 0, W, H, 1, &arena)) {
    arena.FreeAll();
    std::free(out);
    return nullptr;
  }
  c.levels[0].rows_out = out;
  c.levels[0].whole = true;
  RunFromPicture(&c, 0, 0, H);
  arena.FreeAll();
  return out;
}

namespace {

// Sets up level i of the chain into contents, its parent searched among levels first_parent ..
// i - 1.
bool SetUpChainLevel(Chain* c, int i, const TextureLayout& layout, uint8_t* contents,
                     int first_parent, Arena* arena) {
  const int32_t mw = MipLevelWidth(layout, uint32_t(i)), mh = MipLevelHeight(layout, uint32_t(i));
  if (!SetUpLevel(c, i, mw, mh, first_parent, arena)) return false;
  Level& L = c->levels[i];
  L.rows_out = static_cast<uint8_t*>(arena->Get(uint64_t(mw) * 16));
  if (L.rows_out == nullptr) return false;
  L.dst = contents + layout.footprints[i].offset;
  L.across = MipBlocksAcross(layout, uint32_t(i));
  L.block_rows = MipBlockRows(layout, uint32_t(i));
  L.pitch = layout.footprints[i].row_pitch;
  return true;
}

bool SetUpChain(Chain* c, const TextureLayout& layout, uint8_t* contents, Arena* arena) {
  for (int i = 0; i < c->count; ++i)
    if (!SetUpChainLevel(c, i, layout, contents, 0, arena)) return false;
  return true;
}

// The zeroed contents of a usable layout with the chain's picture noted, or nothing.
uint8_t* StartChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Chain* c) {
  if (picture == nullptr || w < 1 || h < 1 || !MipChainLayoutUsable(layout)) return nullptr;
  uint8_t* contents =
      static_cast<uint8_t*>(std::calloc(layout.total_size ? size_t(layout.total_size) : 1, 1));
  if (contents == nullptr) return nullptr;
  c->picture = picture;
  c->w = w;
  c->h = h;
  c->count = int(layout.subresource_count);
  return contents;
}

void RunRoots(Chain* c, int first) {
  for (int i = first; i < c->count; ++i)
    if (c->levels[i].parent < 0) RunFromPicture(c, i, 0, c->levels[i].H);
}

// ---- Bands. ----
//
// A level summed from the picture (a root) and the levels summed from it in a line (root + 1
// from root, root + 2 from root + 1, ...) down to a level k form a group, cut into bands of rows
// that run at the same time; each band reads its share of the picture once and produces its
// share of every level of the group. A cut must fall, on every level of the group, at the start
// of a block row and of a parent row, so a band's rows are whole block rows and whole unions.
// The levels below the last group's k (few rows) follow from k's sums, kept whole, once the bands
// are done. Where k's sums would be large (an enlarged axis, whose small levels come from a few
// top rows), or a level is no union of the one above, the next level starts a group of its own.

constexpr int32_t kMaxBands = 32;  // of one group
constexpr int32_t kMaxTasks = 64;
constexpr uint64_t kMaxKeptSumBytes = uint64_t(8) << 20;
// Below this much work (picture pixels read plus pixels fitted) one thread is quicker than
// handing the work out.
constexpr uint64_t kMinThreadedWork = uint64_t(1) << 17;

struct Group {
  int root, deepest;
  int32_t bands;
  int32_t start[kMaxBands + 1][16];  // band b's first row of each level root .. deepest; [bands]: H
  uint64_t work;                     // estimated, in picture pixels read
};

// The cut of level k's row y up to the root (rows[j] for each level j of the group), or false
// when it falls inside a block row or a parent row on some level.
bool MapCut(const Chain& c, int root, int k, int32_t y, int32_t* rows) {
  for (int j = k;; --j) {
    if (y % 4 != 0) return false;
    rows[j] = y;
    if (j == root) return true;
    y = c.levels[j].prow_lo[y];
  }
}

// Bands of the group root .. k, as even in the root's rows as the cuts allow.
void PlanBands(const Chain& c, int root, int k, int32_t bands, Group* g) {
  const Level& K = c.levels[k];
  const int32_t h0 = c.levels[root].H;
  g->root = root;
  g->deepest = k;
  g->bands = 0;
  for (int j = root; j <= k; ++j) g->start[0][j] = 0;
  // Cuts rise with y: each band ends at the first cut at or past its even share.
  int32_t cut[16];
  int32_t b = 1;
  for (int32_t y = 4; y < K.H && b < bands; y += 4) {
    if (!MapCut(c, root, k, y, cut) || cut[root] < int64_t(h0) * b / bands) continue;
    ++g->bands;
    for (int j = root; j <= k; ++j) g->start[g->bands][j] = cut[j];
    while (b < bands && cut[root] >= int64_t(h0) * b / bands) ++b;
  }
  ++g->bands;
  for (int j = root; j <= k; ++j) g->start[g->bands][j] = c.levels[j].H;
}

// The levels summed in a line from root.
int LineEnd(const Chain& c, int root) {
  int line = root;
  while (line + 1 < c.count && c.levels[line + 1].parent == line) ++line;
  return line;
}

// The longest that `threads` threads take over the group's bands, in rows of its root, when each
// takes the largest band left as it becomes free.
int32_t Makespan(const Group& g, int32_t threads) {
  int32_t rows[kMaxBands], load[kMaxBands] = {};
  for (int32_t b = 0; b < g.bands; ++b) rows[b] = g.start[b + 1][g.root] - g.start[b][g.root];
  std::sort(rows, rows + g.bands, [](int32_t a, int32_t b) { return a > b; });
  threads = std::max(1, std::min(threads, kMaxBands));
  for (int32_t b = 0; b < g.bands; ++b) *std::min_element(load, load + threads) += rows[b];
  return *std::max_element(load, load + threads);
}

// The group from root: the deepest k whose bands keep `threads` threads within a tenth of even
// (else the most even), and its bands.
void ChooseBands(const Chain& c, int root, int32_t bands, int32_t threads, Group* g) {
  const int32_t even = (c.levels[root].H + threads - 1) / threads;
  Group trial;
  int32_t best = INT32_MAX;
  for (int k = LineEnd(c, root); k >= root; --k) {
    PlanBands(c, root, k, bands, &trial);
    const int32_t span = Makespan(trial, threads);
    if (span < best) best = span, *g = trial;
    if (int64_t(span) * 10 <= int64_t(even) * 11 || span <= even + 4) return void(*g = trial);
  }
}

// Work of a root and its line in picture pixels read: fitting and encoding a pixel costs about
// twice as much as reading one.
uint64_t LineWork(const Chain& c, int root) {
  uint64_t work = uint64_t(c.w) * uint64_t(c.h);
  for (int j = root; j <= LineEnd(c, root); ++j) work += 2 * uint64_t(c.levels[j].W) * uint64_t(c.levels[j].H);
  return work;
}

struct Task {
  int group;  // -1: the levels below the last group that are summed from the picture
  int32_t band;
  uint64_t work;
  Chain* chain;  // the band's own
};

struct BandRun {
  Chain* main;
  const Group* groups;
  const Task* tasks;
  int tail;  // first level below the last group
};

void RunBandTask(void* context, int32_t i) {
  const BandRun* r = static_cast<const BandRun*>(context);
  const Task& t = r->tasks[i];
  if (t.group < 0) return RunRoots(r->main, r->tail);
  const Group& g = r->groups[t.group];
  RunFromPicture(t.chain, g.root, g.start[t.band][g.root], g.start[t.band + 1][g.root]);
}

template <class T>
void ReplayKept(Chain* c, int k, const uint8_t* kept) {
  Level& K = c->levels[k];
  for (int32_t y = 0; y < K.H; ++y) {
    K.sums = const_cast<uint8_t*>(kept + SumBytes(K) * uint64_t(y));
    FeedChildren<T>(c, k, y);
  }
}

// One block kept between puts for the bands' buffers, or nullptr. It starts on a cache line, so
// that bands' buffers share none; the 16 bytes before it hold the address that malloc gave and
// the size. A put that finds it taken or too small allocates its own and leaves the larger one.
std::atomic<uint8_t*> g_spare{nullptr};
constexpr uint64_t kMaxSpareBytes = uint64_t(64) << 20;

uint64_t SpareSize(const uint8_t* data) {
  uint64_t size;
  std::memcpy(&size, data - 8, sizeof size);
  return size;
}

void FreeSpare(uint8_t* data) {
  if (data == nullptr) return;
  void* raw;
  std::memcpy(&raw, data - 16, sizeof raw);
  std::free(raw);
}

uint8_t* TakeScratch(uint64_t bytes) {
  uint8_t* data = g_spare.exchange(nullptr, std::memory_order_acq_rel);
  if (data != nullptr && SpareSize(data) >= bytes) return data;
  FreeSpare(data);
  void* raw = std::malloc(size_t(bytes + 128));
  if (raw == nullptr) return nullptr;
  data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 16 + 63) & ~uintptr_t(63));
  std::memcpy(data - 16, &raw, sizeof raw);
  std::memcpy(data - 8, &bytes, sizeof bytes);
  return data;
}

void GiveBackScratch(uint8_t* data) {
  const uint64_t size = SpareSize(data);
  if (size > kMaxSpareBytes) return FreeSpare(data);
  uint8_t* old = g_spare.exchange(data, std::memory_order_acq_rel);
  // Of two, the larger stays.
  if (old != nullptr && SpareSize(old) > size) old = g_spare.exchange(old, std::memory_order_acq_rel);
  FreeSpare(old);
}

uint8_t* Fail(uint8_t* contents, Arena* arena) {
  arena->FreeAll();
  std::free(contents);
  return nullptr;
}

uint8_t* EncodeInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                       int32_t threads, int32_t bands) {
  Chain c;
  uint8_t* contents = StartChain(picture, w, h, layout, &c);
  if (contents == nullptr) return nullptr;
  Arena arena{};
  if (!SetUpChain(&c, layout, contents, &arena)) return Fail(contents, &arena);
  Group* groups = static_cast<Group*>(arena.Get(sizeof(Group) * 16));
  if (groups == nullptr) return Fail(contents, &arena);
  // Bands of about equal work across the groups.
  bands = std::max(bands, 1);
  const uint64_t first_work = LineWork(c, 0);
  int ngroups = 0, kept_level = -1;
  int32_t budget = kMaxTasks - 1;  // one task for the levels below the groups summed from the picture
  for (int root = 0;;) {
    Group& g = groups[ngroups++];
    g.work = LineWork(c, root);
    const int32_t later = c.count - 1 - LineEnd(c, root);  // each may need a band of its own
    const int32_t most = std::max<int32_t>(1, std::min<int32_t>(kMaxBands, budget - later));
    const uint64_t share = (g.work * uint64_t(bands) + first_work - 1) / first_work;
    ChooseBands(c, root, int32_t(std::min<uint64_t>(most, share)), threads, &g);
    budget -= g.bands;
    const int k = g.deepest;
    if (k + 1 == c.count) break;
    // Levels below k take their parents from k on (its sums kept whole) or, where those would be
    // large, from below k.
    const Level& K = c.levels[k];
    const int from = SumBytes(K) * uint64_t(K.H) <= kMaxKeptSumBytes ? k : k + 1;
    for (int i = k + 1; i < c.count; ++i)
      if (c.levels[i].parent >= 0 && c.levels[i].parent < from &&
          !SetUpChainLevel(&c, i, layout, contents, from, &arena))
        return Fail(contents, &arena);
    if (c.levels[k + 1].parent == k) {
      kept_level = k;
      break;
    }
    root = k + 1;  // summed from the picture
  }
  const int tail = groups[ngroups - 1].deepest + 1;
  for (int i = 0; i < c.count; ++i) c.levels[i].has_children = false;
  bool roots = false;
  for (int i = 1; i < c.count; ++i) {
    if (c.levels[i].parent >= 0) c.levels[c.levels[i].parent].has_children = true;
    if (i >= tail && c.levels[i].parent < 0) roots = true;
  }
  // The bands' buffers and level k's kept sums in one block, kept from put to put: under Wine
  // the first touch of fresh memory costs more than the work done in it.
  const auto round = [](uint64_t n) { return (n + 63) / 64 * 64; };
  uint64_t per_band[16], total = 0;
  if (kept_level >= 0) total += round(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].H));
  for (int gi = 0; gi < ngroups; ++gi) {
    const Group& g = groups[gi];
    per_band[gi] = round(sizeof(Chain)) + round(uint64_t(w) * 4 * (c.levels[g.root].wide ? 8 : 4));
    for (int j = g.root; j <= g.deepest; ++j)
      per_band[gi] += round(SumBytes(c.levels[j])) + round(uint64_t(c.levels[j].W) * 16);
    total += per_band[gi] * uint64_t(g.bands);
  }
  uint8_t* const scratch = TakeScratch(total);
  if (scratch == nullptr) return Fail(contents, &arena);
  uint8_t* next = scratch;
  const auto carve = [&next, &round](uint64_t n) {
    uint8_t* p = next;
    next += round(n);
    return p;
  };
  uint8_t* kept = kept_level >= 0 ? carve(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].H)) : nullptr;
  // Each band has its own row buffers and sums for the levels of its group, and starts each of
  // them at its own first row.
  Task tasks[kMaxTasks];
  int32_t ntasks = 0;
  if (roots) tasks[ntasks++] = Task{-1, 0, UINT64_MAX, &c};
  for (int gi = 0; gi < ngroups; ++gi) {
    const Group& g = groups[gi];
    for (int32_t b = 0; b < g.bands; ++b) {
      Chain& o = *new (carve(sizeof(Chain))) Chain(c);
      for (int j = g.root; j <= g.deepest; ++j) {
        Level& L = o.levels[j];
        L.sums = carve(SumBytes(L));
        L.rows_out = carve(uint64_t(L.W) * 16);
        L.cy = g.start[b][j];
      }
      Level& R = o.levels[g.root];
      R.colsum = carve(uint64_t(w) * 4 * (R.wide ? 8 : 4));
      o.levels[g.deepest].has_children = false;
      if (g.deepest == kept_level) o.levels[g.deepest].kept_sums = kept;
      const int32_t rows = g.start[b + 1][g.root] - g.start[b][g.root];
      tasks[ntasks++] = Task{gi, b, g.work / uint64_t(c.levels[g.root].H) * uint64_t(rows), &o};
    }
  }
  // The largest first, so that the small ones fill in at the end.
  std::stable_sort(tasks, tasks + ntasks, [](const Task& a, const Task& b) { return a.work > b.work; });
  BandRun run{&c, groups, tasks, tail};
  RunPoolTasks(ntasks, threads, RunBandTask, &run);
  if (kept != nullptr) {
    if (c.levels[kept_level].wide)
      ReplayKept<uint64_t>(&c, kept_level, kept);
    else
      ReplayKept<uint32_t>(&c, kept_level, kept);
  }
  GiveBackScratch(scratch);
  arena.FreeAll();
  return contents;
}

}  // namespace

uint8_t* EncodeMipChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout) {
  Chain c;
  uint8_t* contents = StartChain(picture, w, h, layout, &c);
  if (contents == nullptr) return nullptr;
  Arena arena{};
  if (!SetUpChain(&c, layout, contents, &arena)) return Fail(contents, &arena);
  RunRoots(&c, 0);
  arena.FreeAll();
  return contents;
}

int32_t DefaultImageThreads() {
  const int n = AllowedProcessorCount() / 2;
  return n < 1 ? 1 : n > 16 ? 16 : int32_t(n);
}

uint8_t* EncodeMipChainInBands(const uint8_t* picture, int32_t w, int32_t h,
                               const TextureLayout& layout, int32_t threads, int32_t bands) {
  return EncodeInBands(picture, w, h, layout, threads, bands);
}

uint8_t* EncodeMipChainThreads(const uint8_t* picture, int32_t w, int32_t h,
                               const TextureLayout& layout, int32_t threads) {
  const int32_t limit = DefaultImageThreads();
  if (threads < 1 || threads > limit) threads = limit;
  uint64_t work = uint64_t(w) * uint64_t(h);
  for (uint32_t i = 0; i < layout.subresource_count && i < 16; ++i)
    work += uint64_t(MipLevelWidth(layout, i)) * uint64_t(MipLevelHeight(layout, i));
  if (threads < 2 || work < kMinThreadedWork) return EncodeMipChain(picture, w, h, layout);
  // Twice as many bands as threads, so that a thread that starts late or runs slowly holds
  // back less. Where the bands' buffers cannot be had, one thread may still manage.
  uint8_t* contents = EncodeInBands(picture, w, h, layout, threads, 2 * threads);
  return contents != nullptr ? contents : EncodeMipChain(picture, w, h, layout);
}

#pragma once
// The fit's row kernels: products of picture rows into column sums, box sums across a row, and a
// fitted row from its box sums. Each runs on the widest instruction set in use (image_dispatch.h)
// and gives the same bytes on every one.
#include <cstdint>

// The boxes along one axis of a level: box i covers source pixels [lo[i], hi[i]) of that axis;
// `longest` is the most pixels any box covers.
struct BoxAxis {
  int32_t* lo;
  int32_t* hi;
  int32_t longest;
};

// Per-column sums (R*A, G*A, B*A, A) of n pixels: acc[4i + c] is set (first) or added to from
// row0, and from row1 as well unless it is null. The 32-bit form needs sums below 2^31.
void AddRowProducts32(const uint8_t* row0, const uint8_t* row1, uint32_t* acc, int32_t n, bool first);
void AddRowProducts64(const uint8_t* src, uint64_t* acc, int32_t n, bool first);

// Box sums across a row: out[x] (+)= sum of in[lo[x] .. hi[x]), four channels a pixel.
template <class Tin, class Tout>
void SumBoxes(const Tin* in, const int32_t* lo, const int32_t* hi, int32_t n, Tout* out, bool first) {
  for (int32_t x = 0; x < n; ++x) {
    Tout s[4] = {0, 0, 0, 0};
    for (int32_t i = lo[x]; i < hi[x]; ++i)
      for (int c = 0; c < 4; ++c) s[c] += Tout(in[4 * i + c]);
    for (int c = 0; c < 4; ++c) out[4 * x + c] = first ? s[c] : out[4 * x + c] + s[c];
  }
}

void SumBoxes32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n, uint32_t* out, bool first);
// The same when every box is the union of two neighbours, in order (a level half the size).
void SumPairs32(const uint32_t* in, const int32_t* lo, const int32_t* hi, int32_t n, uint32_t* out, bool first);

// One fitted row of n pixels from its box sums, the boxes rh rows high: colour weighted by alpha
// and alpha a plain mean, rounded half up; a fully transparent box gives 0, 0, 0, 0. The single-
// precision form is for boxes of at most 64 pixels, where it gives the same bytes.
void ConvertDouble(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row);
void ConvertDouble(const uint64_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row);
void ConvertSingle(const uint32_t* s, const BoxAxis& cols, int32_t rh, int32_t n, uint8_t* row);

// A row of one-pixel boxes: pixel lo[x] of src (src itself when identity), except that a fully
// transparent pixel loses its colour.
void CopyUnitRow(const uint8_t* src, const int32_t* lo, int32_t n, bool identity, uint8_t* row);

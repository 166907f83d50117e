#include "transfer/swap_pattern.h"

#include <cstring>

namespace {

// The five-letter word is exactly 0.8 of the side: 29 cells of 6 per letter less the last gap.
constexpr double kCell = 0.8 / 29;

struct Glyph {
  char letter;
  uint8_t rows[7];  // top row first; bit 4 is the leftmost column
};

// One letter to a line, its rows top first: clang-format would pack two to a line.
// clang-format off
constexpr Glyph kGlyphs[] = {
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
};
// clang-format on

const Glyph* GlyphOf(char letter) {
  for (const Glyph& g : kGlyphs)
    if (g.letter == letter) return &g;
  return nullptr;
}

constexpr uint16_t kWhite = 0xFFFF;
constexpr uint16_t kStripe = 0xF94C;
constexpr uint16_t kDark = 0x10A3;
// Corners outside a circle of radius about 0.693 become transparent.
constexpr double kOpaqueRadiusSquared = 0.48019999999999996;

void PutBlock(uint8_t* block, uint16_t colour, uint8_t alpha) {
  // Equal endpoints and zero indices: every texel decodes to the endpoint.
  std::memset(block, 0, 16);
  block[0] = alpha;
  block[1] = alpha;
  block[8] = uint8_t(colour & 0xFF);
  block[9] = uint8_t(colour >> 8);
  block[10] = block[8];
  block[11] = block[9];
}

}  // namespace

bool TextHit(const char* word, double top, double u, double v) {
  const int n = static_cast<int>(std::strlen(word));
  if (n == 0 || v < top || v >= top + 7 * kCell) return false;
  const double width = (6 * n - 1) * kCell;
  const double left = 0.5 - width * 0.5;
  if (u < left || u >= left + width) return false;
  const int col = static_cast<int>((u - left) / kCell);
  const int letter = col / 6;
  const int x = col % 6;
  if (x == 5 || letter >= n) return false;
  int y = static_cast<int>((v - top) / kCell);
  if (y > 6) y = 6;
  const Glyph* glyph = GlyphOf(word[letter]);
  return glyph && ((glyph->rows[y] >> (4 - x)) & 1);
}

void PaintTestPattern(uint8_t* bytes, const TextureLayout& layout) {
  for (uint32_t i = 0; i < layout.subresource_count && i < 16; ++i) {
    const SubresourceFootprint& f = layout.footprints[i];
    const uint32_t rows = layout.row_counts[i];
    const uint32_t across = (f.width + 3) / 4;
    if (rows == 0 || across == 0) continue;
    // Only blocks that lie inside the buffer are written.
    if (f.offset + uint64_t(rows - 1) * f.row_pitch + uint64_t(across) * 16 > layout.total_size) continue;
    for (uint32_t j = 0; j < rows; ++j) {
      const double v = (j + 0.5) / rows;
      uint8_t* row = bytes + f.offset + uint64_t(j) * f.row_pitch;
      for (uint32_t k = 0; k < across; ++k) {
        const double u = (k + 0.5) / across;
        uint16_t colour;
        if (u < 0.03 || u > 0.97 || v < 0.03 || v > 0.97 || TextHit("SABLE", 0.3, u, v) || TextHit("TINT", 0.52, u, v))
          colour = kWhite;
        else if (static_cast<long long>((u + v) * 16) % 2 == 1)
          colour = kStripe;
        else
          colour = kDark;
        const double du = u - 0.5, dv = v - 0.5;
        const uint8_t alpha = du * du + dv * dv <= kOpaqueRadiusSquared ? 255 : 0;
        PutBlock(row + uint64_t(k) * 16, colour, alpha);
      }
    }
  }
}

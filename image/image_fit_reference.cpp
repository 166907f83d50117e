// The fit and the chain written literally, one level after the other, for the tests and the
// benchmark.
#include <cstdlib>
#include <cstring>

#include "image/bc3_encode.h"
#include "image/image_fit.h"
#include "image/mip_chain_layout.h"

uint8_t* FitImageReference(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H) {
  if (w < 1 || h < 1 || W < 1 || H < 1) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(uint64_t(W) * uint64_t(H) * 4)));
  if (out == nullptr) return nullptr;
  const double sx = double(w) / double(W);
  const double sy = double(h) / double(H);
  for (int32_t y = 0; y < H; ++y) {
    const int32_t y0 = int32_t(y * sy);
    const int32_t y1 = int32_t((y + 1) * sy);
    // When enlarging, both edges can truncate to the same row: h = 2 and H = 4 give sy = 0.5, so y
    // = 0 spans 0 to 0 and is widened to 0 to 1.
    int32_t ye = y1 > y0 ? y1 : y0 + 1;
    if (ye > h) ye = h;
    for (int32_t x = 0; x < W; ++x) {
      const int32_t x0 = int32_t(x * sx);
      const int32_t x1 = int32_t((x + 1) * sx);
      int32_t xe = x1 > x0 ? x1 : x0 + 1;
      if (xe > w) xe = w;
      double sa = 0.0, sr = 0.0, sg = 0.0, sb = 0.0;
      int64_t n = 0;
      for (int32_t yy = y0; yy < ye; ++yy) {
        for (int32_t xx = x0; xx < xe; ++xx) {
          const uint8_t* p = picture + (uint64_t(yy) * uint64_t(w) + uint64_t(xx)) * 4;
          const double a = p[3];
          sa += a;
          sr += p[0] * a;
          sg += p[1] * a;
          sb += p[2] * a;
          ++n;
        }
      }
      uint8_t* q = out + (uint64_t(y) * uint64_t(W) + uint64_t(x)) * 4;
      // Dividing by the alpha sum keeps faint pixels from tinting the result: red 200 at alpha 255
      // with red 100 at alpha 85 gives 59500 / 340 = 175. A zero sum has no quotient, hence the
      // other branch.
      if (sa > 0.0) {
        q[0] = uint8_t(int(sr / sa + 0.5));
        q[1] = uint8_t(int(sg / sa + 0.5));
        q[2] = uint8_t(int(sb / sa + 0.5));
      } else {
        q[0] = q[1] = q[2] = 0;
      }
      // Alpha is divided by the pixel count, not by weight: 255 and 0 average 127.5, and adding
      // 0.5 before truncation stores 128.
      q[3] = uint8_t(int(sa / double(n) + 0.5));
    }
  }
  return out;
}

uint8_t* EncodeMipChainReference(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout) {
  if (!MipChainLayoutUsable(layout)) return nullptr;
  // Zero-filled because the block loop leaves row padding and gaps untouched. A total of 0 still
  // asks for one byte, since calloc of nothing may return null and look like a failure.
  uint8_t* contents = static_cast<uint8_t*>(std::calloc(layout.total_size ? size_t(layout.total_size) : 1, 1));
  if (contents == nullptr) return nullptr;
  for (uint32_t i = 0; i < layout.subresource_count; ++i) {
    const int32_t mw = MipLevelWidth(layout, i);
    const int32_t mh = MipLevelHeight(layout, i);
    uint8_t* level = FitImageReference(picture, w, h, mw, mh);
    if (level == nullptr) {
      std::free(contents);
      return nullptr;
    }
    const uint32_t across = MipBlocksAcross(layout, i);
    const uint32_t rows = MipBlockRows(layout, i);
    for (uint32_t j = 0; j < rows; ++j) {
      for (uint32_t k = 0; k < across; ++k) {
        uint8_t block[64];
        for (int dy = 0; dy < 4; ++dy) {
          // Blocks can reach past the level's edge, so the last row is repeated: a level 2 rows
          // high fills its block from rows 0, 1, 1, 1. Columns are clamped likewise.
          int64_t y = int64_t(4) * j + dy;
          if (y > mh - 1) y = mh - 1;
          for (int dx = 0; dx < 4; ++dx) {
            int64_t x = int64_t(4) * k + dx;
            if (x > mw - 1) x = mw - 1;
            std::memcpy(block + 16 * dy + 4 * dx, level + (uint64_t(y) * uint64_t(mw) + x) * 4, 4);
          }
        }
        // Block rows are row_pitch bytes apart and blocks 16: with a pitch of 256, j = 1 and k = 2
        // land 288 bytes past the footprint's offset.
        EncodeBc3BlockReference(block, contents + layout.footprints[i].offset +
                                           uint64_t(j) * layout.footprints[i].row_pitch + 16 * uint64_t(k));
      }
    }
    std::free(level);
  }
  return contents;
}

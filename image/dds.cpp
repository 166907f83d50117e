#include "image/dds.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kDx10Size = 20;
constexpr uint32_t kFlagsCaps = 0x1, kFlagsHeight = 0x2, kFlagsWidth = 0x4,
                   kFlagsPixelFormat = 0x1000, kFlagsMipCount = 0x20000,
                   kFlagsLinearSize = 0x80000;
constexpr uint32_t kPixelFourCc = 0x4;
constexpr uint32_t kCapsComplex = 0x8, kCapsTexture = 0x1000, kCapsMipmap = 0x400000;
constexpr uint32_t kDimensionTexture2D = 3;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t FourCc(const char* s) { return Get32(reinterpret_cast<const uint8_t*>(s)); }

uint64_t LevelBytes(uint64_t w, uint64_t h, uint32_t level) {
  uint64_t mw = w >> level, mh = h >> level;
  if (mw < 1) mw = 1;
  if (mh < 1) mh = 1;
  return ((mw + 3) / 4) * ((mh + 3) / 4) * 16;
}

}  // namespace

uint64_t DdsDumpDataSize(const TextureLayout& layout) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < layout.subresource_count && i < 16; ++i)
    total += uint64_t(layout.row_counts[i]) * layout.row_sizes[i];
  return total;
}

uint8_t* BuildDdsDump(const TextureLayout& layout, const uint8_t* contents, uint64_t* size) {
  if (layout.format != kFormatBc3Unorm && layout.format != kFormatBc3UnormSrgb) return nullptr;
  if (layout.subresource_count < 1 || layout.subresource_count > 16) return nullptr;
  const bool dx10 = layout.format == kFormatBc3UnormSrgb;
  const uint64_t head = 4 + kHeaderSize + (dx10 ? kDx10Size : 0);
  const uint64_t total = head + DdsDumpDataSize(layout);
  uint8_t* out = static_cast<uint8_t*>(std::calloc(size_t(total), 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, "DDS ", 4);
  uint8_t* h = out + 4;
  const uint32_t mips = layout.subresource_count;
  Put32(h + 0, kHeaderSize);
  Put32(h + 4, kFlagsCaps | kFlagsHeight | kFlagsWidth | kFlagsPixelFormat | kFlagsLinearSize |
                   (mips > 1 ? kFlagsMipCount : 0));
  Put32(h + 8, layout.height);
  Put32(h + 12, uint32_t(layout.width));
  Put32(h + 16, uint32_t(uint64_t(layout.row_counts[0]) * layout.row_sizes[0]));
  Put32(h + 24, mips);
  Put32(h + 72, 32);  // pixel format size
  Put32(h + 76, kPixelFourCc);
  Put32(h + 80, dx10 ? FourCc("DX10") : FourCc("DXT5"));
  Put32(h + 104, kCapsTexture | (mips > 1 ? kCapsComplex | kCapsMipmap : 0));
  if (dx10) {
    uint8_t* x = h + kHeaderSize;
    Put32(x + 0, layout.format);
    Put32(x + 4, kDimensionTexture2D);
    Put32(x + 12, 1);  // array size
  }
  uint8_t* d = out + head;
  for (uint32_t i = 0; i < mips; ++i) {
    for (uint32_t j = 0; j < layout.row_counts[i]; ++j) {
      std::memcpy(d, contents + layout.footprints[i].offset + uint64_t(j) * layout.footprints[i].row_pitch,
                  size_t(layout.row_sizes[i]));
      d += layout.row_sizes[i];
    }
  }
  *size = total;
  return out;
}

bool ParseDds(const uint8_t* data, uint64_t size, DdsInfo* info) {
  if (size < 4 + kHeaderSize || std::memcmp(data, "DDS ", 4) != 0) return false;
  const uint8_t* h = data + 4;
  if (Get32(h) != kHeaderSize || !(Get32(h + 76) & kPixelFourCc)) return false;
  DdsInfo r;
  r.height = Get32(h + 8);
  r.width = Get32(h + 12);
  r.mip_levels = Get32(h + 24) ? Get32(h + 24) : 1;
  const uint32_t cc = Get32(h + 80);
  r.data_offset = 4 + kHeaderSize;
  if (cc == FourCc("DXT5")) {
    r.format = kFormatBc3Unorm;
  } else if (cc == FourCc("DX10")) {
    if (size < 4 + kHeaderSize + kDx10Size) return false;
    r.format = Get32(h + kHeaderSize);
    if (r.format != kFormatBc3Unorm && r.format != kFormatBc3UnormSrgb) return false;
    r.data_offset += kDx10Size;
  } else {
    return false;
  }
  if (r.width < 1 || r.width > 16384 || r.height < 1 || r.height > 16384 || r.mip_levels > 16)
    return false;
  uint64_t need = r.data_offset;
  for (uint32_t i = 0; i < r.mip_levels; ++i) need += LevelBytes(r.width, r.height, i);
  if (need > size) return false;
  *info = r;
  return true;
}

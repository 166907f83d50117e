/*
 * Writes and reads DDS files holding BC3 mip chains. BuildDdsDump sizes the file from the layout,
 * has WriteDdsHead fill the front, then packs the block rows of each level behind it. ParseDds
 * goes the other way, but only as far as the header: it reports the format, the dimensions and
 * where the pixel data starts, and leaves the blocks to the caller.
 */
#include "image/dds.h"

#include <cstdlib>
#include <cstring>

#include "image/little_endian.h"

namespace {

constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kDx10Size = 20;
static_assert(DdsHeadBytes(false) == 4 + kHeaderSize && DdsHeadBytes(true) == 4 + kHeaderSize + kDx10Size);
constexpr uint32_t kFlagsCaps = 0x1, kFlagsHeight = 0x2, kFlagsWidth = 0x4, kFlagsPixelFormat = 0x1000,
                   kFlagsMipCount = 0x20000, kFlagsLinearSize = 0x80000;
constexpr uint32_t kPixelFourCc = 0x4;
constexpr uint32_t kCapsComplex = 0x8, kCapsTexture = 0x1000, kCapsMipmap = 0x400000;
constexpr uint32_t kDimensionTexture2D = 3;

uint32_t FourCc(const char* s) { return GetLe32(reinterpret_cast<const uint8_t*>(s)); }

// A level takes 16 bytes per 4x4 block, with partial blocks rounded up and each side held at 1 or
// more: 5x5 takes 2 * 2 * 16 = 64 bytes at level 0 and 16 at level 3.
uint64_t LevelBytes(uint64_t w, uint64_t h, uint32_t level) {
  uint64_t mw = w >> level, mh = h >> level;
  if (mw < 1) mw = 1;
  if (mh < 1) mh = 1;
  return ((mw + 3) / 4) * ((mh + 3) / 4) * 16;
}

}  // namespace

uint32_t WriteDdsHead(const DdsHead& fields, uint8_t* out) {
  const uint32_t bytes = DdsHeadBytes(fields.dx10);
  // The fields not set below rely on this clearing; out needs room for the whole head.
  std::memset(out, 0, bytes);
  std::memcpy(out, "DDS ", 4);
  uint8_t* h = out + 4;
  PutLe32(h + 0, kHeaderSize);
  PutLe32(h + 4, kFlagsCaps | kFlagsHeight | kFlagsWidth | kFlagsPixelFormat | kFlagsLinearSize |
                     (fields.mipmapped ? kFlagsMipCount : 0));
  PutLe32(h + 8, fields.height);
  PutLe32(h + 12, fields.width);
  PutLe32(h + 16, fields.top_level_bytes);
  PutLe32(h + 24, fields.mip_count);
  PutLe32(h + 72, 32);  // pixel format size
  PutLe32(h + 76, kPixelFourCc);
  PutLe32(h + 80, fields.dx10 ? FourCc("DX10") : FourCc("DXT5"));
  PutLe32(h + 104, kCapsTexture | (fields.mipmapped ? kCapsComplex | kCapsMipmap : 0));
  if (fields.dx10) {
    uint8_t* x = h + kHeaderSize;
    PutLe32(x + 0, fields.format);
    PutLe32(x + 4, kDimensionTexture2D);
    PutLe32(x + 12, 1);  // array size
  }
  return bytes;
}

uint64_t DdsDumpDataSize(const TextureLayout& layout) {
  uint64_t total = 0;
  // The cap of 16 keeps the loop inside the layout's arrays.
  for (uint32_t i = 0; i < layout.subresource_count && i < 16; ++i)
    total += uint64_t(layout.row_counts[i]) * layout.row_sizes[i];
  return total;
}

uint8_t* BuildDdsDump(const TextureLayout& layout, const uint8_t* contents, uint64_t* size) {
  if (layout.format != kFormatBc3Unorm && layout.format != kFormatBc3UnormSrgb) return nullptr;
  // Above 16, DdsDumpDataSize would stop counting while the copy below went on past the buffer.
  if (layout.subresource_count < 1 || layout.subresource_count > 16) return nullptr;
  const bool dx10 = DdsNeedsDx10(layout.format);
  const uint64_t head = DdsHeadBytes(dx10);
  const uint64_t total = head + DdsDumpDataSize(layout);
  uint8_t* out = static_cast<uint8_t*>(std::calloc(size_t(total), 1));
  if (out == nullptr) return nullptr;
  DdsHead fields;
  fields.width = uint32_t(layout.width);
  fields.height = layout.height;
  fields.top_level_bytes = uint32_t(uint64_t(layout.row_counts[0]) * layout.row_sizes[0]);
  fields.mip_count = layout.subresource_count;
  fields.mipmapped = layout.subresource_count > 1;
  fields.dx10 = dx10;
  fields.format = layout.format;
  WriteDdsHead(fields, out);
  const uint32_t mips = layout.subresource_count;
  uint8_t* d = out + head;
  for (uint32_t i = 0; i < mips; ++i) {
    for (uint32_t j = 0; j < layout.row_counts[i]; ++j) {
      // The source advances by row_pitch and the output by row_sizes, which drops the padding:
      // with a pitch of 256 and rows of 64 bytes, row 1 is read at 256 and written at 64.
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
  if (GetLe32(h) != kHeaderSize || !(GetLe32(h + 76) & kPixelFourCc)) return false;
  // Filled locally, so *info stays untouched when the result is false.
  DdsInfo r;
  r.height = GetLe32(h + 8);
  r.width = GetLe32(h + 12);
  // A count of 0 is taken as the top level alone.
  r.mip_levels = GetLe32(h + 24) ? GetLe32(h + 24) : 1;
  const uint32_t cc = GetLe32(h + 80);
  r.data_offset = 4 + kHeaderSize;
  if (cc == FourCc("DXT5")) {
    r.format = kFormatBc3Unorm;
  } else if (cc == FourCc("DX10")) {
    // The first size check covered only the legacy header, so the extended one needs its own
    // before it is read.
    if (size < 4 + kHeaderSize + kDx10Size) return false;
    r.format = GetLe32(h + kHeaderSize);
    if (r.format != kFormatBc3Unorm && r.format != kFormatBc3UnormSrgb) return false;
    r.data_offset += kDx10Size;
  } else {
    return false;
  }
  // These limits come before the sum because they bound its shifts and keep it far from
  // overflowing: the largest top level is 4096 * 4096 * 16 bytes, or 256 MiB.
  if (r.width < 1 || r.width > 16384 || r.height < 1 || r.height > 16384 || r.mip_levels > 16) return false;
  uint64_t need = r.data_offset;
  for (uint32_t i = 0; i < r.mip_levels; ++i) need += LevelBytes(r.width, r.height, i);
  // Bytes after the last level are accepted.
  if (need > size) return false;
  *info = r;
  return true;
}

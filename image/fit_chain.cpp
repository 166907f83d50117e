// The chain of levels behind the fit and the mip chain, fast and byte for byte equal to the
// straightforward versions.
//
// Sums. Every box sum is a whole number far below 2^53, so integer sums equal the
// double-precision ones. Each level's box edges are the same double-precision products as in the
// straightforward fit. Where every box of a level is a union of whole boxes of a finer level (as
// when one level is exactly half the next), its sums are added up from that level's sums instead
// of from the picture, so the picture is read once for the whole chain in the usual case.
//
// Streaming. Levels are produced row by row as the picture (or the finer level) is read, and a
// level's block row is encoded as soon as its four rows are fitted, so rows are encoded while
// they are still in cache and no level is held whole.
#include "image/fit_chain.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "image/bc3_encode.h"
#include "image/fit_rows.h"
#include "image/image_fit.h"
#include "image/mip_chain_layout.h"

namespace fit_chain {
namespace {

// Box sums must stay below 2^31 to use 32-bit lanes (they are converted as signed integers).
constexpr uint64_t kMaxNarrowPixels = (uint64_t(1) << 31) / 65025;
constexpr uint64_t kMaxSinglePrecisionPixels = 64;

bool MakeBoxAxis(int32_t src, int32_t dst, Arena* arena, BoxAxis* a) {
  a->lo = static_cast<int32_t*>(arena->Get(uint64_t(dst) * 4));
  a->hi = static_cast<int32_t*>(arena->Get(uint64_t(dst) * 4));
  if (arena->failed) return false;
  const double s = double(src) / double(dst);
  a->longest = 0;
  for (int32_t i = 0; i < dst; ++i) {
    const int32_t b0 = int32_t(i * s);
    const int32_t b1 = int32_t((i + 1) * s);
    int32_t e = b1 > b0 ? b1 : b0 + 1;
    if (e > src) e = src;
    a->lo[i] = b0;
    a->hi[i] = e;
    if (e - b0 > a->longest) a->longest = e - b0;
  }
  return true;
}

// Maps each child box to the range of parent boxes whose union it is; false unless every child
// box is such a union and the ranges follow each other without overlap.
bool MapUnions(const BoxAxis& parent, int32_t pn, const BoxAxis& child, int32_t cn, int32_t* out_lo, int32_t* out_hi) {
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

// ---- The chain machinery. ----

void EncodeBlockRow(const Level& level, uint32_t j) {
  if (j >= level.block_rows) return;
  uint8_t block[64];
  uint8_t* out = level.blocks_out + uint64_t(j) * level.block_row_pitch;
  const uint64_t stride = uint64_t(level.width) * 4;
  for (uint32_t k = 0; k < level.blocks_across; ++k) {
    const int64_t x0 = int64_t(4) * k;
    for (int dy = 0; dy < 4; ++dy) {
      const uint8_t* r = level.pixel_rows + stride * dy;
      if (x0 + 3 < level.width) {
        std::memcpy(block + 16 * dy, r + 4 * x0, 16);
      } else {
        for (int dx = 0; dx < 4; ++dx) {
          const int64_t x = x0 + dx < level.width ? x0 + dx : level.width - 1;
          std::memcpy(block + 16 * dy + 4 * dx, r + 4 * x, 4);
        }
      }
    }
    level.encode_block(block, out + 16 * uint64_t(k));
  }
}

// After row y of an encoded level: encode the block rows it completes, repeating the last row
// below the level's bottom edge.
void AfterRow(const Level& level, int32_t y) {
  const uint64_t stride = uint64_t(level.width) * 4;
  const int slot = y % 4;
  if (y == level.height - 1) {
    for (int s = slot + 1; s < 4; ++s)
      std::memcpy(level.pixel_rows + stride * s, level.pixel_rows + stride * slot, stride);
    EncodeBlockRow(level, uint32_t(y / 4));
    if (uint32_t(y / 4) + 1 < level.block_rows) {
      for (int s = 0; s < 4; ++s)
        if (s != 3) std::memcpy(level.pixel_rows + stride * s, level.pixel_rows + stride * 3, stride);
      for (uint32_t j = uint32_t(y / 4) + 1; j < level.block_rows; ++j) EncodeBlockRow(level, j);
    }
  } else if (slot == 3) {
    EncodeBlockRow(level, uint32_t(y / 4));
  }
}

uint8_t* RowOut(const Level& level, int32_t y) {
  const uint64_t stride = uint64_t(level.width) * 4;
  return level.pixel_rows + stride * (level.holds_whole_level ? uint64_t(y) : uint64_t(y % 4));
}

void Emit(Chain* c, int level_index, int32_t y, bool repeat);

template <class Tp, class Tc>
void Feed(Chain* c, int child_index, int32_t parent_row, const Tp* parent_sums) {
  Level& child = c->levels[child_index];
  if (child.next_fed_row >= child.height || parent_row < child.parent_row_lo[child.next_fed_row]) return;
  const bool first = parent_row == child.parent_row_lo[child.next_fed_row];
  Tc* acc = static_cast<Tc*>(child.box_sums);
  if constexpr (sizeof(Tp) == 4 && sizeof(Tc) == 4) {
    if (child.paired_cols)
      SumPairs32(parent_sums, child.parent_col_lo, child.parent_col_hi, child.width, acc, first);
    else
      SumBoxes32(parent_sums, child.parent_col_lo, child.parent_col_hi, child.width, acc, first);
  } else
    SumBoxes(parent_sums, child.parent_col_lo, child.parent_col_hi, child.width, acc, first);
  if (parent_row == child.parent_row_hi[child.next_fed_row] - 1) Emit(c, child_index, child.next_fed_row++, false);
}

}  // namespace

template <class T>
void FeedChildren(Chain* c, int level_index, int32_t y) {
  const T* s = static_cast<const T*>(c->levels[level_index].box_sums);
  for (int child_index = level_index + 1; child_index < c->level_count; ++child_index) {
    if (c->levels[child_index].parent != level_index) continue;
    if (c->levels[child_index].wide_sums)
      Feed<T, uint64_t>(c, child_index, y, s);
    else if constexpr (sizeof(T) == 4)
      Feed<T, uint32_t>(c, child_index, y, s);
  }
}

namespace {

// Row y of the level, whose sums are in place: fit it, pass the sums on, encode. `repeat`: row
// y - 1 (just fitted) has the same box sums, so the same pixels.
void Emit(Chain* c, int level_index, int32_t y, bool repeat) {
  Level& level = c->levels[level_index];
  uint8_t* row = RowOut(level, y);
  const int32_t box_rows = level.row_boxes.hi[y] - level.row_boxes.lo[y];
  if (level.kept_sums)
    std::memcpy(level.kept_sums + SumBytes(level) * uint64_t(y), level.box_sums, size_t(SumBytes(level)));
  if (repeat) {
    std::memcpy(row, RowOut(level, y - 1), size_t(level.width) * 4);
  } else if (level.one_pixel_boxes && level.parent < 0) {
    CopyUnitRow(c->picture + uint64_t(level.row_boxes.lo[y]) * uint64_t(c->picture_width) * 4, level.col_boxes.lo,
                level.width, level.width == c->picture_width, row);
  } else if (level.wide_sums) {
    ConvertDouble(static_cast<const uint64_t*>(level.box_sums), level.col_boxes, box_rows, level.width, row);
  } else if (level.single_quotients) {
    ConvertSingle(static_cast<const uint32_t*>(level.box_sums), level.col_boxes, box_rows, level.width, row);
  } else {
    ConvertDouble(static_cast<const uint32_t*>(level.box_sums), level.col_boxes, box_rows, level.width, row);
  }
  if (level.has_children) {
    if (level.wide_sums)
      FeedChildren<uint64_t>(c, level_index, y);
    else
      FeedChildren<uint32_t>(c, level_index, y);
  }
  if (!level.holds_whole_level) AfterRow(level, y);
}

}  // namespace

// Levels summed from the picture, row by row; their descendants follow as the rows come.
void RunFromPicture(Chain* c, int level_index, int32_t y_begin, int32_t y_end) {
  Level& level = c->levels[level_index];
  const int32_t first_col = level.col_boxes.lo[0], end_col = level.col_boxes.hi[level.width - 1];
  const bool need_sums = !level.one_pixel_boxes || level.has_children || level.kept_sums;
  // With one source column per target column in order, the column sums are the box sums.
  const bool direct_cols = level.width == c->picture_width && level.col_boxes.longest == 1;
  for (int32_t y = y_begin; y < y_end; ++y) {
    // Along an enlarged axis neighbouring rows share their box: the sums in place are still
    // right, and so are the pixels just fitted.
    const bool repeat = y > y_begin && level.row_boxes.lo[y] == level.row_boxes.lo[y - 1] &&
                        level.row_boxes.hi[y] == level.row_boxes.hi[y - 1];
    if (need_sums && !repeat) {
      const uint64_t stride = uint64_t(c->picture_width) * 4;
      const uint8_t* base = c->picture + uint64_t(first_col) * 4;
      if (level.wide_sums) {
        for (int32_t src_y = level.row_boxes.lo[y]; src_y < level.row_boxes.hi[y]; ++src_y)
          AddRowProducts64(base + uint64_t(src_y) * stride,
                           static_cast<uint64_t*>(level.column_sums) + 4 * int64_t(first_col), end_col - first_col,
                           src_y == level.row_boxes.lo[y]);
        SumBoxes(static_cast<const uint64_t*>(level.column_sums), level.col_boxes.lo, level.col_boxes.hi, level.width,
                 static_cast<uint64_t*>(level.box_sums), true);
      } else {
        uint32_t* acc =
            static_cast<uint32_t*>(direct_cols ? level.box_sums : level.column_sums) + 4 * int64_t(first_col);
        for (int32_t src_y = level.row_boxes.lo[y]; src_y < level.row_boxes.hi[y]; src_y += 2) {
          const uint8_t* src_row = base + uint64_t(src_y) * stride;
          AddRowProducts32(src_row, src_y + 1 < level.row_boxes.hi[y] ? src_row + stride : nullptr, acc,
                           end_col - first_col, src_y == level.row_boxes.lo[y]);
        }
        if (!direct_cols)
          SumBoxes32(static_cast<const uint32_t*>(level.column_sums), level.col_boxes.lo, level.col_boxes.hi,
                     level.width, static_cast<uint32_t*>(level.box_sums), true);
      }
    }
    Emit(c, level_index, y, repeat);
  }
}

// Parents are searched among levels first_parent .. level_index - 1 (none when first_parent >= level_index).
bool SetUpLevel(Chain* c, int level_index, int32_t width, int32_t height, int first_parent, Arena* arena) {
  Level& level = c->levels[level_index];
  std::memset(&level, 0, sizeof level);
  level.width = width;
  level.height = height;
  level.parent = -1;
  if (!MakeBoxAxis(c->picture_width, width, arena, &level.col_boxes) ||
      !MakeBoxAxis(c->picture_height, height, arena, &level.row_boxes))
    return false;
  const uint64_t area = uint64_t(level.col_boxes.longest) * uint64_t(level.row_boxes.longest);
  level.wide_sums = area >= kMaxNarrowPixels;
  level.single_quotients = area <= kMaxSinglePrecisionPixels;
  level.one_pixel_boxes = area == 1;
  const uint64_t lane = level.wide_sums ? 8 : 4;
  level.box_sums = arena->Get(uint64_t(width) * 4 * lane);
  if (arena->failed) return false;
  int32_t* box_maps = nullptr;
  if (first_parent < level_index) {
    box_maps = static_cast<int32_t*>(arena->Get((uint64_t(width) + uint64_t(height)) * 8));
    if (box_maps == nullptr) return false;
  }
  for (int p = level_index - 1; p >= first_parent; --p) {
    Level& parent_level = c->levels[p];
    if (MapUnions(parent_level.col_boxes, parent_level.width, level.col_boxes, width, box_maps, box_maps + width) &&
        MapUnions(parent_level.row_boxes, parent_level.height, level.row_boxes, height, box_maps + 2 * int64_t(width),
                  box_maps + 2 * int64_t(width) + height)) {
      level.parent = p;
      level.parent_col_lo = box_maps;
      level.parent_col_hi = box_maps + width;
      level.parent_row_lo = box_maps + 2 * int64_t(width);
      level.parent_row_hi = level.parent_row_lo + height;
      parent_level.has_children = true;
      level.paired_cols = true;
      for (int32_t x = 0; x < width && level.paired_cols; ++x)
        level.paired_cols = level.parent_col_lo[x] == 2 * x && level.parent_col_hi[x] == 2 * x + 2;
      break;
    }
  }
  if (level.parent < 0) {
    level.column_sums = arena->Get(uint64_t(c->picture_width) * 4 * lane);
    if (arena->failed) return false;
  }
  return true;
}

// Sets up level i of the chain into contents, its parent searched among levels first_parent ..
// i - 1.
bool SetUpChainLevel(Chain* c, int i, const TextureLayout& layout, uint8_t* contents, int first_parent, Arena* arena) {
  const int32_t mw = MipLevelWidth(layout, uint32_t(i)), mh = MipLevelHeight(layout, uint32_t(i));
  if (!SetUpLevel(c, i, mw, mh, first_parent, arena)) return false;
  Level& level = c->levels[i];
  level.pixel_rows = static_cast<uint8_t*>(arena->Get(uint64_t(mw) * 16));
  if (level.pixel_rows == nullptr) return false;
  level.encode_block = c->encode_block;
  level.blocks_out = contents + layout.footprints[i].offset;
  level.blocks_across = MipBlocksAcross(layout, uint32_t(i));
  level.block_rows = MipBlockRows(layout, uint32_t(i));
  level.block_row_pitch = layout.footprints[i].row_pitch;
  return true;
}

bool SetUpChain(Chain* c, const TextureLayout& layout, uint8_t* contents, Arena* arena) {
  for (int i = 0; i < c->level_count; ++i)
    if (!SetUpChainLevel(c, i, layout, contents, 0, arena)) return false;
  return true;
}

namespace {

// The block RecycleContents keeps; the mutex only guards the swap of the two fields.
struct SpareContents {
  std::mutex mutex;
  uint8_t* data = nullptr;
  uint64_t size = 0;
};
SpareContents& Spare() {
  static SpareContents* const spare = new SpareContents;
  return *spare;
}

// Contents for a usable layout whose bytes outside the blocks are zero: the kept block where it has
// the size (the blocks are all written next), or a zeroed new one.
uint8_t* NewContents(const TextureLayout& layout) {
  const uint64_t size = layout.total_size ? layout.total_size : 1;
  SpareContents& spare = Spare();
  uint8_t* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.size == size) {
      data = spare.data;
      spare.data = nullptr;
      spare.size = 0;
    }
  }
  if (data == nullptr) return static_cast<uint8_t*>(std::calloc(size_t(size), 1));
  ZeroOutsideBlocks(data, layout);
  return data;
}

}  // namespace

// The zeroed contents of a usable layout with the chain's picture noted, or nothing.
uint8_t* StartChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Bc3Quality quality,
                    Chain* c) {
  if (picture == nullptr || w < 1 || h < 1 || !MipChainLayoutUsable(layout)) return nullptr;
  uint8_t* contents = NewContents(layout);
  if (contents == nullptr) return nullptr;
  c->picture = picture;
  c->picture_width = w;
  c->picture_height = h;
  c->level_count = int(layout.subresource_count);
  c->encode_block = Bc3EncoderFor(quality);
  return contents;
}

void RunRoots(Chain* c, int first) {
  for (int i = first; i < c->level_count; ++i)
    if (c->levels[i].parent < 0) RunFromPicture(c, i, 0, c->levels[i].height);
}

}  // namespace fit_chain

void RecycleContents(uint8_t* contents, uint64_t size) {
  if (contents == nullptr) return;
  if (size == 0) size = 1;
  fit_chain::SpareContents& spare = fit_chain::Spare();
  uint8_t* old;
  {
    std::lock_guard<std::mutex> lock(spare.mutex);
    old = spare.data;
    spare.data = contents;
    spare.size = size;
  }
  std::free(old);
}

namespace fit_chain {

template void FeedChildren<uint32_t>(Chain* c, int level_index, int32_t y);
template void FeedChildren<uint64_t>(Chain* c, int level_index, int32_t y);

}  // namespace fit_chain

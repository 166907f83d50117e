#pragma once
// The chain of levels inside image/ (fit_chain.cpp): one picture's mip chain, each level fitted
// row by row from the picture or summed from a finer level, and encoded as its block rows
// complete. The fit and the one-thread chain (image_fit.cpp) and the bands (fit_bands.cpp) run it.
#include <cstdint>
#include <cstdlib>

#include "image/bc3_encode.h"
#include "image/fit_rows.h"
#include "image/texture_layout.h"

namespace fit_chain {

struct Level {
  int32_t width, height;
  BoxAxis col_boxes, row_boxes;  // each target pixel's box in the picture
  int parent;                    // the level whose box sums this one adds up; -1: summed from the picture
  // With a parent: each column box as a range of the parent's column boxes, each row box as a
  // range of its rows.
  int32_t *parent_col_lo, *parent_col_hi, *parent_row_lo, *parent_row_hi;
  bool wide_sums;         // 64-bit sums
  bool single_quotients;  // single-precision quotients (boxes of at most 64 pixels)
  bool one_pixel_boxes;   // every box is one pixel
  bool has_children;
  bool paired_cols;      // every column box is parent columns 2x and 2x + 1
  uint8_t* kept_sums;    // when set, every row's box sums are also copied here, row y at y * width
  void* column_sums;     // from the picture: per source column, sums over the box's rows
  void* box_sums;        // per target column: the current row's box sums, 4 channels R, G, B, A
  int32_t next_fed_row;  // the row whose sums the parent's rows are adding up now
  uint8_t* pixel_rows;   // the whole level, or a ring of 4 rows when encoding
  bool holds_whole_level;
  // Encoding target.
  Bc3BlockEncoder encode_block;
  uint8_t* blocks_out;
  uint32_t blocks_across, block_rows;
  uint64_t block_row_pitch;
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

struct Chain {
  const uint8_t* picture;
  int32_t picture_width, picture_height;
  Level levels[kMaxSubresources];
  int level_count;
  Bc3BlockEncoder encode_block;
};

inline uint64_t SumBytes(const Level& level) { return uint64_t(level.width) * 4 * (level.wide_sums ? 8 : 4); }

// Sets up level level_index of size width x height, its parent searched among levels first_parent ..
// level_index - 1 (none when first_parent >= level_index).
bool SetUpLevel(Chain* c, int level_index, int32_t width, int32_t height, int first_parent, Arena* arena);
// Sets up level i of the chain into contents, its parent searched among levels first_parent ..
// i - 1.
bool SetUpChainLevel(Chain* c, int i, const TextureLayout& layout, uint8_t* contents, int first_parent, Arena* arena);
bool SetUpChain(Chain* c, const TextureLayout& layout, uint8_t* contents, Arena* arena);
// The zeroed contents of a usable layout with the chain's picture noted, or nothing.
// The chain's levels encode with the encoder of the quality asked for.
uint8_t* StartChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Bc3Quality quality,
                    Chain* c);
// Every level from first on that is summed from the picture, whole, with its descendants.
void RunRoots(Chain* c, int first);
// Rows y_begin .. y_end - 1 of a level summed from the picture; its descendants follow as the rows come.
void RunFromPicture(Chain* c, int level_index, int32_t y_begin, int32_t y_end);
// Passes row y's box sums of the level (lanes of T: uint32_t or uint64_t) on to the levels summed from it.
template <class T>
void FeedChildren(Chain* c, int level_index, int32_t y);

// Frees what a run of the chain took and the contents: a run that cannot go on returns this.
inline uint8_t* Fail(uint8_t* contents, Arena* arena) {
  arena->FreeAll();
  std::free(contents);
  return nullptr;
}

}  // namespace fit_chain

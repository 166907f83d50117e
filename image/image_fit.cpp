// The fit and the chain, fast and byte for byte equal to the straightforward versions.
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
#include "image/image_fit.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/bc3_encode.h"
#include "image/cpu_features.h"
#include "image/fit_rows.h"
#include "image/mip_chain_layout.h"
#include "image/worker_pool.h"

namespace {

// Box sums must stay below 2^31 to use 32-bit lanes (they are converted as signed integers).
constexpr uint64_t kMaxNarrowPixels = (uint64_t(1) << 31) / 65025;
constexpr uint64_t kMaxSinglePrecisionPixels = 64;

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

struct Chain {
  const uint8_t* picture;
  int32_t picture_width, picture_height;
  Level levels[16];
  int level_count;
  Bc3BlockEncoder encode_block;
};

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

uint64_t SumBytes(const Level& level) { return uint64_t(level.width) * 4 * (level.wide_sums ? 8 : 4); }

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

// Sets up level level_index of size width x height.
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

}  // namespace

uint8_t* FitImage(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H) {
  if (picture == nullptr || w < 1 || h < 1 || W < 1 || H < 1) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(uint64_t(W) * uint64_t(H) * 4)));
  if (out == nullptr) return nullptr;
  Arena arena{};
  static_assert(sizeof(Chain) < 8192, "Chain lives on the stack");
  Chain c;
  c.picture = picture;
  c.picture_width = w;
  c.picture_height = h;
  c.level_count = 1;
  if (!SetUpLevel(&c, 0, W, H, 1, &arena)) {
    arena.FreeAll();
    std::free(out);
    return nullptr;
  }
  c.levels[0].pixel_rows = out;
  c.levels[0].holds_whole_level = true;
  RunFromPicture(&c, 0, 0, H);
  arena.FreeAll();
  return out;
}

namespace {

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

// The zeroed contents of a usable layout with the chain's picture noted, or nothing.
uint8_t* StartChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Bc3Quality quality,
                    Chain* c) {
  if (picture == nullptr || w < 1 || h < 1 || !MipChainLayoutUsable(layout)) return nullptr;
  uint8_t* contents = static_cast<uint8_t*>(std::calloc(layout.total_size ? size_t(layout.total_size) : 1, 1));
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
  int32_t start[kMaxBands + 1][16];  // band b's first row of each level root .. deepest; [bands]: its height
  uint64_t work;                     // estimated, in picture pixels read
};

// The cut of level k's row y up to the root (rows[j] for each level j of the group), or false
// when it falls inside a block row or a parent row on some level.
bool MapCut(const Chain& c, int root, int k, int32_t y, int32_t* rows) {
  for (int j = k;; --j) {
    if (y % 4 != 0) return false;
    rows[j] = y;
    if (j == root) return true;
    y = c.levels[j].parent_row_lo[y];
  }
}

// Bands of the group root .. k, as even in the root's rows as the cuts allow.
void PlanBands(const Chain& c, int root, int k, int32_t bands, Group* g) {
  const Level& deepest = c.levels[k];
  const int32_t h0 = c.levels[root].height;
  g->root = root;
  g->deepest = k;
  g->bands = 0;
  for (int j = root; j <= k; ++j) g->start[0][j] = 0;
  // Cuts rise with y: each band ends at the first cut at or past its even share.
  int32_t cut[16];
  int32_t b = 1;
  for (int32_t y = 4; y < deepest.height && b < bands; y += 4) {
    if (!MapCut(c, root, k, y, cut) || cut[root] < int64_t(h0) * b / bands) continue;
    ++g->bands;
    for (int j = root; j <= k; ++j) g->start[g->bands][j] = cut[j];
    while (b < bands && cut[root] >= int64_t(h0) * b / bands) ++b;
  }
  ++g->bands;
  for (int j = root; j <= k; ++j) g->start[g->bands][j] = c.levels[j].height;
}

// The levels summed in a line from root.
int LineEnd(const Chain& c, int root) {
  int line = root;
  while (line + 1 < c.level_count && c.levels[line + 1].parent == line) ++line;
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
  const int32_t even = (c.levels[root].height + threads - 1) / threads;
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
  uint64_t work = uint64_t(c.picture_width) * uint64_t(c.picture_height);
  for (int j = root; j <= LineEnd(c, root); ++j) work += 2 * uint64_t(c.levels[j].width) * uint64_t(c.levels[j].height);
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
  Level& deepest = c->levels[k];
  for (int32_t y = 0; y < deepest.height; ++y) {
    deepest.box_sums = const_cast<uint8_t*>(kept + SumBytes(deepest) * uint64_t(y));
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

uint8_t* EncodeInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                       int32_t bands, Bc3Quality quality) {
  Chain c;
  uint8_t* contents = StartChain(picture, w, h, layout, quality, &c);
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
    const int32_t later = c.level_count - 1 - LineEnd(c, root);  // each may need a band of its own
    const int32_t most = std::max<int32_t>(1, std::min<int32_t>(kMaxBands, budget - later));
    const uint64_t share = (g.work * uint64_t(bands) + first_work - 1) / first_work;
    ChooseBands(c, root, int32_t(std::min<uint64_t>(most, share)), threads, &g);
    budget -= g.bands;
    const int k = g.deepest;
    if (k + 1 == c.level_count) break;
    // Levels below k take their parents from k on (its sums kept whole) or, where those would be
    // large, from below k.
    const Level& deepest = c.levels[k];
    const int from = SumBytes(deepest) * uint64_t(deepest.height) <= kMaxKeptSumBytes ? k : k + 1;
    for (int i = k + 1; i < c.level_count; ++i)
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
  for (int i = 0; i < c.level_count; ++i) c.levels[i].has_children = false;
  bool roots = false;
  for (int i = 1; i < c.level_count; ++i) {
    if (c.levels[i].parent >= 0) c.levels[c.levels[i].parent].has_children = true;
    if (i >= tail && c.levels[i].parent < 0) roots = true;
  }
  // The bands' buffers and level k's kept sums in one block, kept from put to put: under Wine
  // the first touch of fresh memory costs more than the work done in it.
  const auto round = [](uint64_t n) { return (n + 63) / 64 * 64; };
  uint64_t per_band[16], total = 0;
  if (kept_level >= 0) total += round(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].height));
  for (int gi = 0; gi < ngroups; ++gi) {
    const Group& g = groups[gi];
    per_band[gi] = round(sizeof(Chain)) + round(uint64_t(w) * 4 * (c.levels[g.root].wide_sums ? 8 : 4));
    for (int j = g.root; j <= g.deepest; ++j)
      per_band[gi] += round(SumBytes(c.levels[j])) + round(uint64_t(c.levels[j].width) * 16);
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
  uint8_t* kept =
      kept_level >= 0 ? carve(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].height)) : nullptr;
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
        Level& level = o.levels[j];
        level.box_sums = carve(SumBytes(level));
        level.pixel_rows = carve(uint64_t(level.width) * 16);
        level.next_fed_row = g.start[b][j];
      }
      Level& root_level = o.levels[g.root];
      root_level.column_sums = carve(uint64_t(w) * 4 * (root_level.wide_sums ? 8 : 4));
      o.levels[g.deepest].has_children = false;
      if (g.deepest == kept_level) o.levels[g.deepest].kept_sums = kept;
      const int32_t rows = g.start[b + 1][g.root] - g.start[b][g.root];
      tasks[ntasks++] = Task{gi, b, g.work / uint64_t(c.levels[g.root].height) * uint64_t(rows), &o};
    }
  }
  // The largest first, so that the small ones fill in at the end.
  std::stable_sort(tasks, tasks + ntasks, [](const Task& a, const Task& b) { return a.work > b.work; });
  BandRun run{&c, groups, tasks, tail};
  RunPoolTasks(ntasks, threads, RunBandTask, &run);
  if (kept != nullptr) {
    if (c.levels[kept_level].wide_sums)
      ReplayKept<uint64_t>(&c, kept_level, kept);
    else
      ReplayKept<uint32_t>(&c, kept_level, kept);
  }
  GiveBackScratch(scratch);
  arena.FreeAll();
  return contents;
}

}  // namespace

uint8_t* EncodeMipChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Bc3Quality quality) {
  Chain c;
  uint8_t* contents = StartChain(picture, w, h, layout, quality, &c);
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

uint8_t* EncodeMipChainInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, int32_t bands, Bc3Quality quality) {
  return EncodeInBands(picture, w, h, layout, threads, bands, quality);
}

uint8_t* EncodeMipChainThreads(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, Bc3Quality quality) {
  const int32_t limit = DefaultImageThreads();
  if (threads < 1 || threads > limit) threads = limit;
  uint64_t work = uint64_t(w) * uint64_t(h);
  for (uint32_t i = 0; i < layout.subresource_count && i < 16; ++i)
    work += uint64_t(MipLevelWidth(layout, i)) * uint64_t(MipLevelHeight(layout, i));
  if (threads < 2 || work < kMinThreadedWork) return EncodeMipChain(picture, w, h, layout, quality);
  // Twice as many bands as threads, so that a thread that starts late or runs slowly holds
  // back less. Where the bands' buffers cannot be had, one thread may still manage.
  uint8_t* contents = EncodeInBands(picture, w, h, layout, threads, 2 * threads, quality);
  return contents != nullptr ? contents : EncodeMipChain(picture, w, h, layout, quality);
}

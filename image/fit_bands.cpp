// The band planner and the banded run of the chain.
//
// A level summed from the picture (a root) and the levels summed from it in a line (root + 1
// from root, root + 2 from root + 1, ...) down to a level k form a group, cut into bands of rows
// that run at the same time; each band reads its share of the picture once and produces its
// share of every level of the group. A cut must fall, on every level of the group, at the start
// of a block row and of a parent row, so a band's rows are whole block rows and whole unions.
// The levels below the last group's k (few rows) follow from k's sums, kept whole, once the bands
// are done. Where k's sums would be large (an enlarged axis, whose small levels come from a few
// top rows), or a level is no union of the one above, the next level starts a group of its own.
#include "image/fit_bands.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/fit_chain.h"
#include "image/worker_pool.h"

using namespace fit_chain;

namespace {

constexpr int32_t kMaxBands = 32;  // of one group
constexpr int32_t kMaxTasks = 64;
constexpr uint64_t kMaxKeptSumBytes = uint64_t(8) << 20;

struct Group {
  int root, deepest;
  int32_t bands;
  // Band b's first row of each level root .. deepest; [bands]: its height.
  int32_t start[kMaxBands + 1][kMaxSubresources];
  uint64_t work;  // estimated, in picture pixels read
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
  int32_t cut[kMaxSubresources];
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
  int32_t picture_rows;  // the rows of the picture it reads: 0 .. picture_rows - 1 at most
  Chain* chain;          // the band's own
};

struct BandRun {
  Chain* main;
  const Group* groups;
  const Task* tasks;
  int tail;  // first level below the last group
  const std::atomic<bool>* cancelled;
  PictureGate gate;
  uint64_t row_bytes;
};

void RunBandTask(void* context, int32_t i) {
  const BandRun* r = static_cast<const BandRun*>(context);
  if (r->cancelled->load(std::memory_order_relaxed)) return;
  const Task& t = r->tasks[i];
  if (r->gate.ready) r->gate.ready(r->gate.context, uint64_t(t.picture_rows) * r->row_bytes);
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

// Everything a banded run needs, set up before any pixel is read: the chain, its levels' buffers,
// the bands of each group as tasks, and the contents they are encoded into.
struct BandPlan {
  Chain c;
  Arena arena;
  uint8_t* contents;
  Group* groups;
  Task tasks[kMaxTasks];
  int32_t ntasks;
  int kept_level;
  uint8_t* kept;
  uint8_t* scratch;
  BandRun run;
  std::atomic<bool> cancelled;
};

// Plans the run into *p (zeroed by the caller); false, with everything freed, when memory could not
// be had.
bool PlanBandRun(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                 int32_t bands, Bc3Quality quality, BandPlan* p) {
  Chain& c = p->c;
  Arena& arena = p->arena;
  uint8_t* contents = StartChain(picture, w, h, layout, quality, &c);
  if (contents == nullptr) return false;
  if (!SetUpChain(&c, layout, contents, &arena)) return Fail(contents, &arena), false;
  Group* groups = static_cast<Group*>(arena.Get(sizeof(Group) * kMaxSubresources));
  if (groups == nullptr) return Fail(contents, &arena), false;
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
        return Fail(contents, &arena), false;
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
  uint64_t per_band[kMaxSubresources], total = 0;
  if (kept_level >= 0) total += round(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].height));
  for (int gi = 0; gi < ngroups; ++gi) {
    const Group& g = groups[gi];
    per_band[gi] = round(sizeof(Chain)) + round(uint64_t(w) * 4 * (c.levels[g.root].wide_sums ? 8 : 4));
    for (int j = g.root; j <= g.deepest; ++j)
      per_band[gi] += round(SumBytes(c.levels[j])) + round(uint64_t(c.levels[j].width) * 16);
    total += per_band[gi] * uint64_t(g.bands);
  }
  uint8_t* const scratch = TakeScratch(total);
  if (scratch == nullptr) return Fail(contents, &arena), false;
  uint8_t* next = scratch;
  const auto carve = [&next, &round](uint64_t n) {
    uint8_t* q = next;
    next += round(n);
    return q;
  };
  uint8_t* kept =
      kept_level >= 0 ? carve(SumBytes(c.levels[kept_level]) * uint64_t(c.levels[kept_level].height)) : nullptr;
  // Each band has its own row buffers and sums for the levels of its group, and starts each of
  // them at its own first row.
  Task* tasks = p->tasks;
  int32_t ntasks = 0;
  if (roots) tasks[ntasks++] = Task{-1, 0, UINT64_MAX, h, &c};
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
      const int32_t picture_rows = c.levels[g.root].row_boxes.hi[g.start[b + 1][g.root] - 1];
      tasks[ntasks++] = Task{gi, b, g.work / uint64_t(c.levels[g.root].height) * uint64_t(rows), picture_rows, &o};
    }
  }
  p->contents = contents;
  p->groups = groups;
  p->ntasks = ntasks;
  p->kept_level = kept_level;
  p->kept = kept;
  p->scratch = scratch;
  p->run = BandRun{&c, groups, tasks, tail, &p->cancelled, PictureGate{}, uint64_t(w) * 4};
  return true;
}

// After every task: the levels below the kept level, then the buffers back. Returns the contents.
uint8_t* FinishBandRun(BandPlan* p) {
  if (p->kept != nullptr) {
    if (p->c.levels[p->kept_level].wide_sums)
      ReplayKept<uint64_t>(&p->c, p->kept_level, p->kept);
    else
      ReplayKept<uint32_t>(&p->c, p->kept_level, p->kept);
  }
  GiveBackScratch(p->scratch);
  p->arena.FreeAll();
  return p->contents;
}

}  // namespace

uint8_t* EncodeInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                       int32_t bands, Bc3Quality quality) {
  BandPlan* p = new (std::nothrow) BandPlan{};
  if (p == nullptr) return nullptr;
  uint8_t* contents = nullptr;
  if (PlanBandRun(picture, w, h, layout, threads, bands, quality, p)) {
    // The largest first, so that the small ones fill in at the end.
    std::stable_sort(p->tasks, p->tasks + p->ntasks, [](const Task& a, const Task& b) { return a.work > b.work; });
    RunPoolTasks(p->ntasks, threads, RunBandTask, &p->run);
    contents = FinishBandRun(p);
  }
  delete p;
  return contents;
}

struct BandStream {
  BandPlan plan;
  PoolStream* pool;
  int32_t released;
};

BandStream* StartBandStream(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                            int32_t bands, Bc3Quality quality, PictureGate gate) {
  BandStream* s = new (std::nothrow) BandStream{};
  if (s == nullptr) return nullptr;
  BandPlan* p = &s->plan;
  if (!PlanBandRun(picture, w, h, layout, threads, bands, quality, p)) {
    delete s;
    return nullptr;
  }
  // In the order their rows arrive; of those that wait for the same row, the largest first.
  std::stable_sort(p->tasks, p->tasks + p->ntasks, [](const Task& a, const Task& b) {
    return a.picture_rows != b.picture_rows ? a.picture_rows < b.picture_rows : a.work > b.work;
  });
  p->run.gate = gate;
  s->pool = BeginPoolStream(p->ntasks, threads, RunBandTask, &p->run);
  if (s->pool == nullptr) {
    GiveBackScratch(p->scratch);
    Fail(p->contents, &p->arena);
    delete s;
    return nullptr;
  }
  return s;
}

void BandStreamRows(BandStream* s, int32_t rows, bool wake) {
  const BandPlan& p = s->plan;
  int32_t n = s->released;
  while (n < p.ntasks && p.tasks[n].picture_rows <= rows) ++n;
  if (n == s->released) return;
  s->released = n;
  ReleasePoolTasks(s->pool, n, wake);
}

void BandStreamWake(BandStream* s) { WakePoolHelpers(s->pool); }

uint8_t* FinishBandStream(BandStream* s) {
  FinishPoolStream(s->pool);
  uint8_t* contents = FinishBandRun(&s->plan);
  delete s;
  return contents;
}

void CancelBandStream(BandStream* s) {
  s->plan.cancelled.store(true, std::memory_order_relaxed);
  std::free(FinishBandStream(s));
}

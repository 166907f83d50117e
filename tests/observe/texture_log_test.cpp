// The texture-creation log: what is queued, the exact line layout, the shape summary and marks,
// and the limits of the queue and of the summary.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <string>
#include <vector>

#include "standin/texture_desc.h"
#include "tests/support/log_capture.h"
#include "tests/support/observe_support.h"

namespace observe_test {
namespace {

// Puts texture creations into the log queue, by real calls on the hooked device, by
// ObserveCreation or by QueueTexRecord, and compares what DrainTexQueue writes with the expected
// text. Records become lines, and count in the shape summary, when they are drained, so the tests
// drain before they read the log or print a summary. Split cuts a line into the part that can be
// compared exactly and the address, caller and note, which are checked one by one. The last tests
// fill the summary and the queue to their limits and drain while another thread keeps queuing.
struct TexLine {
  std::string head;  // everything before "res="
  std::string res;
  std::string caller;
  std::string note;
};

// A line ending in "res=0000000000001230 from a.exe+0x1F  FAILED" gives res "0000000000001230",
// caller "a.exe+0x1F" and note "  FAILED". The note keeps its two leading spaces, so the expected
// notes carry them too.
TexLine Split(const std::string& line) {
  TexLine t;
  size_t res = line.find("res=");
  // The whole line goes into head, so a failed comparison shows it.
  if (res == std::string::npos) return {line, "", "", ""};
  t.head = line.substr(0, res);
  // Skips "res=" and takes the 16 digits that Hex also writes.
  t.res = line.substr(res + 4, 16);
  size_t from = line.find(" from ", res);
  if (from == std::string::npos) return t;
  size_t caller_end = line.find("  ", from + 6);
  // The caller ends at the first double space, or at the end of a line without a note.
  t.caller = line.substr(from + 6, caller_end == std::string::npos ? std::string::npos : caller_end - from - 6);
  if (caller_end != std::string::npos) t.note = line.substr(caller_end);
  return t;
}

// Matches the log's address layout, upper case and padded with zeros: 0x1230 becomes
// 0000000000001230. The buffer holds 16 digits and the terminator.
std::string Hex(const void* p) {
  char text[17];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// An empty string fails, so a caller that stops after "+0x" is caught.
bool IsUpperHex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

class TextureLogTest : public ObserveTest {
 protected:
  // Leaves out summaries, marks and drop notices. With strip off, the lines keep their time
  // prefix.
  std::vector<std::string> Tex(bool strip = true) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines(strip))
      if (line.find("TEX ") != std::string::npos) out.push_back(line);
    return out;
  }
  // The defaults describe a successful creation of one mip and one slice, without heap properties,
  // result or caller. The parameters stand in another order than the record's fields: here mips
  // and hr come before arr.
  static void Queue(uint8_t kind, uint64_t w, uint32_t h, uint32_t format, uint16_t mips = 1, HRESULT hr = S_OK,
                    uint16_t arr = 1, uint32_t flags = 0, int32_t heap = -1, void* res = nullptr,
                    void* caller = nullptr) {
    QueueTexRecord({kind, D3D12_RESOURCE_DIMENSION_TEXTURE2D, w, h, arr, mips, format, flags, heap, hr, res, caller});
  }
  LogCapture log_;
};

// One real creation and the line expected of it; a "  FAILED" note also says that the call itself
// must fail.
struct RealCase {
  TextureShape shape;
  D3D12_HEAP_TYPE heap;
  D3D12_RESOURCE_FLAGS flags;
  const char* head;  // null: not logged
  const char* note;
};

// Both sides must reach 256 for a line. The render-sized note goes to the 2048 BC3 and 1024 BC7
// squares, but not to an oblong, another format or a 512 square. A format without a name is
// printed by number, and mips shows the count asked for, 0 included.
TEST_F(TextureLogTest, RealCreationsAreLoggedInColumnsWithTheirCaller) {
  const D3D12_HEAP_TYPE def = D3D12_HEAP_TYPE_DEFAULT;
  const D3D12_RESOURCE_FLAGS none = D3D12_RESOURCE_FLAG_NONE;
  // Each creation above the line it logs: clang-format would spread a case over five lines.
  // clang-format off
  const RealCase cases[] = {
      {{256, 256, 1, DXGI_FORMAT_R8G8B8A8_UNORM}, def, none,
       "TEX CommittedResource    256x256   RGBA8_UNORM    mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {{255, 4096, 1, DXGI_FORMAT_R8G8B8A8_UNORM}, def, none, nullptr, ""},
      {{4096, 255, 1, DXGI_FORMAT_R8G8B8A8_UNORM}, def, none, nullptr, ""},
      {{2048, 2048, 1, DXGI_FORMAT_BC3_UNORM}, def, none,
       "TEX CommittedResource   2048x2048  BC3_UNORM      mips=1  arr=1   flags=0x00 heap=1  ", "  <-- render-sized"},
      {{2048, 1024, 1, DXGI_FORMAT_BC3_UNORM}, def, none,
       "TEX CommittedResource   2048x1024  BC3_UNORM      mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {{1024, 1024, 1, DXGI_FORMAT_R8G8B8A8_UNORM}, def, none,
       "TEX CommittedResource   1024x1024  RGBA8_UNORM    mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {{512, 512, 1, DXGI_FORMAT_BC7_UNORM}, def, none,
       "TEX CommittedResource    512x512   BC7_UNORM      mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {{1024, 1024, 1, DXGI_FORMAT_BC7_UNORM_SRGB}, def, none,
       "TEX CommittedResource   1024x1024  BC7_SRGB       mips=1  arr=1   flags=0x00 heap=1  ", "  <-- render-sized"},
      {{256, 256, 0, DXGI_FORMAT_R16G16_FLOAT, 6}, def, none,
       "TEX CommittedResource    256x256   fmt34          mips=0  arr=6   flags=0x00 heap=1  ", ""},
      {{1920, 1080, 1, DXGI_FORMAT_R8G8B8A8_UNORM}, def, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
       "TEX CommittedResource   1920x1080  RGBA8_UNORM    mips=1  arr=1   flags=0x01 heap=1  ", ""},
      // An upload heap cannot hold a texture: the runtime refuses it.
      {{512, 512, 1, DXGI_FORMAT_BC3_UNORM}, D3D12_HEAP_TYPE_UPLOAD, none,
       "TEX CommittedResource    512x512   BC3_UNORM      mips=1  arr=1   flags=0x00 heap=2  ", "  FAILED"},
  };
  // clang-format on
  std::vector<ID3D12Resource*> made;
  std::vector<const RealCase*> logged;
  for (const RealCase& c : cases) {
    const D3D12_HEAP_PROPERTIES heap = HeapOfType(c.heap);
    D3D12_RESOURCE_DESC desc = Texture2DDesc(c.shape.width, c.shape.height, c.shape.mips, c.shape.format, c.flags);
    desc.DepthOrArraySize = c.shape.array;
    ID3D12Resource* resource = nullptr;
    HRESULT hr =
        device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                         __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource));
    EXPECT_EQ(hr < 0, std::string(c.note) == "  FAILED") << c.head;
    // Kept alive until the lines are compared: the address of a released texture could be given to
    // a later one. The refused creation leaves a null here, which keeps the indexes in step with
    // cases.
    made.push_back(resource);
    if (c.head) logged.push_back(&c);
  }
  DrainTexQueue();

  std::vector<std::string> lines = Tex();
  ASSERT_EQ(lines.size(), logged.size());
  // Moves on only for logged cases: the two with a side of 255 are passed over, so cases[3] is
  // compared with lines[1].
  size_t next = 0;
  for (size_t i = 0; i < made.size(); ++i) {
    if (!cases[i].head) continue;
    TexLine t = Split(lines[next++]);
    EXPECT_EQ(t.head, cases[i].head);
    EXPECT_EQ(t.res, Hex(made[i])) << cases[i].head;
    EXPECT_EQ(t.note, cases[i].note) << cases[i].head;
    // The calls come from this executable, so its name must stand here. The offset changes with
    // each build and is only checked to be hexadecimal.
    const std::string module = "observe_tests.exe+0x";
    EXPECT_EQ(t.caller.substr(0, module.size()), module) << t.caller;
    EXPECT_TRUE(IsUpperHex(t.caller.substr(module.size()))) << t.caller;
  }
  for (ID3D12Resource* r : made)
    if (r) r->Release();
}

struct DirectCase {
  uint8_t kind;
  uint32_t format;
  void* caller;
  const char* line;
};

// Kinds 0 to 7 name eight creation calls. The format column is 14 wide and does not cut:
// R11G11B10_FLOAT has 15 characters and pushes the rest of its line one to the right.
TEST_F(TextureLogTest, KindsFormatsAndBareCallersAreNamed) {
  // An address in no loaded module is written as bare digits, like a null caller.
  void* const outside = reinterpret_cast<void*>(0x1230);
  const DirectCase cases[] = {
      {0, 0, nullptr,
       "TEX CommittedResource    300x300   TYPELESS?      mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {1, 85, outside,
       "TEX PlacedResource       300x300   fmt85          mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000001230"},
      {2, 45, nullptr,
       "TEX ReservedResource     300x300   D24S8          mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {3, 26, nullptr,
       "TEX CommittedResource1   300x300   R11G11B10_FLOAT mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {4, 91, nullptr,
       "TEX CommittedResource2   300x300   BGRA8_SRGB     mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {5, 95, nullptr,
       "TEX PlacedResource1      300x300   BC6H_UF16      mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {6, 99, nullptr,
       "TEX CommittedResource3   300x300   BC7_SRGB       mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
      {7, 1000, nullptr,
       "TEX PlacedResource2      300x300   fmt1000        mips=1  arr=1   flags=0x00 heap=-1 "
       "res=0000000000000000 from 0000000000000000"},
  };
  for (const DirectCase& c : cases) Queue(c.kind, 300, 300, c.format, 1, S_OK, 1, 0, -1, nullptr, c.caller);
  DrainTexQueue();
  std::vector<std::string> lines = Tex();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

// The 3D and 1D records are large enough to be logged, so only their dimension can keep them out.
TEST_F(TextureLogTest, TimeIsTakenWhenQueuedAndOnlyTexturesAreQueued) {
  g_now = 123456;
  Queue(0, 256, 256, 28);
  QueueTexRecord({0, D3D12_RESOURCE_DIMENSION_BUFFER, 65536, 1, 1, 1, 0, 0, 1, S_OK, nullptr, nullptr});
  QueueTexRecord({0, D3D12_RESOURCE_DIMENSION_TEXTURE3D, 512, 512, 4, 1, 28, 0, 1, S_OK, nullptr, nullptr});
  QueueTexRecord({0, D3D12_RESOURCE_DIMENSION_TEXTURE1D, 4096, 256, 1, 1, 28, 0, 1, S_OK, nullptr, nullptr});
  // Had the drain taken the time, the line would show 200.000 instead of 123.456.
  g_now = 200000;
  DrainTexQueue();
  std::vector<std::string> lines = Tex(false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 16), "[  123.456] TEX ");
}

// The flags say which pointers the hook body is given; the others are null.
struct CreationCase {
  const char* what;
  bool desc;
  bool heap;
  HRESULT hr;
  bool out;
  const char* heap_column;  // null: nothing logged
};

// Without heap properties the heap column is -1. The address is logged only when the call
// succeeded and there is an out pointer to read, so the failed case shows zeros although its
// pointer holds the object.
TEST_F(TextureLogTest, CreationHookBodyReadsHeapResultAndOutPointer) {
  FakeUnknown object;
  const std::string res = Hex(&object);
  const std::string zero = "0000000000000000";
  const CreationCase cases[] = {
      {"no description", false, true, S_OK, true, nullptr},
      {"committed", true, true, S_OK, true, "heap=3  "},
      {"no heap properties", true, false, S_OK, true, "heap=-1 "},
      {"no out pointer", true, true, S_FALSE, false, "heap=3  "},
      {"failed", true, true, E_INVALIDARG, true, "heap=3  "},
  };
  // Parallel to cases; the first entry is not compared, since that case logs nothing.
  const std::string expected_res[] = {"", res, res, zero, zero};
  // Large enough to be logged but no render shape, so the registry does not take a reference to
  // the fake object.
  D3D12_RESOURCE_DESC desc = Texture2DDesc(512, 512, 1, DXGI_FORMAT_BC3_UNORM);
  D3D12_HEAP_PROPERTIES heap = HeapOfType(D3D12_HEAP_TYPE_READBACK);
  for (const CreationCase& c : cases) {
    void* out = &object;
    ObserveCreation(0, device_, c.desc ? &desc : nullptr, c.heap ? &heap : nullptr, c.hr, c.out ? &out : nullptr,
                    nullptr);
  }
  DrainTexQueue();
  std::vector<std::string> lines = Tex();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 1; i < std::size(cases); ++i) {
    // The first case has no line, so case i is found at i - 1.
    TexLine t = Split(lines[i - 1]);
    const std::string heap_column = cases[i].heap_column;
    // Guards the subtraction below, which would wrap round if head were the shorter one.
    ASSERT_GT(t.head.size(), heap_column.size());
    EXPECT_EQ(t.head.substr(t.head.size() - heap_column.size()), heap_column) << cases[i].what << ": " << lines[i - 1];
    EXPECT_EQ(t.res, expected_res[i]) << cases[i].what;
    EXPECT_EQ(t.note, cases[i].hr < 0 ? "  FAILED" : "") << cases[i].what;
  }
  // Logging the address must not leave a reference behind.
  EXPECT_EQ(object.refs, 1);
}

// A shape is width, height, format and mip count. The first three records share one and make x3;
// the 640 x 480 one adds the third shape.
TEST_F(TextureLogTest, SummaryCountsShapesUntilTheNextMark) {
  Queue(0, 1024, 1024, 98, 1, S_OK, 1, 0, 1);
  Queue(1, 1024, 1024, 98, 1, S_OK, 6, 0x4, -1);  // array size, flags, kind and heap do not count
  Queue(3, 1024, 1024, 98, 1, S_OK, 1, 0x1, 2);
  Queue(0, 1024, 1024, 98, 1, E_OUTOFMEMORY);  // logged, not counted
  Queue(0, 1024, 1024, 98, 2);                 // another mip count is another shape
  Queue(0, 640, 480, 85, 0);
  DrainTexQueue();
  PrintShapeSummary();
  PrintShapeSummary();     // the summary does not empty itself
  Queue(2, 512, 512, 77);  // arrives between the summary and the mark
  DrainTexQueue();
  // The mark empties the counts, so the 512 x 512 record drained just before it shows in no
  // summary. The same shape queued afterwards starts again at x1.
  PlaceMark(1);
  PrintShapeSummary();
  Queue(0, 512, 512, 77);
  DrainTexQueue();
  PrintShapeSummary();

  const std::vector<std::string> summary = {
      "---- SUMMARY since last mark: 3 distinct texture shapes ----",
      "             1024x1024  BC7_UNORM      mips=1   x3  <-- render-sized",
      "             1024x1024  BC7_UNORM      mips=2   x1  <-- render-sized",
      "              640x480   fmt85          mips=0   x1",
  };
  // Printed twice without a mark between, the summary must come out the same both times.
  std::vector<std::string> want = summary;
  want.insert(want.end(), summary.begin(), summary.end());
  want.insert(want.end(), {
                              "==================== MARK 1 ====================",
                              "---- SUMMARY since last mark: 0 distinct texture shapes ----",
                              "---- SUMMARY since last mark: 1 distinct texture shapes ----",
                              "              512x512   BC3_UNORM      mips=1   x1",
                          });
  std::vector<std::string> got;
  for (const std::string& line : log_.Lines())
    if (line.find("TEX ") == std::string::npos) got.push_back(line);
  EXPECT_EQ(got, want);
  // Six records before the first summary and one on each side of the mark; the failed one has its
  // line too.
  EXPECT_EQ(Tex().size(), 8u);
}

// Widths run from 256 to 768, and the summary has room for 512 shapes, so 768 is the one left out.
TEST_F(TextureLogTest, The513thShapeIsLoggedButNotCounted) {
  for (uint32_t i = 0; i < 513; ++i) Queue(0, 256 + i, 256, 28);
  Queue(0, 256 + 512, 256, 28);  // the uncounted shape again: still not counted
  Queue(0, 256, 256, 28);        // a counted one goes on counting
  DrainTexQueue();
  PrintShapeSummary();
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(Tex().size(), 515u);
  auto header = std::find(lines.begin(), lines.end(), "---- SUMMARY since last mark: 512 distinct texture shapes ----");
  ASSERT_NE(header, lines.end());
  // The header and 512 shapes, with nothing after them.
  EXPECT_EQ(lines.end() - header, 513);
  EXPECT_EQ(header[1], "              256x256   RGBA8_UNORM    mips=1   x2");
  // 767 is 256 + 511, the last shape that found room.
  EXPECT_EQ(lines.back(), "              767x256   RGBA8_UNORM    mips=1   x1");
}

TEST_F(TextureLogTest, AFullQueueDropsAndTheDrainReportsIt) {
  // Fills every slot before anything is drained. Widths repeat after 1024 records, so the last one
  // is 256 + 1023 = 1279 wide, given that the slot count is a multiple of 1024.
  for (uint32_t i = 0; i < kTexQueueSlots; ++i) Queue(0, 256 + (i & 1023), 256, 28, 1, S_OK, 1, 0, -1, nullptr);
  Queue(0, 4000, 4000, 28);  // the dropped one
  DrainTexQueue();
  std::vector<std::string> lines = log_.Lines();
  // One line for each slot and one for the drop notice; the 4000 x 4000 record has none.
  ASSERT_EQ(lines.size(), kTexQueueSlots + 1);
  EXPECT_EQ(lines[kTexQueueSlots - 1].find("TEX CommittedResource   1279x256"), 0u) << lines[kTexQueueSlots - 1];
  EXPECT_EQ(lines.back(), "(dropped 1 records - log thread too slow)");

  // The count starts again from 0, and the ring goes on past its end.
  Queue(0, 300, 300, 28);
  DrainTexQueue();
  lines = log_.Lines();
  // Only the new record's line is added: a drop count that had not been cleared would bring a
  // second notice.
  ASSERT_EQ(lines.size(), kTexQueueSlots + 2);
  EXPECT_EQ(lines.back().find("TEX CommittedResource    300x300"), 0u) << lines.back();
}

TEST_F(TextureLogTest, ADrainEndsWhileTheGameKeepsCreating) {
  Queue(0, 256, 256, 28);
  std::atomic<bool> stop{false};
  // Starts at 1 for the record queued above, so that the sum at the end comes out even.
  std::atomic<int> queued{1};
  HANDLE game = CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        // A lambda that captures nothing can serve as a thread function, so the flag and the
        // counter come in through the argument.
        auto* state = static_cast<std::pair<std::atomic<bool>*, std::atomic<int>*>*>(arg);
        while (!state->first->load()) {
          QueueTexRecord({0, D3D12_RESOURCE_DIMENSION_TEXTURE2D, 300, 300, 1, 1, 28, 0, 1, S_OK, nullptr, nullptr});
          // Counts every attempt, whether the record found a slot or was dropped.
          state->second->fetch_add(1);
        }
        return 0;
      },
      new std::pair<std::atomic<bool>*, std::atomic<int>*>(&stop, &queued), 0, nullptr);
  while (queued.load() < 1000) Sleep(1);
  // Formatting and writing a line is far slower than queueing one, so a drain that chased the
  // writer would never return.
  HANDLE drain = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        // On a thread of its own, so that a drain that does not end shows as a timeout instead of
        // hanging the test.
        DrainTexQueue();
        return 0;
      },
      nullptr, 0, nullptr);
  DWORD waited = WaitForSingleObject(drain, 20000);
  // The writer is stopped before the wait without a limit below: a drain that chases it can only
  // finish once no more records arrive.
  stop.store(true);
  WaitForSingleObject(game, INFINITE);
  if (waited != WAIT_OBJECT_0) WaitForSingleObject(drain, INFINITE);
  CloseHandle(game);
  CloseHandle(drain);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the drain ran on while records kept arriving";
  EXPECT_GT(log_.Lines().size(), 0u);
  // What arrived meanwhile is the next drain's: every record is written or counted as dropped.
  DrainTexQueue();
  long accounted = 0;
  for (const std::string& line : log_.Lines()) {
    long dropped = 0;
    // Finds "TEX " at the very start only. A drop notice adds the number it reports, so five lines
    // and "(dropped 3 records" make 8.
    if (line.rfind("TEX ", 0) == 0)
      ++accounted;
    else if (sscanf(line.c_str(), "(dropped %ld", &dropped) == 1)
      accounted += dropped;
  }
  EXPECT_EQ(accounted, queued.load());
}

}  // namespace
}  // namespace observe_test

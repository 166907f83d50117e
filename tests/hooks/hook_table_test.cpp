// Virtual-table patching on handmade tables, where the real device cannot show the case.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hooks/device_hooks.h"
#include "tests/support/log_capture.h"

namespace {

// The tests index fake tables by method_position without a bounds check, so each HookTable row
// must sit below this value.
constexpr int kEntries = 80;
constexpr int kCopySimpleEntry = kHookSlotRows[kSlotCopyDescriptorsSimple].position;

int g_original_calls;
int g_other_original_calls;
void* g_original_self;

// Stands in for the runtime's CopyDescriptorsSimple.
void STDMETHODCALLTYPE OriginalCopySimple(void* self, UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                                          D3D12_DESCRIPTOR_HEAP_TYPE) {
  ++g_original_calls;
  g_original_self = self;
}
// The same entry of a second runtime table.
void STDMETHODCALLTYPE OtherOriginalCopySimple(void*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                                               D3D12_DESCRIPTOR_HEAP_TYPE) {
  ++g_other_original_calls;
}

// A fake interface object: its first word points at a table of kEntries routines.
struct FakeInterface {
  void** vtable;
};

// object points at this instance's own entries, so a copied FakeTable would still lead to the
// table it was copied from.
struct FakeTable {
  void* entries[kEntries];
  FakeInterface object{entries};
  FakeTable() {
    // Each filler differs, for example 0x1001B at position 27, so a routine saved from the wrong
    // entry shows. They are not code and must not be called.
    for (int i = 0; i < kEntries; ++i) entries[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000 + i));
    entries[kCopySimpleEntry] = reinterpret_cast<void*>(&OriginalCopySimple);
  }
};

class HookTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPatchedVtablesForTest();
    g_original_calls = 0;
    g_other_original_calls = 0;
  }
  // The fake tables may die with the test body, so the record of patched tables is dropped before
  // another test can place one at the same address.
  void TearDown() override { ResetPatchedVtablesForTest(); }
  int HookedLines() const {
    int n = 0;
    for (const std::string& line : log_.Lines())
      if (line.rfind("hooked ", 0) == 0) ++n;
    return n;
  }
  LogCapture log_;
};

void* HookOf(const char* name) {
  for (const HookSpec& row : HookTable)
    if (std::string(row.name) == name) return row.hook;
  return nullptr;
}

TEST_F(HookTableTest, LevelZeroPatchesSixRowsAndSavesOriginals) {
  FakeTable t;
  // The snapshot serves both ways: patched rows must have saved exactly this pointer, and rows of
  // newer levels must still hold it.
  void* before[kEntries];
  for (int i = 0; i < kEntries; ++i) before[i] = t.entries[i];
  PatchVtable(&t.object, 0, "Device");
  EXPECT_EQ(PatchedVtableCount(), 1);
  EXPECT_EQ(HookedLines(), 6);
  for (const HookSpec& row : HookTable) {
    void* entry = t.entries[row.method_position];
    if (row.min_level == 0) {
      EXPECT_EQ(entry, row.hook) << row.name;
      EXPECT_EQ(FindSavedRoutine(&t.object, row.saved_index), before[row.method_position]) << row.name;
    } else {
      EXPECT_EQ(entry, before[row.method_position]) << row.name;
    }
  }
  auto lines = log_.Lines();
  char expected[128];
  snprintf(expected, sizeof expected, "hooked CreateCommittedResource via Device vtable %016llX [27]",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t.entries)));
  EXPECT_EQ(lines[0], expected);
}

// The three calls add 6, 1 and 4 hooked lines, 11 in all: index 6 is the single Device4 row and
// index 7 the first of Device10. The table counts once because each call reaches the same address.
TEST_F(HookTableTest, NewerInterfaceSharingTheTablePatchesOnlyItsOwnRows) {
  FakeTable t;
  PatchVtable(&t.object, 0, "Device");
  PatchVtable(&t.object, 4, "Device4");
  PatchVtable(&t.object, 10, "Device10");
  EXPECT_EQ(PatchedVtableCount(), 1);
  EXPECT_EQ(HookedLines(), 11);
  auto lines = log_.Lines();
  EXPECT_EQ(lines[6].rfind("hooked CreateCommittedResource1 via Device4 vtable", 0), 0u) << lines[6];
  EXPECT_EQ(lines[7].rfind("hooked CreateCommittedResource2 via Device10 vtable", 0), 0u) << lines[7];
}

// A second pass that read the entries afresh would find the hooks there and save those as
// originals, and a hook would then call itself without end.
TEST_F(HookTableTest, PatchingTwiceChangesAndLogsNothing) {
  FakeTable t;
  PatchVtable(&t.object, 10, "Device10");
  void* saved = FindSavedRoutine(&t.object, kSlotCopyDescriptorsSimple);
  PatchVtable(&t.object, 10, "Device10");
  EXPECT_EQ(HookedLines(), 11);
  EXPECT_EQ(PatchedVtableCount(), 1);
  EXPECT_EQ(FindSavedRoutine(&t.object, kSlotCopyDescriptorsSimple), saved);
  EXPECT_EQ(saved, reinterpret_cast<void*>(&OriginalCopySimple));
}

// Saved routines are kept for at most eight tables. The ninth must stay unpatched, since a hook
// there would have no saved routine of its own to call.
TEST_F(HookTableTest, NinthTableIsLeftAlone) {
  static FakeTable tables[9];
  for (FakeTable& t : tables) PatchVtable(&t.object, 0, "Device");
  EXPECT_EQ(PatchedVtableCount(), 8);
  EXPECT_EQ(tables[7].entries[kCopySimpleEntry], HookOf("CopyDescriptorsSimple"));
  EXPECT_EQ(tables[8].entries[kCopySimpleEntry], reinterpret_cast<void*>(&OriginalCopySimple));
  EXPECT_EQ(HookedLines(), 8 * 6);
}

TEST_F(HookTableTest, HookReachedThroughCopiedTableCallsFirstSavedRoutine) {
  FakeTable t;
  FakeTable second;
  second.entries[kCopySimpleEntry] = reinterpret_cast<void*>(&OtherOriginalCopySimple);
  PatchVtable(&t.object, 0, "Device");
  PatchVtable(&second.object, 0, "Device");
  // The copy carries the hooks, but its address never went through PatchVtable, so no saved
  // routines belong to it. The hook falls back to those of t, the first table patched, not to
  // those of the table the copy came from.
  void* copy[kEntries];
  for (int i = 0; i < kEntries; ++i) copy[i] = second.entries[i];
  FakeInterface other{copy};
  using Fn = void(STDMETHODCALLTYPE*)(void*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                                      D3D12_DESCRIPTOR_HEAP_TYPE);
  reinterpret_cast<Fn>(copy[kCopySimpleEntry])(&other, 1, {0x40}, {0x80}, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  EXPECT_EQ(g_original_calls, 1);
  EXPECT_EQ(g_other_original_calls, 0);
  EXPECT_EQ(g_original_self, &other);
}

// Stands in for the runtime routine of HookTable row N. Every hook passes `this` first, the only
// argument read here; on x64 a routine that takes fewer arguments than it is called with is
// called correctly, and a void method ignores the result.
int g_last_original = -1;
// N is stored in the body, so each instance identifies itself. The failure code is also the value
// a creation hook must hand back unchanged.
template <int N>
HRESULT STDMETHODCALLTYPE OriginalOfRow(void* self) {
  g_last_original = N;
  g_original_self = self;
  return E_FAIL;
}
// N must be a compile-time constant to name an instance, hence a fold instead of a loop. It has to
// run before PatchVtable, which saves whatever the entries hold at that moment.
template <int... N>
void FillOriginals(void** table, std::integer_sequence<int, N...>) {
  ((table[HookTable[N].method_position] = reinterpret_cast<void*>(&OriginalOfRow<N>)), ...);
}

// A creation hook that called another row's saved routine would create the wrong kind of
// resource for the game; nothing else would show it.
TEST_F(HookTableTest, EachHookCallsTheRoutineItReplaced) {
  FakeTable t;
  FillOriginals(t.entries, std::make_integer_sequence<int, kHookCount>());
  PatchVtable(&t.object, 10, "Device10");
  for (const HookSpec& row : HookTable) {
    // Cleared for each row, so a hook that calls nothing cannot pass on the value left by the row
    // before.
    g_last_original = -1;
    g_original_self = nullptr;
    void* hook = t.entries[row.method_position];
    ASSERT_EQ(hook, row.hook) << row.name;
    // Null descriptions and pointers, a sampler heap: the observation after the call does nothing.
    if (row.saved_index < kCreationKindCount) {
      using Creation =
          HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*, void*, void*, void*, void*, void*, void*, void*, void*);
      // One signature of eleven pointer-sized arguments serves the creation rows; a null reads as
      // zero where a method expects a number or flags.
      HRESULT hr = reinterpret_cast<Creation>(hook)(&t.object, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(hr, E_FAIL) << row.name;
    } else if (row.saved_index == kSlotCreateShaderResourceView) {
      using View = void(STDMETHODCALLTYPE*)(void*, ID3D12Resource*, const void*, D3D12_CPU_DESCRIPTOR_HANDLE);
      reinterpret_cast<View>(hook)(&t.object, nullptr, nullptr, {0x40});
    } else if (row.saved_index == kSlotCopyDescriptorsSimple) {
      using Simple = void(STDMETHODCALLTYPE*)(void*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                                              D3D12_DESCRIPTOR_HEAP_TYPE);
      reinterpret_cast<Simple>(hook)(&t.object, 1, {0x40}, {0x80}, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    } else {
      using Copy = void(STDMETHODCALLTYPE*)(void*, UINT, const void*, const UINT*, UINT, const void*, const UINT*,
                                            D3D12_DESCRIPTOR_HEAP_TYPE);
      // Both range counts are zero, so the null arrays have no elements to read.
      reinterpret_cast<Copy>(hook)(&t.object, 0, nullptr, nullptr, 0, nullptr, nullptr,
                                   D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    }
    EXPECT_EQ(g_last_original, row.saved_index) << row.name;
    EXPECT_EQ(g_original_self, &t.object) << row.name;
  }
}

// A vtable may share its page with code (a runtime built so, or a table in an executable section):
// while its entry is written, the code on that page must stay executable.
std::atomic<void*> g_page{nullptr};
std::atomic<int> g_execute_faults{0};

// A vectored handler sees exceptions from the whole process, so this one takes only access
// violations of kind 8, an attempt to execute, inside the watched page. Such a fault is counted
// and waited out, which lets the test report a number instead of crashing.
LONG CALLBACK WaitOutExecuteFault(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  char* page = static_cast<char*>(g_page.load());
  char* at = reinterpret_cast<char*>(r->ExceptionInformation[1]);
  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->NumberParameters < 2 || r->ExceptionInformation[0] != 8 ||
      !page || at < page || at >= page + 4096)
    return EXCEPTION_CONTINUE_SEARCH;
  g_execute_faults.fetch_add(1);
  // Run on once the patch has put the old protection back.
  for (;;) {
    MEMORY_BASIC_INFORMATION m;
    // 0xF0 covers the four PAGE_EXECUTE protections, 0x10 to 0x80: PAGE_EXECUTE_READ, 0x20, passes
    // and PAGE_READWRITE, 0x04, does not. Resuming earlier would fault again on the same
    // instruction and count it twice.
    if (VirtualQuery(page, &m, sizeof m) && (m.Protect & 0xF0)) return EXCEPTION_CONTINUE_EXECUTION;
    Sleep(0);
  }
}

TEST(VtablePage, PatchingKeepsTheExecuteRightOfThePage) {
  // The 80 pointers fill the first 640 bytes on x64, so the code at 2048 shares the page without
  // overlapping the table.
  constexpr size_t kCodeOffset = 2048;
  const unsigned char kReturn42[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
  char* page = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(page, nullptr);
  void** table = reinterpret_cast<void**>(page);
  void* originals[kEntries];
  for (int i = 0; i < kEntries; ++i) originals[i] = page + kCodeOffset;
  memcpy(table, originals, sizeof originals);
  memcpy(page + kCodeOffset, kReturn42, sizeof kReturn42);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old));
  FlushInstructionCache(GetCurrentProcess(), page, 4096);
  auto code = reinterpret_cast<int (*)()>(page + kCodeOffset);
  // The page and the handler must be in place before the runner starts: with g_page null the
  // handler passes the fault on.
  g_page = page;
  void* handler = AddVectoredExceptionHandler(1, &WaitOutExecuteFault);

  std::atomic<bool> stop{false};
  std::atomic<long> runs{0};
  std::thread runner([&] {
    while (!stop) {
      if (code() == 42) runs.fetch_add(1, std::memory_order_relaxed);
    }
  });
  FakeInterface object{table};
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    // Without this the table would count as patched already, and the rounds after the first would
    // not patch it again.
    ResetPatchedVtablesForTest();
    // Back to the runtime's routines, through a mapping that keeps the execute right.
    ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_EXECUTE_READWRITE, &old));
    memcpy(table, originals, sizeof originals);
    ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_EXECUTE_READ, &old));
    PatchVtable(&object, 0, "Device");
    ASSERT_EQ(table[kCopySimpleEntry], HookOf("CopyDescriptorsSimple"));
  }
  // The runner must have ended before the handler goes and the page is freed, as it executes code
  // there until it sees stop.
  stop = true;
  runner.join();
  RemoveVectoredExceptionHandler(handler);
  g_page = nullptr;
  ResetPatchedVtablesForTest();

  EXPECT_EQ(g_execute_faults.load(), 0) << "over " << kRounds << " patches, " << runs.load() << " runs of the code";
  // Zero faults mean nothing unless the code really ran meanwhile.
  EXPECT_GT(runs.load(), 0);
  MEMORY_BASIC_INFORMATION m;
  ASSERT_TRUE(VirtualQuery(page, &m, sizeof m));
  // The patch must put back the exact protection, not leave the page writable.
  EXPECT_EQ(m.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
  VirtualFree(page, 0, MEM_RELEASE);
}

}  // namespace

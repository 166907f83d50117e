// Virtual-table patching on handmade tables, where the real device cannot show the case.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <string>
#include <vector>

#include "hooks/device_hooks.h"
#include "log_capture.h"

namespace {

// Checks table patching, the saved originals and the hooks' way back to them on plain arrays of 80
// pointers. A case patches a FakeTable through its object, then compares the entries with
// HookTable and FindSavedRoutine or counts the lines logged. The record of patched tables outlives
// a case, so the fixture empties it before and after. Entry 24 is the one that starts with a
// callable routine, which counts its calls.
constexpr int kEntries = 80;

int g_original_calls;
int g_other_original_calls;
void* g_original_self;

// Stands in for the runtime's CopyDescriptorsSimple, entry 24.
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

// The placeholders are distinct numbers, 0x10000 + i, so a routine saved from the wrong position
// shows up; they must not be called. The object points into this same instance, so a copied
// FakeTable would still lead to the entries of the one it was copied from.
struct FakeTable {
  void* entries[kEntries];
  FakeInterface object{entries};
  FakeTable() {
    for (int i = 0; i < kEntries; ++i) entries[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10000 + i));
    entries[24] = reinterpret_cast<void*>(&OriginalCopySimple);
  }
};

class HookTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPatchedVtablesForTest();
    g_original_calls = 0;
    g_other_original_calls = 0;
  }
  // Tables local to a case are gone by now; a record left behind could match a later table that
  // lands at the same address.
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
  void* before[kEntries];
  for (int i = 0; i < kEntries; ++i) before[i] = t.entries[i];
  PatchVtable(&t.object, 0, "Device");
  EXPECT_EQ(PatchedVtableCount(), 1);
  EXPECT_EQ(HookedLines(), 6);
  for (const HookSpec& row : HookTable) {
    void* entry = t.entries[row.method_position];
    if (row.min_level == 0) {
      EXPECT_EQ(entry, row.hook) << row.name;
      // The saved index is not the table position: CopyDescriptorsSimple sits at entry 24 and is
      // saved under 9.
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

TEST_F(HookTableTest, PatchingTwiceChangesAndLogsNothing) {
  FakeTable t;
  PatchVtable(&t.object, 10, "Device10");
  void* saved = FindSavedRoutine(&t.object, 9);
  PatchVtable(&t.object, 10, "Device10");
  EXPECT_EQ(HookedLines(), 11);
  EXPECT_EQ(PatchedVtableCount(), 1);
  EXPECT_EQ(FindSavedRoutine(&t.object, 9), saved);
  // Had the second call saved the entry again, this would be the hook itself, and the hook would
  // then call itself without end.
  EXPECT_EQ(saved, reinterpret_cast<void*>(&OriginalCopySimple));
}

TEST_F(HookTableTest, NinthTableIsLeftAlone) {
  static FakeTable tables[9];
  for (FakeTable& t : tables) PatchVtable(&t.object, 0, "Device");
  EXPECT_EQ(PatchedVtableCount(), 8);
  EXPECT_EQ(tables[7].entries[24], HookOf("CopyDescriptorsSimple"));
  // Eight tables are the limit: index 7 is the eighth and is patched, index 8 keeps its original
  // and logs nothing, hence 48 lines and not 54.
  EXPECT_EQ(tables[8].entries[24], reinterpret_cast<void*>(&OriginalCopySimple));
  EXPECT_EQ(HookedLines(), 8 * 6);
}

TEST_F(HookTableTest, HookReachedThroughCopiedTableCallsFirstSavedRoutine) {
  FakeTable t;
  FakeTable second;
  second.entries[24] = reinterpret_cast<void*>(&OtherOriginalCopySimple);
  PatchVtable(&t.object, 0, "Device");
  PatchVtable(&second.object, 0, "Device");
  void* copy[kEntries];
  for (int i = 0; i < kEntries; ++i) copy[i] = second.entries[i];
  // The copy holds the hooks of the second table, but its own address was never patched, so no
  // saved routine belongs to it. The hook then falls back on the first table patched, t, and not
  // on the one the entries came from; the object is passed on unchanged.
  FakeInterface other{copy};
  using Fn = void(STDMETHODCALLTYPE*)(void*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_CPU_DESCRIPTOR_HANDLE,
                                      D3D12_DESCRIPTOR_HEAP_TYPE);
  reinterpret_cast<Fn>(copy[24])(&other, 1, {0x40}, {0x80}, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  EXPECT_EQ(g_original_calls, 1);
  EXPECT_EQ(g_other_original_calls, 0);
  EXPECT_EQ(g_original_self, &other);
}

}  // namespace

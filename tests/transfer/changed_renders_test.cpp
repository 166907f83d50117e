// Changed renders on the real runtime: the first backup stays, restores bring back the game's
// contents and remove the entry whether they work or not, and F7 reports what it did.
#include "keep/keep_store.h"
#include "tests/support/transfer_support.h"

namespace transfer_test {
namespace {

using observe_test::g_now;

using ChangedRendersTest = TransferTest;

TEST_F(ChangedRendersTest, FirstBackupKeepsTheGameContentsAndDumpsThemOnce) {
  RenderId id = 0;
  ID3D12Resource* t = Render(&id);
  const Bytes original = FilledRender(t, 31);
  const TextureLayout layout = Layout(t);
  const ULONG refs = RefCount(t);

  ASSERT_TRUE(BackUpRender(t, id, layout));
  ASSERT_EQ(ChangedCount(), 1);
  const ChangedEntry* entry = FindChangedEntry(t);
  ASSERT_EQ(entry, ChangedEntryAt(0));
  EXPECT_EQ(entry->id, id);
  EXPECT_EQ(entry->backup_size, layout.total_size);
  EXPECT_EQ(Packed(entry->backup, layout), original);
  EXPECT_EQ(entry->fingerprint, ComputeFingerprint(entry->backup, layout));
  EXPECT_NE(entry->fingerprint, 0u);
  EXPECT_EQ(RefCount(t), refs + 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"saved the original render to Sabletint_dump_1.dds"});
  const std::string dump = File(L"Sabletint_dump_1.dds");
  const uint32_t head = DdsHeadBytes(DdsNeedsDx10(layout.format));
  ASSERT_EQ(dump.size(), head + original.size());
  EXPECT_TRUE(std::memcmp(dump.data() + head, original.data(), original.size()) == 0);

  // A later change leaves the first backup alone and reads nothing.
  ASSERT_TRUE(UploadTexture(t, layout, nullptr, true));
  const uint64_t fence = CopyChannelForTest()->fence_value;
  ASSERT_TRUE(BackUpRender(t, id, layout));
  EXPECT_EQ(CopyChannelForTest()->fence_value, fence);
  EXPECT_EQ(ChangedCount(), 1);
  EXPECT_EQ(Packed(FindChangedEntry(t)->backup, layout), original);
  EXPECT_EQ(DumpCounter(), 1);

  ASSERT_TRUE(RestoreChanged(0));
  EXPECT_EQ(Contents(t), original);
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(FindChangedEntry(t), nullptr);
  EXPECT_EQ(RefCount(t), refs);
  EXPECT_EQ(LogLines().back(), "restored render #1");
}

TEST_F(ChangedRendersTest, BackupForTheKeepPassWritesNoDumpAndTakesNoNumber) {
  ID3D12Resource* a = Render();
  ID3D12Resource* b = Render();
  ASSERT_TRUE(EnsureCopyChannel());
  ASSERT_TRUE(BackUpRender(a, 1, Layout(a), BackupDump::kNone));
  ASSERT_TRUE(BackUpRender(b, 2, Layout(b)));
  EXPECT_EQ(DumpCounter(), 1);
  EXPECT_TRUE(FileExists(L"Sabletint_dump_1.dds"));
  EXPECT_FALSE(FileExists(L"Sabletint_dump_2.dds"));
}

TEST_F(ChangedRendersTest, ThirtyTwoEntriesAtMostAndTheLastMovesIntoARestoredSlot) {
  std::vector<ID3D12Resource*> renders;
  for (int i = 0; i < kMaxChanged + 1; ++i) renders.push_back(Render(nullptr, 1, 1024));
  ASSERT_TRUE(EnsureCopyChannel());
  // No dump files: they are not what this case is about.
  for (int i = 0; i < kMaxChanged; ++i)
    ASSERT_TRUE(BackUpRender(renders[i], i + 1, Layout(renders[i]), BackupDump::kNone));
  const Bytes before = Contents(renders[kMaxChanged]);
  EXPECT_FALSE(BackUpRender(renders[kMaxChanged], kMaxChanged + 1, Layout(renders[kMaxChanged])));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"too many changed renders - press F7 first"});
  EXPECT_EQ(ChangedCount(), kMaxChanged);
  EXPECT_EQ(FindChangedEntry(renders[kMaxChanged]), nullptr);
  EXPECT_EQ(Contents(renders[kMaxChanged]), before);

  ResetChangedRendersForTest();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(BackUpRender(renders[i], i + 1, Layout(renders[i])));
  ASSERT_TRUE(RestoreChanged(0));
  ASSERT_EQ(ChangedCount(), 2);
  EXPECT_EQ(ChangedEntryAt(0)->resource, renders[2]);
  EXPECT_EQ(ChangedEntryAt(1)->resource, renders[1]);
  EXPECT_EQ(FindChangedIndexOfId(2), 1);
  EXPECT_EQ(FindChangedIndexOfId(1), -1);
  EXPECT_FALSE(RestoreChanged(2));
  EXPECT_EQ(ChangedCount(), 2);
}

TEST_F(ChangedRendersTest, RestoreAllReportsWhatWorkedAndAFailedWriteBackKeepsItsBackupForTheNext) {
  // Through a device whose second upload buffer cannot be made; x is the larger, so the buffer
  // made for y does not fit it.
  FakeDevice fake(device_);
  ID3D12Resource* x = Texture({512, 512, 1, DXGI_FORMAT_BC3_UNORM});
  ID3D12Resource* y = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  for (ID3D12Resource* t : {x, y}) {
    RegisterThrough(fake, t);
  }
  const Bytes x_original = FilledRender(x, 41);
  const Bytes y_original = FilledRender(y, 42);
  for (ID3D12Resource* t : {x, y}) {
    ASSERT_TRUE(BackUpRender(t, t == x ? 1 : 2, Layout(t)));
    ASSERT_TRUE(UploadTexture(t, Layout(t), nullptr, true));
  }
  const ULONG x_refs = RefCount(x);
  SetSwapRenderForTest(2);
  ReleaseKeptTransferBuffersForTest();
  fake.upload_buffers_left = 1;  // y, in the last slot, goes first and gets the one buffer left

  RestoreAllChanged();
  EXPECT_EQ(SwapRenderForTest(), 0u);
  std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"restored render #2", "could not create upload buffer",
                                      "could not restore render #1", "F7: restored 1 of 2 changed render(s)"}));
  // x keeps its entry, its backup and its reference. (No early return: the fake device must leave
  // the registry before the case ends.)
  EXPECT_EQ(ChangedCount(), 1);
  const ChangedEntry* left = ChangedEntryAt(0);
  EXPECT_TRUE(left && left->resource == x);
  if (left) {
    EXPECT_EQ(Packed(left->backup, Layout(x)), x_original);
  }
  EXPECT_EQ(RefCount(x), x_refs);
  fake.upload_buffers_left = 1 << 30;
  EXPECT_EQ(Contents(y), y_original);
  EXPECT_EQ(Contents(x), PatternContents(Layout(x)));

  // The next F7 tries it again.
  RestoreAllChanged();
  EXPECT_EQ(LogLines().back(), "F7: restored 1 of 1 changed render(s)");
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(Contents(x), x_original);
  EXPECT_EQ(RefCount(x), x_refs - 1);
  ResetTransfer();
  ResetRenderRegistryForTest();
}

// One GPU stall during F7: nothing is lost. The write-back that timed out lands later and counts
// as restored once the fence shows it; the others are tried again by the next F7.
TEST_F(ChangedRendersTest, AStallDuringRestoreAllLosesNoBackup) {
  ResetKeepStoreForTest();
  std::vector<ID3D12Resource*> renders;
  std::vector<Bytes> originals;
  std::vector<Fingerprint> prints;
  for (int i = 0; i < 3; ++i) {
    renders.push_back(Render(nullptr, 1, 1024));
    originals.push_back(FilledRender(renders.back(), 70 + i));
    const TextureLayout layout = Layout(renders.back());
    ASSERT_TRUE(BackUpRender(renders.back(), RenderId(i + 1), layout));
    ASSERT_TRUE(UploadTexture(renders.back(), layout, nullptr, true));
    prints.push_back(FindChangedEntry(renders.back())->fingerprint);
    const Bytes kept = RandomContents(layout, 80 + i);
    ASSERT_TRUE(SaveKeepFile(prints.back(), layout, kept.data()));
  }
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(300);

  RestoreAllChanged();
  EXPECT_EQ(LogLines().back(), "F7: restored 0 of 3 changed render(s)");
  EXPECT_EQ(ChangedCount(), 3);
  EXPECT_EQ(KeepIndexCount(), 3);

  // The GPU catches up: the third render's write-back lands.
  slow.Finish();
  channel->queue = slow.real;
  g_now += 300;
  for (int i = 0; i < 500 && channel->fence->GetCompletedValue() < channel->fence_value; ++i) Sleep(2);
  const uint64_t fence = channel->fence_value;
  const size_t before = LogLines().size();
  RestoreAllChanged();
  EXPECT_EQ(channel->fence_value, fence + 2) << "the landed write-back is not made again";
  std::vector<std::string> lines = LogLines();
  lines.erase(lines.begin(), lines.begin() + before);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "restored render #3");
  EXPECT_EQ(lines.back(), "F7: restored 3 of 3 changed render(s)");
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(KeepIndexCount(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Contents(renders[i]), originals[i]) << "render " << i;
  ResetKeepStoreForTest();
}

TEST_F(ChangedRendersTest, RestoreAllWithNothingChangedLeavesTheSwapRenderAlone) {
  SetSwapRenderForTest(7);
  RestoreAllChanged();
  EXPECT_EQ(LogLines(), std::vector<std::string>{"F7: nothing to restore"});
  EXPECT_EQ(SwapRenderForTest(), 7u);
}

TEST_F(ChangedRendersTest, AFailedBackupLeavesTheListAsItWas) {
  FakeDevice fake(device_);
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, t);
  ASSERT_TRUE(EnsureCopyChannel());
  const ULONG refs = RefCount(t);
  fake.readback_buffers_left = 0;
  EXPECT_FALSE(BackUpRender(t, 1, Layout(t)));
  fake.readback_buffers_left = 1 << 30;
  fake.removed_reason = DXGI_ERROR_DEVICE_HUNG;
  EXPECT_FALSE(BackUpRender(t, 1, Layout(t)));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"could not create readback buffer", "device removed 0x887A0006"}));
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(RefCount(t), refs);
  EXPECT_EQ(DumpCounter(), 0);
  ResetTransfer();
  ResetRenderRegistryForTest();
}

// A hand-made resource that asks GameHoldsTexture about itself when the registry's eviction
// releases it: the moment between the registry's unlock and its release, which no runtime object
// can be stopped at.
struct EvictionWatch {
  void* const* vtbl;
  LONG refs = 1;  // the game's
  bool armed = false;
  bool asked = false;
  bool held = false;

  EvictionWatch() : vtbl(Table()) {}
  ID3D12Resource* AsResource() { return reinterpret_cast<ID3D12Resource*>(this); }

  static HRESULT STDMETHODCALLTYPE Query(EvictionWatch* self, REFIID, void** out) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE Add(EvictionWatch* self) { return ++self->refs; }
  static ULONG STDMETHODCALLTYPE Rel(EvictionWatch* self) {
    if (self->armed && !self->asked) {
      self->asked = true;
      self->held = GameHoldsTexture(self->AsResource(), 0);
    }
    return --self->refs;
  }
  static void* const* Table() {
    static void* table[40];
    static bool filled = [] {
      for (void*& entry : table) entry = reinterpret_cast<void*>(&UnexpectedCall);
      table[0] = reinterpret_cast<void*>(&Query);
      table[1] = reinterpret_cast<void*>(&Add);
      table[2] = reinterpret_cast<void*>(&Rel);
      return true;
    }();
    (void)filled;
    return table;
  }
};

TEST_F(ChangedRendersTest, AnEvictedRenderCountsTheRegistrysReferenceUntilItsReleaseHasRun) {
  for (bool game_holds : {false, true}) {
    SCOPED_TRACE(game_holds ? "the game holds it" : "the game released it");
    ResetRenderRegistryForTest();
    EvictionWatch watch;
    void* out = watch.AsResource();
    RegisterRender(device_, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &out});
    ASSERT_EQ(watch.refs, 2);
    if (!game_holds) --watch.refs;
    watch.armed = true;
    // The 64 renders after it push it out of the registry.
    for (int i = 0; i < kMaxRenders; ++i) {
      ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
      void* next = t;
      RegisterRender(device_, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &next});
    }
    ASSERT_TRUE(watch.asked) << "not evicted";
    EXPECT_EQ(watch.held, game_holds);
    EXPECT_EQ(watch.refs, game_holds ? 1 : 0);
    EXPECT_FALSE(RegistryHoldsReference(watch.AsResource()));
  }
  ResetRenderRegistryForTest();
}

// The game lets the render go while the upload buffer is made and filled: the check right before
// the upload runs catches it, and nothing is written into memory the game may reuse.
TEST_F(ChangedRendersTest, ARenderReleasedWhileItsUploadIsPreparedIsNotWritten) {
  FakeDevice fake(device_);
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, t);
  const RenderId id = RenderIdCounter();
  const TextureLayout layout = Layout(t);
  const Bytes original = FilledRender(t, 80);
  // No dump file: not what this case is about.
  ASSERT_TRUE(BackUpRender(t, id, layout, BackupDump::kNone));
  const Bytes picture = RandomContents(layout, 81);
  ReleaseKeptTransferBuffersForTest();
  fake.on_upload_buffer = [&] { GameReleases(t); };
  t->AddRef();  // the writer's own reference
  EXPECT_FALSE(WriteIntoRender(t, id, layout, picture.data(), false));
  fake.on_upload_buffer = nullptr;
  EXPECT_EQ(CountLines(LogLines(), "render #" + std::to_string(id) + " was released by the game, not written"), 1);
  EXPECT_EQ(Contents(t), original);
  t->Release();

  // A restore's write-back is checked the same way: the backup is dropped, nothing written.
  ID3D12Resource* u = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, u);
  const RenderId u_id = RenderIdCounter();
  FilledRender(u, 82);
  ASSERT_TRUE(BackUpRender(u, u_id, layout, BackupDump::kNone));
  ASSERT_TRUE(UploadTexture(u, layout, picture.data(), false));
  ReleaseKeptTransferBuffersForTest();
  fake.on_upload_buffer = [&] { GameReleases(u); };
  EXPECT_FALSE(RestoreChanged(FindChangedIndexOfId(u_id)));
  fake.on_upload_buffer = nullptr;
  EXPECT_EQ(CountLines(LogLines(), "render #" + std::to_string(u_id) + " was released by the game, its backup dropped"),
            1);
  EXPECT_EQ(FindChangedEntry(u), nullptr);
  ResetTransfer();
  ResetRenderRegistryForTest();
}

}  // namespace
}  // namespace transfer_test

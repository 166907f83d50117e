// Writes into renders the game has released, on the real runtime: a render placed in the game's
// heap, released, and another texture of the game's placed at its offset. The registry still holds
// the old render, but its memory is the new texture's now: nothing may be written there.
#include "keep/keep_file.h"
#include "keep/keep_store.h"
#include "tests/support/transfer_support.h"
#include "transfer/keep_pass.h"

namespace transfer_test {
namespace {

using observe_test::g_now;

class WriteGuardTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ResetKeepStoreForTest();
    ResetKeepPassForTest();
    D3D12_HEAP_DESC desc = {};
    desc.SizeInBytes = 4 << 20;
    desc.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
    desc.Flags = D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES;
    ASSERT_TRUE(SUCCEEDED(device_->CreateHeap(&desc, __uuidof(ID3D12Heap), reinterpret_cast<void**>(&heap_))));
  }
  void TearDown() override {
    ResetKeepStoreForTest();
    ResetKeepPassForTest();
    TransferTest::TearDown();
    if (heap_) heap_->Release();
  }
  // A 1024 x 1024 BC3 texture (a render's shape) or a BC7 one (not a render) at offset 0 of the
  // game's heap, held by the test as the game would hold it.
  ID3D12Resource* Placed(DXGI_FORMAT format) {
    const D3D12_RESOURCE_DESC desc = Texture2DDesc(1024, 1024, 1, format);
    ID3D12Resource* t = nullptr;
    EXPECT_TRUE(SUCCEEDED(device_->CreatePlacedResource(heap_, 0, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                                        __uuidof(ID3D12Resource), reinterpret_cast<void**>(&t))));
    if (t) textures_.push_back(t);
    return t;
  }
  // The game lets the placed render go and places a texture of its own where it was, with
  // contents of its own; returns that texture's contents.
  Bytes ReuseTheMemory(ID3D12Resource* render, ID3D12Resource** reused) {
    GameReleases(render);
    *reused = Placed(DXGI_FORMAT_BC7_UNORM);
    return FilledRender(*reused, 99);
  }
  int Count(const std::string& line) const { return CountLines(LogLines(), line); }

  ID3D12Heap* heap_ = nullptr;
};

TEST_F(WriteGuardTest, TheSwapTestsStepPaintsNoRenderTheGameReleased) {
  RenderId placed_id = 0;
  ID3D12Resource* placed = Placed(DXGI_FORMAT_BC3_UNORM);
  placed_id = RenderIdOf(placed);
  ASSERT_NE(placed_id, 0u);
  RenderId other_id = 0;
  ID3D12Resource* other = Render(&other_id, 1, 1024);
  FilledRender(placed, 1);
  FilledRender(other, 2);

  // The fresh pick serves the newest, the other render; the step would serve the placed one.
  g_now = 100000;
  SwapTest();
  ASSERT_EQ(SwapRenderForTest(), other_id);
  ID3D12Resource* reused = nullptr;
  const Bytes games = ReuseTheMemory(placed, &reused);
  g_now = 101000;
  SwapTest();
  EXPECT_EQ(Count("render #" + std::to_string(placed_id) + " was released by the game, not written"), 1);
  EXPECT_EQ(Count("F8: test pattern on render #" + std::to_string(placed_id)), 0);
  EXPECT_EQ(Contents(reused), games);
}

TEST_F(WriteGuardTest, ARestoreOfAReleasedRenderDropsItsBackupWithoutWriting) {
  ID3D12Resource* placed = Placed(DXGI_FORMAT_BC3_UNORM);
  const RenderId id = RenderIdOf(placed);
  FilledRender(placed, 3);
  ASSERT_TRUE(BackUpRender(placed, id, Layout(placed)));
  ASSERT_TRUE(UploadTexture(placed, Layout(placed), nullptr, true));
  ID3D12Resource* reused = nullptr;
  const Bytes games = ReuseTheMemory(placed, &reused);
  const ULONG refs = RefCount(placed);

  RestoreAllChanged();
  EXPECT_EQ(Count("render #" + std::to_string(id) + " was released by the game, its backup dropped"), 1);
  EXPECT_EQ(LogLines().back(), "F7: restored 0 of 1 changed render(s)");
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(RefCount(placed), refs - 1);
  EXPECT_EQ(Contents(reused), games);
}

TEST_F(WriteGuardTest, AKeepPutBackWritesNothingIntoAReleasedRender) {
  ID3D12Resource* placed = Placed(DXGI_FORMAT_BC3_UNORM);
  const RenderId id = RenderIdOf(placed);
  const TextureLayout layout = Layout(placed);
  const Bytes game = RandomContents(layout, 4);
  Fill(placed, game);
  const Fingerprint fingerprint = ComputeFingerprint(game.data(), layout);
  const Bytes kept = RandomContents(layout, 5);
  ASSERT_TRUE(SaveKeepFile(fingerprint, layout, kept.data()));
  ID3D12Resource* reused = nullptr;
  const Bytes games = ReuseTheMemory(placed, &reused);

  placed->AddRef();  // the pass's own reference
  EXPECT_FALSE(ApplyKeepFile(placed, id, layout, fingerprint));
  placed->Release();
  EXPECT_EQ(Count("render #" + std::to_string(id) + " was released by the game, not written"), 1);
  EXPECT_EQ(FindChangedEntry(placed), nullptr);
  EXPECT_EQ(Contents(reused), games);
}

// The game keeps a reference only through the registry and the changed entry in these counts:
// a render evicted from the registry but still held by the game is written into.
TEST_F(WriteGuardTest, TheRuleCountsOnlyTheReferencesTheModuleHolds) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  FilledRender(render, 6);
  ASSERT_TRUE(BackUpRender(render, id, Layout(render)));
  for (int i = 0; i < kMaxRenders; ++i) Render(nullptr, 1, 1024);  // evicts it from the registry
  ASSERT_EQ(RenderIdOf(render), 0u);
  render->AddRef();  // the caller's
  EXPECT_TRUE(GameHoldsTexture(render, 1));
  GameReleases(render);
  EXPECT_FALSE(GameHoldsTexture(render, 1));

  // Nor does the reference a timed-out transfer holds until the GPU has passed it.
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  uint8_t* back = ReadBackTexture(render, Layout(render));
  EXPECT_EQ(back, nullptr);
  std::free(back);
  EXPECT_EQ(ParkedCopyTexture(), render);
  EXPECT_FALSE(GameHoldsTexture(render, 1));
  slow.Finish();
  channel->queue = slow.real;
  g_now += 100;
  EXPECT_TRUE(EnsureCopyChannel());
  back = ReadBackTexture(render, Layout(render));
  EXPECT_NE(back, nullptr);
  std::free(back);
  EXPECT_EQ(ParkedCopyTexture(), nullptr);
  render->Release();
}

// A late copy must find its texture alive: the transfer that timed out keeps a reference of it
// until the GPU has passed it.
TEST_F(WriteGuardTest, ATimedOutTransferHoldsItsTextureUntilTheFencePassesIt) {
  Render();
  ID3D12Resource* t = Texture({512, 512, 1, DXGI_FORMAT_BC3_UNORM});  // not a render: nothing else holds it
  const TextureLayout layout = Layout(t);
  const Bytes first = RandomContents(layout, 7);
  Fill(t, first);
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  const ULONG refs = RefCount(t);
  const Bytes second = RandomContents(layout, 8);
  EXPECT_FALSE(UploadTexture(t, layout, second.data(), false));
  EXPECT_EQ(RefCount(t), refs + 1);

  slow.Finish();
  channel->queue = slow.real;
  g_now += 100;
  EXPECT_EQ(Contents(t), Packed(second.data(), layout));
  EXPECT_EQ(RefCount(t), refs);
}

}  // namespace
}  // namespace transfer_test

// The copy channel on the real runtime: layouts from the device, round trips through the GPU, and
// what a slow GPU, a removed device or failing creations do to a transfer.
#include "tests/support/transfer_support.h"

namespace transfer_test {
namespace {

using CopyChannelTest = TransferTest;

TEST_F(CopyChannelTest, NeedsACapturedDeviceAndIsMadeOnce) {
  Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});  // no render: nothing is captured
  EXPECT_FALSE(EnsureCopyChannel());
  const CopyChannelObjects* channel = CopyChannelForTest();
  EXPECT_EQ(channel->queue, nullptr);
  EXPECT_EQ(channel->fence, nullptr);

  Render();
  ASSERT_TRUE(EnsureCopyChannel());
  const CopyChannelObjects made = *channel;
  EXPECT_NE(made.queue, nullptr);
  EXPECT_EQ(made.queue->GetDesc().Type, D3D12_COMMAND_LIST_TYPE_COPY);
  EXPECT_NE(made.allocator, nullptr);
  EXPECT_NE(made.list, nullptr);
  EXPECT_NE(made.event, nullptr);
  EXPECT_EQ(made.fence->GetCompletedValue(), 0u);
  ASSERT_TRUE(EnsureCopyChannel());
  EXPECT_EQ(channel->queue, made.queue);
  EXPECT_EQ(channel->list, made.list);
}

TEST_F(CopyChannelTest, AFailedCreationKeepsWhatWasMadeAndTheNextCallMakesTheRest) {
  FakeDevice fake(device_);
  fake.fence_failures = 1;
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, t);
  ASSERT_EQ(CapturedDevice(), fake.AsDevice());

  EXPECT_FALSE(EnsureCopyChannel());
  const CopyChannelObjects partial = *CopyChannelForTest();
  EXPECT_NE(partial.list, nullptr);
  EXPECT_EQ(partial.fence, nullptr);
  ASSERT_TRUE(EnsureCopyChannel());
  EXPECT_EQ(CopyChannelForTest()->queue, partial.queue);
  EXPECT_EQ(CopyChannelForTest()->list, partial.list);
  EXPECT_NE(CopyChannelForTest()->fence, nullptr);
  ResetTransfer();
  ResetRenderRegistryForTest();
  EXPECT_EQ(fake.refs, 1);
}

struct LayoutCase {
  UINT64 side;
  UINT16 mips;
  uint32_t subresources;
};

TEST_F(CopyChannelTest, DescribesEveryLevelAsTheRuntimeLaysItOut) {
  Render();
  const LayoutCase cases[] = {{1536, 11, 11}, {1536, 1, 1}, {1024, 1, 1}, {2048, 1, 1}, {1536, 20, 16}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.side) + " with " + std::to_string(c.mips) + " mips");
    ID3D12Resource* t = Texture({c.side, static_cast<UINT>(c.side), c.mips, DXGI_FORMAT_BC3_UNORM_SRGB});
    ASSERT_NE(t, nullptr);
    TextureLayout layout = Layout(t);
    EXPECT_EQ(layout.width, c.side);
    EXPECT_EQ(layout.height, c.side);
    EXPECT_EQ(layout.mip_levels, c.mips);
    EXPECT_EQ(layout.format, kFormatBc3UnormSrgb);
    ASSERT_EQ(layout.subresource_count, c.subresources);
    // The platform-free layout of the picture code must agree with the runtime's.
    TextureLayout computed;
    ASSERT_TRUE(ComputeBc3Layout(c.side, c.side, c.subresources, kFormatBc3UnormSrgb, &computed));
    for (uint32_t i = 0; i < c.subresources; ++i) {
      SCOPED_TRACE("subresource " + std::to_string(i));
      EXPECT_EQ(layout.footprints[i].offset, computed.footprints[i].offset);
      EXPECT_EQ(layout.footprints[i].row_pitch, computed.footprints[i].row_pitch);
      EXPECT_EQ(layout.footprints[i].width, computed.footprints[i].width);
      EXPECT_EQ(layout.footprints[i].height, computed.footprints[i].height);
      EXPECT_EQ(layout.row_counts[i], computed.row_counts[i]);
      EXPECT_EQ(layout.row_sizes[i], computed.row_sizes[i]);
    }
    if (c.subresources == 16) continue;  // the runtime's total then counts the levels left out
    EXPECT_EQ(layout.total_size, computed.total_size);
  }
  TextureLayout full = Layout(textures_[0]);
  EXPECT_EQ(full.row_counts[0], 384u);
  EXPECT_EQ(full.row_sizes[0], 6144u);
  EXPECT_EQ(full.footprints[0].row_pitch, 6144u);
  EXPECT_EQ(full.footprints[10].offset, 3152384u);
  EXPECT_EQ(full.total_size, 3152400u);
}

TEST_F(CopyChannelTest, UploadAndReadBackRoundTripEveryLevel) {
  ID3D12Resource* render = Render();
  ID3D12Resource* single = Render(nullptr, 1, 1024);
  ASSERT_TRUE(EnsureCopyChannel());
  for (ID3D12Resource* t : {render, single}) {
    const Bytes written = FilledRender(t, 7);
    EXPECT_EQ(Contents(t), written);
    const TextureLayout layout = Layout(t);
    uint64_t size = 0;
    uint8_t* top = ReadBackTopLevel(t, layout, &size);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(size, layout.footprints[0].offset + uint64_t(layout.footprints[0].row_pitch) * layout.row_counts[0]);
    TextureLayout top_only = layout;
    top_only.subresource_count = 1;
    EXPECT_EQ(Packed(top, top_only),
              Bytes(written.begin(), written.begin() + layout.row_counts[0] * layout.row_sizes[0]));
    std::free(top);
  }
  // Each transfer signals the next fence value and waits for it.
  EXPECT_EQ(CopyChannelForTest()->fence_value, 6u);
  EXPECT_EQ(CopyChannelForTest()->fence->GetCompletedValue(), 6u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CopyChannelTest, PaintedUploadIgnoresTheContents) {
  ID3D12Resource* t = Render();
  FilledRender(t, 3);
  const TextureLayout layout = Layout(t);
  const Bytes other = RandomContents(layout, 4);
  ASSERT_TRUE(UploadTexture(t, layout, other.data(), true));
  EXPECT_EQ(Contents(t), PatternContents(layout));
}

TEST_F(CopyChannelTest, ATransferTheGpuDoesNotFinishInTimeIsWaitedForBeforeTheNext) {
  ID3D12Resource* t = Render();
  const Bytes first = FilledRender(t, 11);
  const TextureLayout layout = Layout(t);
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);

  const Bytes second = RandomContents(layout, 12);
  EXPECT_FALSE(UploadTexture(t, layout, second.data(), false));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"GPU copy timed out"});
  // Still running: nothing new may be recorded on its allocator.
  EXPECT_EQ(ReadBackTexture(t, layout), nullptr);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"GPU copy timed out", "GPU copy timed out"}));

  slow.Finish();
  channel->queue = slow.real;
  EXPECT_EQ(Contents(t), Packed(second.data(), layout));
  EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(CopyChannelTest, AStalledChannelCostsRestoreAllOneWaitNotOnePerRender) {
  std::vector<ID3D12Resource*> renders;
  for (int i = 0; i < 4; ++i) {
    renders.push_back(Render());
    FilledRender(renders.back(), 20 + i);
    ASSERT_TRUE(BackUpRender(renders.back(), RenderId(i + 1), Layout(renders.back())));
  }
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(1500);
  const TextureLayout layout = Layout(renders[0]);
  const Bytes contents = RandomContents(layout, 21);
  EXPECT_FALSE(UploadTexture(renders[0], layout, contents.data(), false));

  // The upload's wait ran out; the restore, within one wait time of it, waits for no render.
  EXPECT_EQ(CopyWaitsRunOutForTest(), 1u);
  RestoreAllChanged();
  EXPECT_EQ(CopyWaitsRunOutForTest(), 1u);
  EXPECT_EQ(LogLines().back(), "F7: restored 0 of 4 changed render(s)");

  // Once the wait time has passed, the next action waits for the GPU again, and it has caught up.
  slow.Finish();
  channel->queue = slow.real;
  observe_test::g_now += 1500;
  uint8_t* back = ReadBackTexture(renders[1], layout);
  EXPECT_NE(back, nullptr);
  std::free(back);
}

// Between requests the channel keeps its largest upload and readback buffer: transfers of a size
// they fit make no new buffer, a larger one makes one and is kept in its place.
TEST_F(CopyChannelTest, TransfersReuseTheBuffersTheyFit) {
  FakeDevice fake(device_);
  ID3D12Resource* small = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  ID3D12Resource* large = Texture({512, 512, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, small);
  ASSERT_TRUE(EnsureCopyChannel());
  fake.upload_buffers_left = 1;
  fake.readback_buffers_left = 1;
  for (int i = 0; i < 3; ++i) {
    const Bytes contents = RandomContents(Layout(small), 30 + i);
    ASSERT_TRUE(UploadTexture(small, Layout(small), contents.data(), false)) << i;
    EXPECT_EQ(Contents(small), Packed(contents.data(), Layout(small))) << i;
  }
  EXPECT_EQ(fake.upload_buffers_left, 0);
  EXPECT_EQ(fake.readback_buffers_left, 0);
  fake.upload_buffers_left = 1;
  fake.readback_buffers_left = 1;
  const Bytes contents = RandomContents(Layout(large), 40);
  ASSERT_TRUE(UploadTexture(large, Layout(large), contents.data(), false));
  EXPECT_EQ(Contents(large), Packed(contents.data(), Layout(large)));
  // The larger buffers serve the small texture too.
  const Bytes again = RandomContents(Layout(small), 41);
  ASSERT_TRUE(UploadTexture(small, Layout(small), again.data(), false));
  EXPECT_EQ(Contents(small), Packed(again.data(), Layout(small)));
  EXPECT_TRUE(LogLines().empty());
  ResetTransfer();
  ResetRenderRegistryForTest();
}

// A read-back while a kept buffer is lent past the ActionLock (a target's rows being sent, and the
// worker's keep pass or F8 reading meanwhile) gets a buffer of its own, and from then on the
// channel keeps both: neither a whole texture's read-back, nor a top level's, nor another such
// meeting makes one more. Each case starts with nothing kept.
TEST_F(CopyChannelTest, AReadBackBesideALentBufferMakesOneBufferOnce) {
  ID3D12Resource* t = Render();
  const TextureLayout layout = Layout(t);
  FilledRender(t, 60);
  struct Case {
    const char* name;
    bool whole_first;      // a whole texture's read-back before the lend, which then gets its buffer
    bool whole_meanwhile;  // the read-back beside the lend takes the whole texture, else the top level
  };
  const Case cases[] = {
      {"a whole-size buffer lent, a top level read meanwhile", true, false},
      {"a top-level buffer lent, a whole texture read meanwhile", false, true},
  };
  for (const Case& c : cases) {
    ReleaseKeptTransferBuffersForTest();
    if (c.whole_first) std::free(ReadBackTexture(t, layout));
    uint32_t made = TransferBuffersMadeForTest();
    uint64_t size = 0;
    for (int meeting = 0; meeting < 2; ++meeting) {
      LentReadBack lent;
      ASSERT_TRUE(LendTopLevel(t, layout, &lent)) << c.name;
      uint8_t* meanwhile = c.whole_meanwhile ? ReadBackTexture(t, layout) : ReadBackTopLevel(t, layout, &size);
      EXPECT_NE(meanwhile, nullptr) << c.name;
      std::free(meanwhile);
      ReturnReadBack(&lent);
      for (int i = 0; i < 2; ++i) {
        std::free(ReadBackTexture(t, layout));
        std::free(ReadBackTopLevel(t, layout, &size));
      }
      // The first meeting makes the buffer of the read-back beside the lend (and one for the
      // lend, when nothing was kept before it).
      if (meeting == 0) made += c.whole_first ? 1 : 2;
      EXPECT_EQ(TransferBuffersMadeForTest(), made) << c.name << ", meeting " << meeting;
    }
  }
  EXPECT_TRUE(LogLines().empty());
}

// The buffer of a copy that timed out is still the GPU's: no later request may fill it.
TEST_F(CopyChannelTest, ABufferATimedOutCopyStillReadsIsNotHandedOut) {
  ID3D12Resource* t = Render(nullptr, 1, 1024);
  const TextureLayout layout = Layout(t);
  FilledRender(t, 50);
  CopyChannelObjects* channel = CopyChannelForTest();
  SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  const Bytes late = RandomContents(layout, 51);
  EXPECT_FALSE(UploadTexture(t, layout, late.data(), false));
  const Bytes other = RandomContents(layout, 52);
  EXPECT_FALSE(UploadTexture(t, layout, other.data(), false));
  slow.Finish();
  channel->queue = slow.real;
  observe_test::g_now += 100;
  EXPECT_EQ(Contents(t), Packed(late.data(), layout));
}

TEST_F(CopyChannelTest, ATransferOnARemovedDeviceFails) {
  FakeDevice fake(device_);
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  RegisterThrough(fake, t);
  ASSERT_TRUE(EnsureCopyChannel());
  const TextureLayout layout = Layout(t);
  const Bytes contents = RandomContents(layout, 5);
  ASSERT_TRUE(UploadTexture(t, layout, contents.data(), false));

  fake.removed_reason = DXGI_ERROR_DEVICE_REMOVED;
  EXPECT_FALSE(UploadTexture(t, layout, contents.data(), false));
  EXPECT_EQ(ReadBackTexture(t, layout), nullptr);
  fake.removed_reason = S_OK;
  fake.upload_buffers_left = 0;
  fake.readback_buffers_left = 0;
  EXPECT_FALSE(UploadTexture(t, layout, contents.data(), false));
  EXPECT_EQ(ReadBackTexture(t, layout), nullptr);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"device removed 0x887A0005", "device removed 0x887A0005",
                                                  "could not create upload buffer"}));
  ResetTransfer();
  ResetRenderRegistryForTest();
}

}  // namespace
}  // namespace transfer_test

// The keep pass on the real runtime with the test's clock: when it looks at a new render, what it
// puts back and when it looks again, what it leaves alone, and the keep files it will not apply.
#include <functional>

#include "tests/keep/keep_support.h"

namespace keep_test {
namespace {

using observe_test::g_now;  // the clock, via the observation tests

class KeepPassTest : public KeepTest {
 protected:
  // A 1024 x 1024 single-level render, quick to read, with the game's pixels not yet in it.
  ID3D12Resource* NewRender(RenderId* id) { return Render(id, 1, 1024); }

  // The pictures of one case: the game's own and the kept one, saved under the game's
  // fingerprint.
  struct Pictures {
    Bytes game;
    Bytes kept;
    Fingerprint fingerprint;
  };
  Pictures Keep(const TextureLayout& layout, uint32_t seed) {
    Pictures p{RandomContents(layout, seed), RandomContents(layout, seed + 1000), 0};
    p.fingerprint = ComputeFingerprint(p.game.data(), layout);
    EXPECT_TRUE(SaveKeepFile(p.fingerprint, layout, p.kept.data()));
    return p;
  }
  // A new render with the game's pixels in it, whose kept picture (from the seed) the pass's
  // first turn has put in.
  struct KeptRender {
    RenderId id = 0;
    ID3D12Resource* t = nullptr;
    TextureLayout layout;
    Pictures p;
    uint32_t created = 0;
  };
  void PutBackKeptRender(uint32_t seed, KeptRender* r) {
    r->t = NewRender(&r->id);
    r->layout = Layout(r->t);
    r->p = Keep(r->layout, seed);
    Fill(r->t, r->p.game);
    r->created = g_now;
    Turns(r->created, 0, 0);
    ASSERT_NE(FindChangedEntry(r->t), nullptr);
  }
  using TransferTest::Packed;
  static Bytes Packed(const Bytes& contents, const TextureLayout& layout) {
    return TransferTest::Packed(contents.data(), layout);
  }

  // Runs a turn of the pass every 50 ms from start to end (ms after creation), calling what
  // before each turn; returns the times at which the pass did GPU work.
  std::vector<uint32_t> Turns(uint32_t created, uint32_t start, uint32_t end,
                              const std::function<void(uint32_t)>& what = {}) {
    std::vector<uint32_t> worked;
    for (uint32_t t = start; t <= end; t += 50) {
      g_now = created + t;
      if (what) what(t);
      const uint64_t fence = CopyChannelForTest()->fence_value;
      RunKeepPass();
      if (CopyChannelForTest()->fence_value != fence) worked.push_back(t);
    }
    return worked;
  }
  static std::vector<uint32_t> EarlyAttemptsUpTo(uint32_t last) {
    std::vector<uint32_t> times;
    for (uint32_t t = 0; t <= last; t += 150) times.push_back(t);
    return times;
  }
};

TEST_F(KeepPassTest, NothingKeptStopsThePass) {
  EXPECT_TRUE(KeepPassWanted());
  RunKeepPass();
  EXPECT_TRUE(KeepIndexLoaded());
  EXPECT_FALSE(KeepPassWanted());
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  Keep(layout, 1);
  EXPECT_TRUE(KeepPassWanted());
}

TEST_F(KeepPassTest, ThePixelsArrivalDecidesWhenTheRenderIsPutBack) {
  struct Case {
    uint32_t arrive;               // ms after creation at which the game fills the render
    std::vector<uint32_t> worked;  // times at which the pass read or wrote the render
    int put_back_at;               // -1: never
  };
  auto join = [](std::vector<uint32_t> a, std::vector<uint32_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // Put back at the first early attempt after the pixels arrive, then three re-checks.
      {1000, join(EarlyAttemptsUpTo(1050), {1550, 2550, 5050}), 1050},
      // No attempt between 3 and 4 s of age; the one at 4 s fails, the one at 7 s puts it back.
      {5000, join(EarlyAttemptsUpTo(2850), {4000, 7000, 7500, 8500, 11000}), 7000},
      // Too late: three late attempts, then the render is done.
      {11000, join(EarlyAttemptsUpTo(2850), {4000, 7000, 10000}), -1},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arrive);
    ResetRenderRegistryForTest();
    ResetKeepPassForTest();
    RenderId id = 0;
    ID3D12Resource* t = NewRender(&id);
    const TextureLayout layout = Layout(t);
    const Pictures p = Keep(layout, seed += 2);
    const uint32_t created = g_now;
    const size_t lines_before = LogLines().size();
    const ULONG refs = RefCount(t);
    int put_back_at = -1;
    const std::vector<uint32_t> worked = Turns(created, 0, 14000, [&](uint32_t at) {
      if (at == c.arrive) Fill(t, p.game);
      if (put_back_at < 0 && FindChangedEntry(t)) put_back_at = int(at) - 50;
    });
    EXPECT_EQ(worked, c.worked);
    EXPECT_EQ(put_back_at, c.put_back_at);
    EXPECT_EQ(Contents(t), Packed(c.put_back_at >= 0 ? p.kept : p.game, layout));
    const std::string line = "keep: put your saved render back on render #" + std::to_string(id);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(CountLines(std::vector<std::string>(lines.begin() + lines_before, lines.end()), line),
              c.put_back_at >= 0 ? 1 : 0);
    EXPECT_EQ(DumpCounter(), 0) << "a put-back's backup writes no dump";
    EXPECT_EQ(RefCount(t), refs + (c.put_back_at >= 0 ? 1 : 0)) << "the pass keeps no reference; a backup keeps one";
    transfer_test::ResetTransfer();
    GameReleases(t);
  }
}

TEST_F(KeepPassTest, AReCheckPutsTheKeptPictureBackWhenTheGameRedraws) {
  KeptRender r;
  ASSERT_NO_FATAL_FAILURE(PutBackKeptRender(40, &r));
  EXPECT_EQ(FindChangedEntry(r.t)->fingerprint, r.p.fingerprint);
  EXPECT_EQ(Packed(FindChangedEntry(r.t)->backup, r.layout), Packed(r.p.game, r.layout));

  // The game draws its own picture again before the second re-check (1500 ms): put back again,
  // and the delays start over from there.
  const std::vector<uint32_t> worked = Turns(r.created, 50, 9000, [&](uint32_t at) {
    if (at == 1200) Fill(r.t, r.p.game);
  });
  EXPECT_EQ(worked, (std::vector<uint32_t>{500, 1500, 5500}));
  EXPECT_EQ(Contents(r.t), Packed(r.p.kept, r.layout));
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(CountLines(lines, "keep: put your saved render back on render #" + std::to_string(r.id)), 1);
  EXPECT_EQ(CountLines(lines,
                       "keep: the game redrew render #" + std::to_string(r.id) + ", put your saved render back again"),
            1);

  // Done after three re-checks, whatever the game does next.
  Fill(r.t, r.p.game);
  EXPECT_TRUE(Turns(r.created, 9050, 20000).empty());
  EXPECT_EQ(Contents(r.t), Packed(r.p.game, r.layout));
}

TEST_F(KeepPassTest, ARenderChangedByThePlayerIsNeverWrittenOver) {
  RenderId id = 0;
  ID3D12Resource* t = NewRender(&id);
  const TextureLayout layout = Layout(t);
  const Pictures p = Keep(layout, 50);
  Fill(t, p.game);
  ASSERT_TRUE(BackUpRender(t, id, layout));  // as a put does before its upload
  const Bytes players = RandomContents(layout, 51);
  Fill(t, players);
  EXPECT_TRUE(Turns(g_now, 0, 12000).empty());
  EXPECT_EQ(Contents(t), Packed(players, layout));
}

TEST_F(KeepPassTest, ARenderTheGameReleasedIsNotReadButSpendsItsLateAttempts) {
  RenderId id = 0;
  ID3D12Resource* t = NewRender(&id);
  const TextureLayout layout = Layout(t);
  const Pictures p = Keep(layout, 60);
  Fill(t, p.game);
  GameReleases(t);  // the registry's reference keeps it alive
  const uint32_t created = g_now;
  const std::vector<uint32_t> worked = Turns(created, 3000, 12000, [&](uint32_t at) {
    if (at != 8000) return;
    // Held again, as by a game that takes the texture back; the case ends with its Release.
    t->AddRef();
    textures_.push_back(t);
  });
  // The attempts at 4 and 7 s were spent while only the registry and the pass held it.
  EXPECT_EQ(worked, (std::vector<uint32_t>{10000, 10500, 11500}));
  EXPECT_EQ(Contents(t), Packed(p.kept, layout));
}

TEST_F(KeepPassTest, ARenderInTheSlotOfAnEarlierOneStartsAfresh) {
  RenderId first_id = 0;
  ID3D12Resource* first = NewRender(&first_id);
  ASSERT_TRUE(EnsureCopyChannel());
  ASSERT_TRUE(BackUpRender(first, first_id, Layout(first)));
  TextureLayout layout = Layout(first);
  Keep(layout, 80);
  Turns(g_now, 0, 0);  // the changed render's slot is done
  // 1023 registrations later the next render has the same slot. A small texture stands in for
  // them, registered under a render's shape.
  ID3D12Resource* filler = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  while (RenderIdCounter() < first_id + 1023) {
    void* out = filler;
    RegisterRender(device_, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &out});
  }
  RenderId id = 0;
  ID3D12Resource* t = NewRender(&id);
  ASSERT_EQ(RenderSlotOf(id), RenderSlotOf(first_id));
  const Pictures p = Keep(layout, 82);
  Fill(t, p.game);
  Turns(g_now, 0, 0);
  EXPECT_EQ(Contents(t), Packed(p.kept, layout));
  EXPECT_EQ(CountLines(LogLines(), "keep: put your saved render back on render #" + std::to_string(id)), 1);
}

TEST_F(KeepPassTest, AKeepFileThatDoesNotFitIsReportedOnceAndTheRenderLeftAlone) {
  RenderId id = 0;
  ID3D12Resource* t = NewRender(&id);
  const TextureLayout layout = Layout(t);
  const Pictures p = Keep(layout, 90);
  TextureLayout other;
  ComputeBc3Layout(1024, 1024, 11, kFormatBc3Unorm, &other);
  WriteRaw(KeepName(p.fingerprint), KeepBytes(other, RandomContents(other, 91)));
  Fill(t, p.game);
  EXPECT_EQ(Turns(g_now, 0, 12000), std::vector<uint32_t>{0});
  char line[96];
  snprintf(line, sizeof line, "keep: saved file %016llX does not fit this render, skipped",
           static_cast<unsigned long long>(p.fingerprint));
  EXPECT_EQ(LogLines(), std::vector<std::string>{line});
  EXPECT_EQ(Contents(t), Packed(p.game, layout));
}

TEST_F(KeepPassTest, WithoutACopyChannelThePassLetsGoAndTriesAgainNextTurn) {
  // The captured device is one that cannot make a fence once.
  transfer_test::FakeDevice fake(device_);
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  transfer_test::RegisterThrough(fake, t);
  const TextureLayout layout = Layout(t);
  const Pictures p = Keep(layout, 100);
  Fill(t, p.game);
  ResetCopyChannelForTest();
  fake.fence_failures = 1;
  const ULONG refs = RefCount(t);
  RunKeepPass();
  EXPECT_EQ(CopyChannelForTest()->fence, nullptr);
  EXPECT_EQ(fake.fence_failures, 0);
  EXPECT_EQ(FindChangedEntry(t), nullptr);
  EXPECT_EQ(RefCount(t), refs);
  g_now += 150;
  RunKeepPass();
  EXPECT_EQ(Contents(t), Packed(p.kept, layout));
  transfer_test::ResetTransfer();
  ResetRenderRegistryForTest();
}

TEST_F(KeepPassTest, APutBackWhoseUploadFailsLeavesNoBackupAndTheNextAttemptPutsItBack) {
  transfer_test::FakeDevice fake(device_);
  ID3D12Resource* t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  transfer_test::RegisterThrough(fake, t);
  const TextureLayout layout = Layout(t);
  const Pictures p = Keep(layout, 110);
  Fill(t, p.game);
  ResetCopyChannelForTest();  // no buffer kept from the fill
  fake.upload_buffers_left = 0;
  const ULONG refs = RefCount(t);
  RunKeepPass();
  EXPECT_EQ(FindChangedEntry(t), nullptr);
  EXPECT_EQ(RefCount(t), refs);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"could not create upload buffer"});
  fake.upload_buffers_left = 1 << 30;
  g_now += 150;
  RunKeepPass();
  EXPECT_EQ(Contents(t), Packed(p.kept, layout));
  EXPECT_EQ(CountLines(LogLines(), "keep: put your saved render back on render #1"), 1);
  transfer_test::ResetTransfer();
  ResetRenderRegistryForTest();
}

// F7 during a GPU stall after a put-back: the write-back lands late. The pass counts it as the
// restore it is, and its re-check does not take the game's pixels for a redraw.
TEST_F(KeepPassTest, AWriteBackThatLandedLateIsARestoreNotARedraw) {
  KeptRender r;
  ASSERT_NO_FATAL_FAILURE(PutBackKeptRender(120, &r));

  CopyChannelObjects* channel = CopyChannelForTest();
  transfer_test::SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  RestoreAllChanged();
  EXPECT_EQ(LogLines().back(), "F7: restored 0 of 1 changed render(s)");
  slow.Finish();
  channel->queue = slow.real;
  for (int i = 0; i < 500 && channel->fence->GetCompletedValue() < channel->fence_value; ++i) Sleep(2);

  Turns(r.created, 500, 500);
  EXPECT_EQ(FindChangedEntry(r.t), nullptr);
  EXPECT_FALSE(KeepIndexHas(r.p.fingerprint));
  EXPECT_EQ(CountLines(LogLines(), "restored render #" + std::to_string(r.id)), 1);
  EXPECT_EQ(Contents(r.t), Packed(r.p.game, r.layout));
}

TEST_F(KeepPassTest, KeepFilesThatDoNotFitAreNotApplied) {
  RenderId id = 0;
  ID3D12Resource* t = NewRender(&id);
  const TextureLayout layout = Layout(t);
  const Bytes game = RandomContents(layout, 70);
  const Bytes kept = RandomContents(layout, 71);
  Fill(t, game);
  const Fingerprint f = ComputeFingerprint(game.data(), layout);
  const std::string good = KeepBytes(layout, kept);
  std::string taller = good;
  taller[12] ^= 0x04;
  std::string magic = good;
  magic[7] = '1';
  const std::string summed = KeepBytes(layout, kept, true);
  std::string damaged = summed;
  damaged[kKeepHeaderBytes + 5000] ^= 0x01;
  std::string damaged_sum = summed;
  damaged_sum.back() ^= 0x80;
  char fits[96], sound[96];
  snprintf(fits, sizeof fits, "keep: saved file %016llX does not fit this render, skipped",
           static_cast<unsigned long long>(f));
  snprintf(sound, sizeof sound, "keep: saved file %016llX is damaged (its checksum differs), skipped",
           static_cast<unsigned long long>(f));
  struct Case {
    const char* what;
    std::string bytes;  // "" = no file
    bool applied;
    const char* line;  // null = none
  };
  const Case cases[] = {
      {"missing", "", false, nullptr},
      {"shorter than a header", good.substr(0, 31), false, fits},
      {"another height", taller, false, fits},
      {"no zero after the magic", magic, false, fits},
      {"contents cut short", good.substr(0, good.size() - 1), false, nullptr},
      {"extra bytes after the contents", good + "trailing", true, nullptr},
      {"with its checksum", summed, true, nullptr},
      {"a changed byte under its checksum", damaged, false, sound},
      {"a changed checksum", damaged_sum, false, sound},
      {"its checksum cut short", summed.substr(0, summed.size() - 1), true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(Path(KeepName(f)).c_str());
    if (!c.bytes.empty()) WriteRaw(KeepName(f), c.bytes);
    const size_t lines_before = LogLines().size();
    t->AddRef();  // the pass's own reference, as it holds one while it works on a render
    EXPECT_EQ(ApplyKeepFile(t, id, layout, f), c.applied);
    t->Release();
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + lines_before, lines.end()),
              c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    EXPECT_EQ(Contents(t), Packed(c.applied ? kept : game, layout));
    EXPECT_EQ(FindChangedEntry(t) != nullptr, c.applied) << "a backup only when the file is applied";
    RestoreEveryChanged();
  }
}

// F7 during a GPU stall after a put-back, and the write-back lands while the re-check looks at the
// render: right when it asks for the render's layout, after the pass settled the late write-backs.
// The game's pixels are then the restore's, not a redraw, and stay.
TEST_F(KeepPassTest, AWriteBackLandingDuringTheReCheckIsNotTakenForARedraw) {
  transfer_test::FakeDevice fake(device_);
  KeptRender r;
  r.t = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  transfer_test::RegisterThrough(fake, r.t);
  r.id = RenderIdCounter();
  r.layout = Layout(r.t);
  r.p = Keep(r.layout, 130);
  Fill(r.t, r.p.game);
  r.created = g_now;
  Turns(r.created, 0, 0);
  ASSERT_NE(FindChangedEntry(r.t), nullptr);

  CopyChannelObjects* channel = CopyChannelForTest();
  transfer_test::SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  RestoreAllChanged();
  ASSERT_EQ(LogLines().back(), "F7: restored 0 of 1 changed render(s)");
  channel->queue = slow.real;
  SetCopyWaitForTest(kCopyWaitMs);
  auto land = [&] {
    if (!slow.held_fence) return;
    ID3D12Fence* fence = slow.held_fence;
    const UINT64 value = slow.held_value;
    slow.Finish();
    HANDLE landed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(value, landed);
    WaitForSingleObject(landed, INFINITE);
    CloseHandle(landed);
  };
  fake.on_footprints = land;
  Turns(r.created, 500, 20000);
  fake.on_footprints = nullptr;
  // Where the re-checks left it in flight, it lands now and the next turn counts the restore.
  land();
  Turns(r.created, 20050, 20050);
  EXPECT_EQ(CountLines(LogLines(),
                       "keep: the game redrew render #" + std::to_string(r.id) + ", put your saved render back again"),
            0);
  EXPECT_EQ(Contents(r.t), Packed(r.p.game, r.layout));
  EXPECT_EQ(FindChangedEntry(r.t), nullptr);
  EXPECT_EQ(CountLines(LogLines(), "restored render #" + std::to_string(r.id)), 1);
  transfer_test::ResetTransfer();
  ResetRenderRegistryForTest();
}

}  // namespace
}  // namespace keep_test

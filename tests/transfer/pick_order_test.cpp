// The pick: which renders lead the order, which are left out, and how later calls step through it.
// Renders are hand-made objects here (the pick only counts their references), except where a
// changed entry needs a real texture.
#include <memory>

#include "tests/support/transfer_support.h"

namespace transfer_test {
namespace {

using observe_test::FakeUnknown;
using observe_test::g_now;

class PickOrderTest : public TransferTest {
 protected:
  void TearDown() override {
    TransferTest::TearDown();
    for (FakeUnknown* f : fakes_) delete f;
  }
  // A render the game holds: its own reference and the registry's.
  FakeUnknown* Fake() {
    FakeUnknown* f = new FakeUnknown;
    fakes_.push_back(f);
    void* out = f;
    RegisterRender(device_fake_.AsDevice(), {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &out});
    return f;
  }
  // Gives the render a view at its own handle and copies it every 500 ms from since to last;
  // returns the number of copies.
  int Draw(ID3D12Resource* render, uint32_t since, uint32_t last) {
    const uint64_t handle = 0x80000 + 32 * uint64_t(RenderIdOf(render));
    TrackView(device_, render, nullptr, {static_cast<SIZE_T>(handle)});
    int copies = 0;
    for (uint32_t t = since;; t = t + 500 < last ? t + 500 : last) {
      g_now = t;
      CountViewCopies(handle, 1);
      ++copies;
      if (t == last) break;
    }
    return copies;
  }
  std::string PickLine() const {
    for (const std::string& line : LogLines())
      if (line.rfind("pick: ", 0) == 0) return line;
    return "";
  }

  FakeUnknown device_fake_;
  std::vector<FakeUnknown*> fakes_;
};

TEST_F(PickOrderTest, LatestOnScreenFirstThenTheUndrawnNewestFirstAndStepsGoRound) {
  ID3D12Resource* x = Fake()->AsResource();
  ID3D12Resource* y = Fake()->AsResource();
  ID3D12Resource* z = Fake()->AsResource();
  const int x_copies = Draw(x, 90000, 99800);
  const int y_copies = Draw(y, 97900, 99900);
  g_now = 100000;

  RenderId id = 0;
  ID3D12Resource* got = PickRender(true, &id);
  EXPECT_EQ(got, y);
  EXPECT_EQ(id, 2u);
  if (got) got->Release();
  EXPECT_EQ(PickOrder.count, 3);
  EXPECT_EQ(PickOrder.press_count, 1);
  EXPECT_EQ(PickOrder.id_counter_at_pick, 3u);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{
                "pick: 3 render(s) loaded, 2 drawn in the last 1.5s; views tracked=2, view copies seen=" +
                std::to_string(x_copies + y_copies) + ". Order: #2(drawn 100ms ago, on screen for 2000ms, " +
                std::to_string(y_copies) + " copies) #1(drawn 200ms ago, on screen for 9800ms, " +
                std::to_string(x_copies) + " copies) #3(never drawn)"});

  const ID3D12Resource* expected[] = {x, z, y};
  const RenderId ids[] = {1, 3, 2};
  for (int i = 0; i < 3; ++i) {
    got = PickRender(false, &id);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(id, ids[i]);
    if (got) got->Release();
  }
  EXPECT_EQ(PickOrder.press_count, 4);
  EXPECT_EQ(PickOrder.cursor, 0);
  EXPECT_EQ(LogLines().size(), 1u);  // steps log nothing
  // The pick gives back every reference it took.
  for (FakeUnknown* f : fakes_) EXPECT_EQ(f->refs, 2);
}

struct DrawnCase {
  const char* what;
  uint32_t a_since, a_last, b_since, b_last;  // b is registered after a
  RenderId head;
  int drawn;
};

TEST_F(PickOrderTest, DrawnMeansCopiedWithinTheLastOneAndAHalfSeconds) {
  const DrawnCase cases[] = {
      {"1499 ms ago is drawn, 1500 ms is not", 98000, 98501, 98000, 98500, 1, 1},
      {"equal on-screen ticks: newest registered first", 97000, 99000, 97000, 99500, 2, 2},
      {"a later on-screen tick wins over a later copy", 96000, 99900, 97000, 99000, 2, 2},
      {"neither drawn: newest registered first", 90000, 98000, 90000, 98400, 2, 0},
  };
  for (const DrawnCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAll();
    ResetPickOrderForTest();
    ID3D12Resource* a = Fake()->AsResource();
    ID3D12Resource* b = Fake()->AsResource();
    Draw(a, c.a_since, c.a_last);
    Draw(b, c.b_since, c.b_last);
    g_now = 100000;
    RenderId id = 0;
    ID3D12Resource* got = PickRender(true, &id);
    EXPECT_EQ(id, c.head);
    if (got) got->Release();
    EXPECT_NE(PickLine().find(", " + std::to_string(c.drawn) + " drawn in"), std::string::npos) << PickLine();
    log_.reset();
    log_ = std::make_unique<LogCapture>();
  }
}

TEST_F(PickOrderTest, RendersTheGameReleasedAreLeftOutUnlessItStillHoldsThem) {
  // A changed entry holds a reference of its own, which must not count as the game's.
  ID3D12Resource* held = Render();
  ID3D12Resource* changed_held = Render();
  ID3D12Resource* changed_released = Render();
  ID3D12Resource* released = Render();
  ASSERT_TRUE(EnsureCopyChannel());
  ASSERT_TRUE(BackUpRender(changed_held, 2, Layout(changed_held)));
  ASSERT_TRUE(BackUpRender(changed_released, 3, Layout(changed_released)));
  GameReleases(changed_released);
  GameReleases(released);
  EXPECT_EQ(RefCount(changed_held), 3u);  // the game's, the registry's and the entry's

  RenderId id = 0;
  ID3D12Resource* got = PickRender(true, &id);
  EXPECT_EQ(got, changed_held);
  if (got) got->Release();
  ASSERT_EQ(PickOrder.count, 2);
  EXPECT_EQ(PickOrder.order[1], 1u);
  (void)held;
}

// Ages, not ticks, across GetTickCount's wrap; a copy counted after the pick read its clock is
// 0 ms old.
TEST_F(PickOrderTest, TheOrderGoesByAgeAcrossTheTickWrapAndACopyAfterNowIsZeroMsOld) {
  ID3D12Resource* before_wrap = Fake()->AsResource();
  ID3D12Resource* after_wrap = Fake()->AsResource();
  ID3D12Resource* later_than_now = Fake()->AsResource();
  // On screen since 1000 ms before the wrap, and since 100 ms after it.
  const uint64_t handle = 0x80000 + 32 * uint64_t(RenderIdOf(before_wrap));
  TrackView(device_, before_wrap, nullptr, {static_cast<SIZE_T>(handle)});
  for (uint32_t t : {0xFFFFFC18u, 0xFFFFFE0Cu, 0x1u, 0x1F4u, 0x300u}) {
    g_now = t;
    CountViewCopies(handle, 1);
  }
  Draw(after_wrap, 0x00000064u, 0x00000320u);
  // Drawn 5 ms after the clock the pick reads, on screen since 200 ms before it.
  Draw(later_than_now, 0x00000258u, 0x00000325u);
  g_now = 0x00000320u;

  RenderId id = 0;
  ID3D12Resource* got = PickRender(true, &id);
  if (got) got->Release();
  ASSERT_EQ(PickOrder.count, 3);
  EXPECT_EQ(PickOrder.order[0], RenderIdOf(later_than_now));
  EXPECT_EQ(PickOrder.order[1], RenderIdOf(after_wrap));
  EXPECT_EQ(PickOrder.order[2], RenderIdOf(before_wrap));
  const std::string line = PickLine();
  EXPECT_NE(line.find(", 3 drawn in"), std::string::npos) << line;
  EXPECT_NE(line.find(" #3(drawn 0ms ago, on screen for 205ms, "), std::string::npos) << line;
  EXPECT_EQ(line.find("4294967"), std::string::npos) << line;
}

TEST_F(PickOrderTest, AStepToARenderThatLeftTheRegistryServesItsIdAndNothingElse) {
  Fake();
  Fake();
  RenderId id = 0;
  ID3D12Resource* got = PickRender(true, &id);
  ASSERT_NE(got, nullptr);
  got->Release();
  EXPECT_EQ(id, 2u);
  for (int i = 0; i < kMaxRenders - 1; ++i) Fake();  // the 65th render evicts the first
  EXPECT_EQ(fakes_[0]->refs, 1);

  id = 0;
  EXPECT_EQ(PickRender(false, &id), nullptr);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(PickOrder.cursor, 1);
  EXPECT_EQ(PickOrder.press_count, 2);
  EXPECT_EQ(LogLines().back(), "render #1 is gone");
}

TEST_F(PickOrderTest, AStepWithoutAnOrderPicksAfreshAndTheLogListsEightAtMost) {
  for (int i = 0; i < kMaxRenders; ++i) Fake();
  RenderId id = 0;
  ID3D12Resource* got = PickRender(false, &id);
  ASSERT_NE(got, nullptr);
  got->Release();
  EXPECT_EQ(id, 64u);
  EXPECT_EQ(PickOrder.count, 64);
  EXPECT_EQ(PickLine(),
            "pick: 64 render(s) loaded, 0 drawn in the last 1.5s; views tracked=0, view copies seen=0. Order: "
            "#64(never drawn) #63(never drawn) #62(never drawn) #61(never drawn) #60(never drawn) #59(never drawn) "
            "#58(never drawn) #57(never drawn)");
}

TEST_F(PickOrderTest, NothingToPick) {
  PickOrder.count = 1;
  PickOrder.order[0] = 9;
  RenderId id = 77;
  EXPECT_EQ(PickRender(true, &id), nullptr);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(PickOrder.count, 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"no render loaded right now - open a screen with a render first"});

  FakeUnknown* a = Fake();
  --a->refs;  // the game lets it go; the registry keeps it alive
  EXPECT_EQ(PickRender(true, &id), nullptr);
  EXPECT_EQ(PickRender(false, &id), nullptr);  // an empty order picks afresh again
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(PickOrder.count, 0);
  const std::string none =
      "pick: 0 render(s) loaded, 0 drawn in the last 1.5s; views tracked=0, view copies seen=0. Order: (none)";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"no render loaded right now - open a screen with a render first",
                                                  none, "every loaded render was released by the game", none,
                                                  "every loaded render was released by the game"}));
  ++a->refs;
}

}  // namespace
}  // namespace transfer_test

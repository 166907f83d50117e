// The link's put and restore against renders on the real runtime, over a real socket: a put into a
// render the game released writes nothing, and a restore during a GPU stall loses no backup and
// forgets only the keep files of renders it restored.
#include <gtest/gtest.h>

#include <string>

#include "keep/keep_store.h"
#include "tests/link/link_client.h"
#include "tests/link/link_server.h"
#include "tests/transfer/transfer_support.h"

namespace link_write_test {
namespace {

using transfer_test::Bytes;
using transfer_test::CountLines;

class LinkWriteTest : public transfer_test::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ResetKeepStoreForTest();
    const int port = link_test::TestServerPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client_.Upgrade(port));
  }
  void TearDown() override {
    // The server has seen the close before the tables are emptied under it.
    client_.Close();
    for (int i = 0; i < 200 && CountLines(LogLines(), "link: disconnected") == 0; ++i) Sleep(10);
    ResetKeepStoreForTest();
    TransferTest::TearDown();
  }
  std::string Put(RenderId id, int side, bool keep) {
    client_.SendText(R"({"op":"put","id":)" + std::to_string(id) + ",\"w\":" + std::to_string(side) +
                     ",\"h\":" + std::to_string(side) + (keep ? ",\"keep\":1}" : "}"));
    std::string pixels(static_cast<size_t>(side) * side * 4, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7 + id);
    client_.SendFrame(2, pixels);
    return client_.ReadText();
  }
  std::string Ask(const std::string& text) {
    client_.SendText(text);
    return client_.ReadText();
  }

  link_test::LinkClient client_;
};

TEST_F(LinkWriteTest, APutIntoARenderTheGameReleasedWritesNothing) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  const Bytes original = FilledRender(render, 1);
  GameReleases(render);  // the registry's reference keeps it alive
  const std::string reply = Put(id, 8, false);
  const std::string refused = R"({"op":"put","ok":false,"id":)" + std::to_string(id) + ",";
  EXPECT_EQ(reply.substr(0, refused.size()), refused) << reply;
  // The reply words the reason as the log does, for the page to show.
  EXPECT_NE(reply.find(",\"reason\":\"render #" + std::to_string(id) +
                       " was released by the game, not written\",\"released\":true}"),
            std::string::npos)
      << reply;
  EXPECT_EQ(CountLines(LogLines(), "render #" + std::to_string(id) + " was released by the game, not written"), 1);
  EXPECT_EQ(Contents(render), original);
}

TEST_F(LinkWriteTest, ARestoreDuringAStallCountsWhatItRestoredAndKeepsWhatIsLeft) {
  // A keep file of an earlier run, and two renders put with keep.
  CreateDirectoryW(Path(L"Sabletint_keep").c_str(), nullptr);
  FILE* earlier = _wfopen(Path(L"Sabletint_keep\\00000000000000AB.bin").c_str(), L"wb");
  ASSERT_NE(earlier, nullptr);
  fclose(earlier);
  RenderId ids[2];
  ID3D12Resource* renders[2];
  Bytes originals[2];
  for (int i = 0; i < 2; ++i) {
    renders[i] = Render(&ids[i], 1, 1024);
    originals[i] = FilledRender(renders[i], 10 + i);
    ASSERT_NE(Put(ids[i], 16, true).find(R"("ok":true)"), std::string::npos);
  }
  ASSERT_EQ(KeepIndexCount(), 3);

  CopyChannelObjects* channel = CopyChannelForTest();
  transfer_test::SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":0,"forgot":1})");
  EXPECT_EQ(CountLines(LogLines(), "link: restored 0 render(s), forgot 1 kept render(s)"), 1);
  EXPECT_EQ(ChangedCount(), 2);
  EXPECT_EQ(KeepIndexCount(), 2);

  slow.Finish();
  channel->queue = slow.real;
  observe_test::g_now += 100;
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":2,"forgot":2})");
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(KeepIndexCount(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Contents(renders[i]), originals[i]) << i;
}

}  // namespace
}  // namespace link_write_test

// A real run: the page's side of the link against the module inside the stand-in game, on the
// port the module logged (other runs may hold the first ones).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "common/version.h"
#include "tests/support/link_client.h"
#include "tests/support/run_folder.h"

namespace {

using link_test::Frame;
using link_test::LinkClient;

TEST(LinkStandin, TargetPutAndRestoreOnTheShownPortrait) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog("link: waiting for", 60000)) << "the link never listened";
  const int port = folder.WaitForLinkPort();
  ASSERT_GE(port, 47820);

  LinkClient page;
  ASSERT_TRUE(page.Upgrade(port, "http://localhost:8000"));
  page.SendText(R"({"op":"hello"})");
  const std::string hello = page.ReadText();
  EXPECT_EQ(hello.substr(0, hello.find(",\"scene\":")), R"({"op":"hello","plugin":")" SABLETINT_VERSION
                                                        R"(","game":"WWE 2K26","port":)" +
                                                            std::to_string(port) + R"(,"kept":0)");

  ASSERT_EQ(game.Command("show 3"), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  const std::string original = game.Command("digest 3");
  const std::string original_mip4 = game.Command("digest 3 4");
  ASSERT_EQ(original.size(), 3u + 16u) << original;

  page.SendText(R"({"op":"target"})");
  const std::string target = page.ReadText();
  // The portrait shown is drawn every frame, and the reply says so.
  const std::regex reply(
      R"(\{"op":"target","id":(\d+),"w":1536,"h":1536,"mips":11,"changed":false,"drawnMsAgo":\d+,"onScreen":true\})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(target, match, reply)) << target;
  const std::string id = match[1];
  size_t head_size = 0;
  Frame dds = page.ReadFrame(&head_size);
  EXPECT_EQ(dds.opcode, 2);
  EXPECT_EQ(head_size, 10u);
  ASSERT_EQ(dds.payload.size(), 2359444u);
  EXPECT_EQ(dds.payload.substr(0, 4), "DDS ");
  EXPECT_EQ(dds.payload.substr(84, 4), "DX10");
  // Portraits have transparent corners: the top mip is not a block of zeros.
  EXPECT_NE(dds.payload.find_first_not_of('\0', 148), std::string::npos);

  const int side = 96;
  std::string picture(static_cast<size_t>(side) * side * 4, '\0');
  for (size_t i = 0; i < picture.size(); i += 4) {
    picture[i] = static_cast<char>(i / 4 % side * 2);
    picture[i + 1] = static_cast<char>(200);
    picture[i + 3] = static_cast<char>(255);
  }
  page.SendText(R"({"op":"put","id":)" + id + R"(,"w":96,"h":96})");
  page.SendFrame(2, picture);
  const std::string put = page.ReadText();
  EXPECT_TRUE(std::regex_match(
      put, std::regex(R"(\{"op":"put","ok":true,"id":)" + id + R"(,"ms":\d+,"kept":false,"keptTotal":0\})")))
      << put;
  EXPECT_NE(game.Command("digest 3"), original);
  EXPECT_NE(game.Command("digest 3 4"), original_mip4);
  EXPECT_TRUE(folder.WaitForLog("link: put 96x96 into render #" + id + ": ok ("));

  page.SendText(R"({"op":"restore"})");
  EXPECT_EQ(page.ReadText(), R"({"op":"restore","count":1,"forgot":0})");
  EXPECT_EQ(game.Command("digest 3"), original);
  EXPECT_EQ(game.Command("digest 3 4"), original_mip4);
  page.Close();
  EXPECT_TRUE(folder.WaitForLog("link: disconnected"));
  EXPECT_EQ(game.Quit(), 0);
}

// A page that sends a 64 MiB frame in two parts with a pause between them, then floods pings of
// 100 bytes and never reads a pong: the pongs fill the socket, the reply deadline ends the
// connection, and the game goes on and serves the next page.
TEST(LinkStandin, AFloodOfUnreadPongsAfterAPausedLargeFrameLeavesTheGameServing) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  const int port = folder.WaitForLinkPort();
  ASSERT_GE(port, 47820);
  LinkClient flood;
  ASSERT_TRUE(flood.Upgrade(port));
  const size_t kFrameBytes = size_t{64} << 20;
  const std::string frame = LinkClient::FrameBytes(2, std::string(kFrameBytes, 'p'));
  // Enough time for everything the server reads before its reply deadline ends the connection.
  flood.SetTimeout(60000);
  ASSERT_TRUE(flood.SendRaw(frame.substr(0, 1 << 20)));
  ASSERT_EQ(game.Command("wait 1000"), "ok");
  ASSERT_TRUE(flood.SendRaw(frame.substr(1 << 20)));
  const int kPings = 200000;
  std::string pings;
  pings.reserve(static_cast<size_t>(kPings) * 106);
  for (int i = 0; i < kPings; ++i) pings += LinkClient::FrameBytes(9, std::string(100, static_cast<char>(i)));
  flood.SendRaw(pings);  // fails once the server has ended the connection
  EXPECT_TRUE(folder.WaitForLog("link: a reply could not be sent", 60000));
  EXPECT_TRUE(game.Running());

  LinkClient next;
  ASSERT_TRUE(next.Upgrade(port));
  next.SendText(R"({"op":"hello"})");
  EXPECT_EQ(next.ReadText().substr(0, 14), R"({"op":"hello",)");
  next.Close();
  flood.Close();
  EXPECT_EQ(game.Command("show 3"), "ok");
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace

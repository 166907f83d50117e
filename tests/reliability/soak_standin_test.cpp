// A long run of the module inside the stand-in game: up to a thousand rounds of what the web tool
// does (target, put, next, restore), over one connection and over a new connection each round.
// The process must not grow: its private bytes and handle count at the end are those after the
// first hundred rounds, within 5 %. Every request is answered and the log reports no failure.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "tests/reliability/reliability_support.h"

namespace {

using namespace reliability;

constexpr int kWarmUpCycles = 100;
// Each block of rounds runs its first half on one connection and opens a new one for every round
// of its second half, so the figures after the warm-up already include both.
constexpr int kBlock = 100;
// Rounds by the machine (ScaledRunCount), in whole blocks: each processor carries 250, and 2
// processors the fewest, 500. After the warm-up those are 400 rounds, 200 of them on a connection
// of their own: with the stand-in's some 90 MiB and 70 handles under Wine 8, the 5 % bound then
// shows a leak of about 12 KB a round (a third of one put's pixels; one of 16 KB a round failed
// it) or of one handle in every 100 rounds. From 4 processors, 1000 (a leak of 5 KB a round, a
// handle in every 200).
// SABLETINT_SOAK_ROUNDS sets the count.
const char kRoundsVariable[] = "SABLETINT_SOAK_ROUNDS";
constexpr int kRoundsPerProcessor = 250, kFewestRounds = 500, kMostRounds = 1000;
constexpr int kKeepEvery = 10;
constexpr double kMostGrowth = 0.05;
constexpr int kPictureSide = 96;
// Two portraits loaded, the second shown: "target" picks the shown one, "next" the other.
constexpr int kOther = 3, kShown = 4;
constexpr size_t kTopMipImageBytes = 148 + 384 * 6144;

std::string Figures(const ProcessFigures& f) {
  char text[96];
  snprintf(text, sizeof text, "private %.1f MiB, %u handles", f.private_bytes / 1048576.0, f.handles);
  return text;
}

double Change(double now, double before) { return before ? (now - before) / before : 0; }

TEST(Soak, RoundsOfTargetPutNextAndRestoreLeaveTheProcessAsItWas) {
  const RunCount rounds = ScaledRunCount(kRoundsVariable, kRoundsPerProcessor, kFewestRounds, kMostRounds, kBlock);
  ASSERT_GT(rounds.count, kWarmUpCycles) << kRoundsVariable << " leaves no rounds after the warm-up";
  printf("[ soak ] %d rounds (%s; %s=%d repeats them)\n", rounds.count, rounds.Origin().c_str(), kRoundsVariable,
         rounds.count);
  GameFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  const int port = folder.WaitForLinkPort();
  ASSERT_GE(port, 47820) << "the link never listened";
  const DWORD process_id = StandinChildId();
  ASSERT_NE(process_id, 0u) << "the stand-in's process was not found among this program's children";
  ASSERT_EQ(game.Command("show " + std::to_string(kOther)), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  ASSERT_EQ(game.Command("show " + std::to_string(kShown)), "ok");
  ASSERT_EQ(game.Command("wait 300"), "ok");
  const std::string original = game.Command("digest " + std::to_string(kShown));
  ASSERT_EQ(original.size(), 3u + 16u) << original;

  const std::regex target_reply(
      R"(\{"op":"target","id":(\d+),"w":1536,"h":1536,"mips":11,"changed":false,"drawnMsAgo":(?:\d+|null),"onScreen":(?:true|false)\})");
  std::vector<double> target_ms, put_ms, module_put_ms, next_ms, restore_ms, open_ms;
  ProcessFigures warm, last;
  std::string shown_id, other_id;
  Page page;
  bool open = false;
  int answered = 0, connections = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point after_warm_up, block_start = start;
  for (int cycle = 1; cycle <= rounds.count; ++cycle) {
    const bool reconnect = (cycle - 1) % kBlock >= kBlock / 2;
    if (!open || reconnect) {
      page.Close();
      const Clock::time_point t = Clock::now();
      ASSERT_TRUE(page.Open(port)) << "round " << cycle << ": the handshake was not answered";
      open_ms.push_back(MillisecondsSince(t));
      open = true;
      ++connections;
    }

    Clock::time_point t = Clock::now();
    const std::string target = page.Ask(R"({"op":"target"})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(target, match, target_reply)) << "round " << cycle << ": target got " << target;
    ASSERT_EQ(page.ReadImage().size(), kTopMipImageBytes) << "round " << cycle << ": the target's image";
    target_ms.push_back(MillisecondsSince(t));
    if (shown_id.empty()) shown_id = match[1];
    ASSERT_EQ(match[1], shown_id) << "round " << cycle << ": target picked another render";

    const bool keep = cycle % kKeepEvery == 0;
    t = Clock::now();
    const std::string put =
        page.Put(R"({"op":"put","id":)" + shown_id + R"(,"w":96,"h":96)" + (keep ? R"(,"keep":1})" : "}"),
                 Picture(kPictureSide, static_cast<uint32_t>(cycle)));
    put_ms.push_back(MillisecondsSince(t));
    ASSERT_TRUE(std::regex_match(put, match,
                                 std::regex(R"(\{"op":"put","ok":true,"id":)" + shown_id + R"(,"ms":(\d+),"kept":)" +
                                            (keep ? "true,\"keptTotal\":1" : "false,\"keptTotal\":0") + R"(\})")))
        << "round " << cycle << ": put got " << put;
    module_put_ms.push_back(std::stod(match[1]));

    t = Clock::now();
    const std::string next = page.Ask(R"({"op":"next"})");
    ASSERT_TRUE(std::regex_match(
        next, match,
        std::regex(
            R"(\{"op":"target","id":(\d+),"w":1536,"h":1536,"mips":11,"changed":false,"drawnMsAgo":(?:\d+|null),"onScreen":(?:true|false)\})")))
        << "round " << cycle << ": next got " << next;
    ASSERT_EQ(page.ReadImage().size(), kTopMipImageBytes) << "round " << cycle << ": the image after next";
    next_ms.push_back(MillisecondsSince(t));
    if (other_id.empty()) other_id = match[1];
    ASSERT_EQ(match[1], other_id) << "round " << cycle << ": next served another render";
    ASSERT_NE(other_id, shown_id);

    t = Clock::now();
    ASSERT_EQ(page.Ask(R"({"op":"restore"})"),
              std::string(R"({"op":"restore","count":1,"forgot":)") + (keep ? "1}" : "0}"))
        << "round " << cycle;
    restore_ms.push_back(MillisecondsSince(t));
    ++answered;

    // The first change of a render writes a dump of its backup, so every round leaves one; they
    // are the player's files, not the module's memory, and would fill the disk.
    for (const std::wstring& dump : folder.List(L"Sabletint_dump_*.dds")) DeleteFileW(folder.Path(dump).c_str());

    if (cycle % 100 == 0) {
      ASSERT_TRUE(MeasureProcess(process_id, &last)) << "the stand-in's figures could not be read";
      printf("[ soak ] round %4d: %s, %.1f rounds/s over the last 100\n", cycle, Figures(last).c_str(),
             100 / (MillisecondsSince(block_start) / 1000));
      block_start = Clock::now();
      if (cycle == kWarmUpCycles) {
        warm = last;
        after_warm_up = Clock::now();
      }
    }
  }
  page.Close();
  const double seconds = MillisecondsSince(start) / 1000;
  EXPECT_EQ(game.Command("digest " + std::to_string(kShown)), original) << "the last restore left the portrait changed";

  const double memory_change = Change(double(last.private_bytes), double(warm.private_bytes));
  const double handle_change = Change(double(last.handles), double(warm.handles));
  printf("[ soak ] %d rounds over %d connections in %.1f s: %.1f rounds/s (%.1f after the warm-up)\n", answered,
         connections, seconds, answered / seconds,
         (rounds.count - kWarmUpCycles) / (MillisecondsSince(after_warm_up) / 1000));
  printf("[ soak ] after %d rounds: %s; at the end: %s; change %+.2f %% and %+.2f %%\n", kWarmUpCycles,
         Figures(warm).c_str(), Figures(last).c_str(), 100 * memory_change, 100 * handle_change);
  printf(
      "[ soak ] medians: target %.1f ms, put %.1f ms (%.0f ms of it in the module, its \"ms\"), next %.1f ms,"
      " restore %.1f ms, handshake %.1f ms\n",
      Median(target_ms), Median(put_ms), Median(module_put_ms), Median(next_ms), Median(restore_ms), Median(open_ms));
  EXPECT_LT(std::fabs(memory_change), kMostGrowth) << "private bytes: " << Figures(warm) << " then " << Figures(last);
  EXPECT_LT(std::fabs(handle_change), kMostGrowth) << "handles: " << Figures(warm) << " then " << Figures(last);

  int puts = 0;
  for (const std::string& line : folder.LogLines()) {
    EXPECT_FALSE(IsFailureLine(line)) << "the log reports a failure: " << line;
    puts += line.find("link: put 96x96 into render #" + shown_id + ": ok (") != std::string::npos;
  }
  EXPECT_EQ(puts, rounds.count) << "the log's put lines";
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace

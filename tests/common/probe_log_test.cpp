/*
 * Writes lines through the probe log and reads them back with a LogCapture, checking prefix, line
 * ends, closing and concurrent writers. Only the prefix test sets the clock, through the tick seam
 * and LoadTick.
 */
#include <gtest/gtest.h>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "common/seams.h"
#include "tests/support/log_capture.h"

namespace {

DWORD g_now;
DWORD WINAPI FakeTick() { return g_now; }

struct PrefixCase {
  uint32_t load_tick;
  uint32_t now;
  const char* prefix;
};

TEST(ProbeLog, PrefixIsSecondsSinceLoadInNineColumns) {
  // The elapsed time wraps in 32 bits: 0x100 - 0xFFFFFF00 is 0x200, so the last row reads 512 ms.
  const PrefixCase cases[] = {
      {1000, 1000, "[    0.000] "},
      {1000, 1000 + 12345, "[   12.345] "},
      {0, 1234567, "[ 1234.567] "},
      {0, 100000000u, "[100000.000] "},            // wider than nine columns: grows, never cut
      {0xFFFFFF00u, 0x00000100u, "[    0.512] "},  // the tick counter wrapped
  };
  PlatformSeams saved = Seams;
  Seams.tick_count = &FakeTick;
  for (const PrefixCase& c : cases) {
    LogCapture log;
    LoadTick = c.load_tick;
    g_now = c.now;
    ProbeLog("line %d", 7);
    EXPECT_EQ(log.Raw(), std::string(c.prefix) + "line 7\r\n") << c.now;
  }
  // A failed EXPECT does not leave the test, so the saved clock comes back even after a mismatch.
  Seams = saved;
}

TEST(ProbeLog, EmbeddedLineEndGivesSecondLineWithoutPrefix) {
  LogCapture log;
  ProbeLog("one\ntwo");
  auto lines = log.Lines(false);
  ASSERT_EQ(lines.size(), 2u);
  // Skips the prefix: bracket, nine columns, bracket and space make 12 characters.
  EXPECT_EQ(lines[0].substr(12), "one");
  EXPECT_EQ(lines[1], "two");
}

TEST(ProbeLog, ClosedLogDropsLines) {
  std::string before;
  {
    LogCapture log;
    ProbeLog("kept");
    CloseProbeLog();
    ProbeLog("dropped");
    before = log.Raw();
  }
  EXPECT_EQ(before.find("dropped"), std::string::npos);
  // Without this, an empty log would pass too.
  EXPECT_NE(before.find("kept"), std::string::npos);
}

TEST(ProbeLog, LinesFromManyThreadsStayWhole) {
  LogCapture log;
  auto writer = [](void*) -> DWORD {
    for (int i = 0; i < 200; ++i) ProbeLog("thread line %d with some length to interleave %s", i, "xxxxxxxxxxxxxxxx");
    return 0;
  };
  HANDLE threads[4];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, writer, nullptr, 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  auto lines = log.Lines();
  // Four threads times 200 lines; a lost or split line changes the count.
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("thread line ", 0), 0u) << line;
}

}  // namespace

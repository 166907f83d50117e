// The module inside a real D3D12 process: the stand-in game loads it as the game would.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/run_folder.h"
#include "tests/support/runtime_facts.h"

namespace {

const char kReady[] = "ready. F9 = mark, F10 = summary, F8 = swap test, F7 = restore. Logging 2D textures >= 256x256.";

std::string Body(const std::string& line) { return line.size() > 12 ? line.substr(12) : ""; }

// The version text as a regular expression.
std::string EscapedVersion() {
  std::string escaped;
  for (char c : std::string(SABLETINT_VERSION)) {
    if (c == '.') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

TEST(StartupRun, LogsStartupHooksAndServesExports) {
  RunFolder folder;
  // A log of an earlier run is replaced, not appended to.
  folder.Write(L"Sabletint_probe.log", "an earlier run\r\n");
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  // Posted long before the loop runs: served in its first turn.
  EXPECT_EQ(game.Command("export mark"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("==================== MARK 1 ===================="));

  std::vector<std::string> lines = folder.LogLines();
  // The link thread starts after the hooks and writes its waiting line at its own pace.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return Body(line).rfind("link: ", 0) == 0; }),
              lines.end());
  const RuntimeFacts runtime = AskRuntime();
  // The stand-in loads the module before it makes its device, so the module hooks that device;
  // the hooked lines run from the fourth line to the device's summary.
  constexpr size_t kFirstHook = 3;
  size_t hooks = 0;
  while (kFirstHook + hooks < lines.size() && Body(lines[kFirstHook + hooks]).rfind("hooked ", 0) == 0) ++hooks;
  ASSERT_GE(hooks, 6u);
  ASSERT_GE(lines.size(), kFirstHook + hooks + 3);
  const std::regex prefix(R"(\[ *\d+\.\d{3}\] .*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, prefix)) << line;
  EXPECT_TRUE(std::regex_match(
      Body(lines[0]),
      std::regex(
          "Sabletint probe " + EscapedVersion() +
          R"( loaded \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(logs textures, writes renders on request, puts kept pictures back\))")))
      << lines[0];
  EXPECT_EQ(Body(lines[1]), "game window found, waiting 3s before hooking");
  EXPECT_EQ(Body(lines[2]), "hooking the game's own device");
  // The base device's six hooks, then those of each newer interface this runtime offers.
  std::vector<std::string> hooked;
  for (size_t i = 0; i < hooks; ++i) hooked.push_back(Body(lines[kFirstHook + i]));
  ExpectHookedLines(hooked, runtime);
  EXPECT_TRUE(std::regex_match(Body(lines[kFirstHook + hooks]),
                               std::regex("device [0-9A-F]{16} supports up to ID3D12Device" +
                                          std::to_string(runtime.device_level) + "; " +
                                          std::to_string(runtime.vtables) + " vtable\\(s\\) patched")))
      << lines[kFirstHook + hooks];
  EXPECT_EQ(Body(lines[kFirstHook + 1 + hooks]), kReady);
  EXPECT_EQ(Body(lines[kFirstHook + 2 + hooks]), "==================== MARK 1 ====================");

  // Each "ok 0" posted a request, each "ok 1" joined a pending one: one mark per request.
  int requests = 0;
  for (int i = 0; i < 3; ++i) requests += game.Command("export mark") == "ok 0";
  EXPECT_GE(requests, 1);
  ASSERT_TRUE(folder.WaitForLog("MARK " + std::to_string(1 + requests) + " "));
  EXPECT_EQ(game.Command("wait 300"), "ok");
  int marks = 0;
  for (const std::string& line : folder.LogLines()) marks += line.find("==== MARK ") != std::string::npos;
  EXPECT_EQ(marks, 1 + requests);
  EXPECT_EQ(game.Quit(), 0);
}

TEST(StartupRun, GameCallsThroughTheHooksWithUnchangedResults) {
  std::string plain;
  {
    RunFolder folder;
    StandinProcess game;
    ASSERT_TRUE(game.Start(folder.Standin(), L"--no-module"));
    plain = game.Command("selftest");
    game.Quit();
  }
  ASSERT_EQ(plain.rfind("ok", 0), 0u) << plain;
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog(kReady));
  EXPECT_EQ(game.Command("selftest"), plain);
  EXPECT_EQ(game.Quit(), 0);
}

TEST(StartupRun, SwitchOffFileOrFolderKeepsTheModulePassive) {
  struct Case {
    bool as_folder;
    const char* earlier_log;  // null: no log beside the module before the start
  };
  for (const Case& c : {Case{false, "an earlier run\r\n"}, Case{true, "an earlier run\r\n"}, Case{false, nullptr}}) {
    bool as_folder = c.as_folder;
    RunFolder folder;
    if (as_folder)
      CreateDirectoryW(folder.Path(L"Sabletint_probe.off").c_str(), nullptr);
    else
      folder.Write(L"Sabletint_probe.off", "");
    if (c.earlier_log) folder.Write(L"Sabletint_probe.log", c.earlier_log);
    StandinProcess game;
    ASSERT_TRUE(game.Start(folder.Standin()));
    EXPECT_EQ(game.Command("export mark"), "ok 0");
    EXPECT_EQ(game.Command("wait 1500"), "ok");
    // Nothing takes the flag: the request stays pending.
    EXPECT_EQ(game.Command("export mark"), "ok 1");
    EXPECT_EQ(game.Quit(), 0);
    if (c.earlier_log)
      EXPECT_EQ(folder.Read(L"Sabletint_probe.log"), c.earlier_log) << (as_folder ? "folder" : "file");
    else
      EXPECT_EQ(GetFileAttributesW(folder.Path(L"Sabletint_probe.log").c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace

// The observation on a real run: the stand-in game loads the module from a folder of its own,
// and the module's log shows the textures it created, their shapes and the marks.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_folder.h"

namespace {

std::string WithoutStamp(const std::string& line) {
  size_t end = line.find("] ");
  return line.size() > 1 && line[0] == '[' && end != std::string::npos ? line.substr(end + 2) : line;
}

// The summary's shape lines after the header at index `header`, up to the next stamped line.
std::vector<std::string> ShapesAfter(const std::vector<std::string>& lines, int header) {
  std::vector<std::string> shapes;
  // Shape lines carry no stamp, so the first line opening with '[' ends the list. The test for an
  // empty line has to come before the look at its first character.
  for (size_t i = header + 1; i < lines.size() && !lines[i].empty() && lines[i][0] != '['; ++i)
    shapes.push_back(lines[i]);
  return shapes;
}

struct Expected {
  const char* head;  // the line without its stamp, up to "res="
  // Expected at the very end of the line, leading blanks included.
  const char* note;
};

TEST(ObserveStandin, LogsTexturesWithCallerAndSummarisesShapesUntilAMark) {
  // Declared before the process, so it is destroyed after it.
  RunFolder folder;
  StandinProcess game;
  // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(StartWithHooks(folder, game));

  EXPECT_EQ(game.Command("show 1"), "ok");
  std::string decoys = game.Command("decoys");
  EXPECT_EQ(decoys.substr(0, 3), "ok ") << decoys;
  EXPECT_EQ(game.Command("wait 200"), "ok");
  EXPECT_EQ(game.Command("export summary"), "ok 0");
  int header = folder.WaitForLine("---- SUMMARY since last mark: ");
  ASSERT_GE(header, 0);
  Sleep(300);  // the shape lines follow the header and are flushed together
  std::vector<std::string> lines = folder.LogLines();

  // Every line of the texture log keeps its columns; the creations of the game name its exe.
  const std::regex layout(
      R"(^\[ *\d+\.\d{3}\] TEX (CommittedResource|PlacedResource|ReservedResource|CommittedResource[123]|PlacedResource[12]) +)"
      R"( {0,4}\d+x\d+ +(\S+) +mips=\d+ +arr=\d+ +flags=0x[0-9A-F]{2,} heap=-?\d+ +res=[0-9A-F]{16} from (\S+))"
      R"((  FAILED|  <-- render-sized)?$)");
  // The layout takes any unbroken text as format and caller, its groups 2 and 3. These two
  // patterns then narrow them down, to BC3_UNORM or fmt34 for the format and standin.exe+0x1A2B
  // for the caller.
  const std::regex caller(R"(standin\.exe\+0x[0-9A-F]+)");
  const std::regex format_column(R"([A-Z0-9_]+\??|fmt\d+)");
  std::vector<std::string> tex;
  for (int i = 0; i < header; ++i) {
    if (lines[i].find(" TEX ") == std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, layout)) << lines[i];
    EXPECT_TRUE(std::regex_match(m[2].str(), format_column)) << lines[i];
    EXPECT_TRUE(std::regex_match(m[3].str(), caller)) << lines[i];
    tex.push_back(WithoutStamp(lines[i]));
  }

  const Expected expected[] = {
      {"TEX CommittedResource   1536x1536  BC3_UNORM      mips=11 arr=1   flags=0x00 heap=1  ", "  <-- render-sized"},
      {"TEX CommittedResource   1920x1080  RGBA8_UNORM    mips=1  arr=1   flags=0x01 heap=1  ", ""},
      {"TEX CommittedResource   2048x2048  BC7_UNORM      mips=1  arr=1   flags=0x00 heap=1  ", "  <-- render-sized"},
      {"TEX PlacedResource      2048x1024  BC3_UNORM      mips=1  arr=1   flags=0x00 heap=-1 ", ""},
      {"TEX ReservedResource    1024x1024  BC3_UNORM      mips=11 arr=1   flags=0x00 heap=-1 ", "  <-- render-sized"},
      {"TEX CommittedResource    512x512   BC3_UNORM      mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {"TEX CommittedResource    512x512   fmt34          mips=1  arr=1   flags=0x00 heap=1  ", ""},
      {"TEX CommittedResource    512x512   RGBA8_UNORM    mips=1  arr=1   flags=0x00 heap=2  ", "  FAILED"},
  };
  size_t at = 0;
  // Each search starts just past the previous match, so the lines must come in this order, though
  // others may stand between them.
  for (const Expected& e : expected) {
    auto found =
        std::find_if(tex.begin() + at, tex.end(), [&](const std::string& t) { return t.rfind(e.head, 0) == 0; });
    ASSERT_NE(found, tex.end()) << "no line, in order, starting " << e.head;
    const std::string& t = *found;
    std::string note = e.note;
    EXPECT_EQ(t.substr(t.size() - note.size()), note) << t;
    if (!note.empty()) {
      // The note brings its own two blanks; two more in front of it would mean the caller column
      // had been padded.
      EXPECT_NE(t.substr(t.size() - note.size() - 2, 2), "  ") << t;
    }
    bool failed = note == "  FAILED";
    // A failed creation has no resource, so sixteen zeros must appear on the failed line and on no
    // other expected one.
    EXPECT_EQ(t.find("res=0000000000000000 ") != std::string::npos, failed) << t;
    at = found - tex.begin() + 1;
  }

  EXPECT_EQ(WithoutStamp(lines[header]), "---- SUMMARY since last mark: 7 distinct texture shapes ----");
  // Eight creations were expected above but only seven shapes here: the failed 512x512 RGBA8_UNORM
  // one is not counted.
  const std::vector<std::string> shapes = {
      "             1536x1536  BC3_UNORM      mips=11  x1  <-- render-sized",
      "             1920x1080  RGBA8_UNORM    mips=1   x1",
      "             2048x2048  BC7_UNORM      mips=1   x1  <-- render-sized",
      "             2048x1024  BC3_UNORM      mips=1   x1",
      "             1024x1024  BC3_UNORM      mips=11  x1  <-- render-sized",
      "              512x512   BC3_UNORM      mips=1   x1",
      "              512x512   fmt34          mips=1   x1",
  };
  EXPECT_EQ(ShapesAfter(lines, header), shapes);

  // A mark empties the summary; what comes after it is counted afresh.
  EXPECT_EQ(game.Command("export mark"), "ok 0");
  // Searching from the line after the last one found keeps an older line from matching; the next
  // summary header, for one, begins with the same text as the first.
  int mark = folder.WaitForLine("==================== MARK 1 ====================", header + 1);
  ASSERT_GT(mark, header);
  EXPECT_EQ(game.Command("export summary"), "ok 0");
  int empty = folder.WaitForLine("---- SUMMARY since last mark: ", mark + 1);
  ASSERT_GT(empty, mark);
  EXPECT_EQ(WithoutStamp(folder.LogLines()[empty]), "---- SUMMARY since last mark: 0 distinct texture shapes ----");
  EXPECT_EQ(game.Command("show 2"), "ok");
  EXPECT_EQ(game.Command("export summary"), "ok 0");
  int after = folder.WaitForLine("---- SUMMARY since last mark: ", empty + 1);
  ASSERT_GT(after, empty);
  Sleep(300);
  // The earlier copy of the log was taken before this summary was written, so the new index needs
  // a fresh one.
  lines = folder.LogLines();
  EXPECT_EQ(WithoutStamp(lines[after]), "---- SUMMARY since last mark: 1 distinct texture shapes ----");
  // This shape was already in the first summary; x1 and not x2 shows that the mark dropped the old
  // count.
  EXPECT_EQ(ShapesAfter(lines, after),
            std::vector<std::string>{"             1536x1536  BC3_UNORM      mips=11  x1  <-- render-sized"});

  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace

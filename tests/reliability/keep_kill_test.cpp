// Kills of the game while it saves kept pictures: puts that ask for a keep file run back to back
// into one portrait, and at a random moment the stand-in's Linux process gets SIGKILL, so no code
// of the process runs on the way out. Afterwards the keep file is whole (its header and size
// right, its contents one of the pictures put, and none older than the last one answered), and
// the next run of the game puts that picture back into the portrait.
#include <winsock2.h>  // before any windows.h, as WinSock asks

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "keep/fingerprint.h"
#include "keep/keep_file.h"
#include "standin/roster.h"
#include "tests/reliability/reliability_support.h"

namespace {

using namespace reliability;

constexpr int kKills = 50;
constexpr int kWrestler = 3;  // 1536 x 1536 BC3 with 11 levels
constexpr int kPictureSide = 64;
// Pictures cycle through this many, so that consecutive puts always differ.
constexpr uint32_t kPictures = 12;
// The kill comes this long after the first put was sent, at most: several puts.
constexpr int kLongestDelayMs = 1500;

// Sends SIGKILL to the Linux process of the stand-in whose command line names the folder token,
// after a delay, and writes the killed process ids into a file. Run by the system's shell, which
// Wine starts for a Linux program; the token comes as an argument so that the shell's own
// command line (holding the token but not "\standin.exe") never matches.
const char kKillScript[] =
    "sleep \"$2\"\n"
    "for p in /proc/[0-9]*; do\n"
    "  [ \"$(cat \"$p/comm\" 2>/dev/null)\" = standin.exe ] || continue\n"
    "  case \"$(tr '\\0' ' ' < \"$p/cmdline\" 2>/dev/null)\" in\n"
    "    *\"$1\\\\standin.exe\"*) kill -9 \"${p#/proc/}\" && echo \"${p#/proc/}\" >> \"$3\" ;;\n"
    "  esac\n"
    "done\n"
    "echo done >> \"$3\"\n";

// The Linux path of a Windows one; empty when this is not Wine.
std::string UnixPath(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!to_unix) return "";
  char* unix_path = to_unix(path.c_str());
  if (!unix_path) return "";
  std::string result = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

// Starts the kill script through Wine's start of Linux programs (it gives no process handle).
bool ScheduleKill(const GameFolder& folder, int delay_ms) {
  const std::string script = UnixPath(folder.Path(L"kill.sh")), result = UnixPath(folder.Path(L"killed.txt"));
  char delay[16];
  snprintf(delay, sizeof delay, "%d.%03d", delay_ms / 1000, delay_ms % 1000);
  std::string line = "/bin/sh " + script + " " + folder.Token() + " " + delay + " " + result;
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(L"Z:\\bin\\sh", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  if (info.hThread) CloseHandle(info.hThread);
  if (info.hProcess) CloseHandle(info.hProcess);
  return true;
}

// The portrait as the game uploads it, in the placed-footprint form of its layout.
std::vector<uint8_t> PortraitContents(const TextureLayout& layout) {
  const std::vector<PackedMip> mips = DrawPortrait(*FindWrestler(kWrestler));
  std::vector<uint8_t> contents(layout.total_size, 0);
  for (uint32_t i = 0; i < layout.subresource_count; ++i)
    for (uint32_t r = 0; r < mips[i].rows; ++r)
      std::copy_n(mips[i].bytes.data() + uint64_t(r) * mips[i].row_bytes, mips[i].row_bytes,
                  contents.data() + layout.footprints[i].offset + uint64_t(r) * layout.footprints[i].row_pitch);
  return contents;
}

// The stand-in's digest reply for the top level of these contents: FNV-1a over its packed rows.
std::string DigestReply(const std::string& contents, const TextureLayout& layout) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint32_t r = 0; r < layout.row_counts[0]; ++r) {
    const size_t at = layout.footprints[0].offset + uint64_t(r) * layout.footprints[0].row_pitch;
    for (size_t i = 0; i < layout.row_sizes[0]; ++i)
      hash = (hash ^ static_cast<uint8_t>(contents[at + i])) * 0x100000001B3ull;
  }
  char text[32];
  snprintf(text, sizeof text, "ok %016llx", static_cast<unsigned long long>(hash));
  return text;
}

struct Pictures {
  std::vector<std::string> pixels;    // as put
  std::vector<std::string> contents;  // as the module encodes them for the portrait
};

// What a keep file holds: the index of the picture, -1 when it is not whole or no picture put.
int KeptPicture(const std::string& file, const std::string& header, const Pictures& pictures) {
  if (file.size() != header.size() + pictures.contents[0].size() || file.compare(0, header.size(), header) != 0)
    return -1;
  for (size_t k = 0; k < pictures.contents.size(); ++k)
    if (file.compare(header.size(), std::string::npos, pictures.contents[k]) == 0) return static_cast<int>(k);
  return -1;
}

class KeepKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UnixPath(L"C:\\").empty()) GTEST_SKIP() << "kills a Linux process: runs under Wine only";
    ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout_));
    const std::vector<uint8_t> game = PortraitContents(layout_);
    const Fingerprint fingerprint = ComputeFingerprint(game.data(), layout_);
    ASSERT_NE(fingerprint, 0u);
    char name[32];
    snprintf(name, sizeof name, "%016llX.bin", static_cast<unsigned long long>(fingerprint));
    keep_file_ = L"Sabletint_keep\\" + std::wstring(name, name + strlen(name));
    uint8_t header[kKeepHeaderBytes];
    EncodeKeepHeader(layout_, header);
    header_.assign(reinterpret_cast<char*>(header), sizeof header);
    for (uint32_t k = 0; k < kPictures; ++k) {
      pictures_.pixels.push_back(Picture(kPictureSide, k + 1));
      uint8_t* contents = EncodeMipChain(reinterpret_cast<const uint8_t*>(pictures_.pixels.back().data()),
                                         kPictureSide, kPictureSide, layout_);
      ASSERT_NE(contents, nullptr);
      pictures_.contents.emplace_back(reinterpret_cast<char*>(contents), layout_.total_size);
      free(contents);
    }
    std::ofstream(folder_.Path(L"kill.sh").c_str(), std::ios::binary) << kKillScript;
  }

  // Starts the game with a fresh log and shows the portrait; with a kept picture, waits until the
  // module has put it back and checks the portrait holds it. Returns the link's port, 0 on failure.
  int StartAndShow(StandinProcess& game, int kept) {
    for (int i = 0; i < 50 && !DeleteFileW(folder_.Path(L"Sabletint_probe.log").c_str()) &&
                    GetLastError() != ERROR_FILE_NOT_FOUND;
         ++i)
      Sleep(100);
    if (!game.Start(folder_.Standin())) return 0;
    const int port = folder_.WaitForLinkPort();
    if (!port) return 0;
    if (game.Command("show " + std::to_string(kWrestler)) != "ok") return 0;
    if (kept >= 0) {
      if (!folder_.WaitForLog("keep: put your saved render back on render #")) {
        ADD_FAILURE() << "the kept picture " << kept << " was not put back";
        return 0;
      }
      EXPECT_EQ(game.Command("digest " + std::to_string(kWrestler)), DigestReply(pictures_.contents[kept], layout_))
          << "the portrait does not hold the kept picture " << kept;
    }
    return port;
  }

  void CollectFailures() {
    for (const std::string& line : folder_.LogLines())
      if (IsFailureLine(line)) failures_.push_back(line);
  }

  GameFolder folder_;
  TextureLayout layout_;
  std::wstring keep_file_;
  std::string header_;
  Pictures pictures_;
  std::vector<std::string> failures_;
};

TEST_F(KeepKill, AKillDuringKeepSavesLeavesAWholeFileOfARecentPictureThatTheNextRunPutsBack) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, kLongestDelayMs);
  int kept = -1;  // the picture in the keep file, -1 before any
  // The pictures the keep file may hold: the last one answered as kept and all sent after it.
  std::set<int> allowed;
  uint32_t sent = 0;
  int puts_answered = 0, leftovers = 0, torn = 0, files_checked = 0;
  std::map<int, int> seen;
  FILETIME last_leftover = {};
  const Clock::time_point start = Clock::now();
  for (int kill = 1; kill <= kKills; ++kill) {
    StandinProcess game;
    const int port = StartAndShow(game, kept);
    ASSERT_NE(port, 0) << "kill " << kill << ": the game did not come up";
    Page page;
    ASSERT_TRUE(page.Open(port)) << "kill " << kill;
    const std::string target = page.Ask(R"({"op":"target"})");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(target, match, std::regex(R"("id":(\d+))"))) << target;
    const std::string id = match[1];
    ASSERT_FALSE(page.ReadImage().empty());

    DeleteFileW(folder_.Path(L"killed.txt").c_str());
    ASSERT_TRUE(ScheduleKill(folder_, delay(random))) << "the system's shell could not be started";
    const std::string header = R"({"op":"put","id":)" + id + R"(,"w":64,"h":64,"keep":1})";
    for (;;) {
      const int picture = static_cast<int>(sent++ % kPictures);
      allowed.insert(picture);
      const std::string reply = page.Put(header, pictures_.pixels[picture]);
      if (reply.empty()) break;
      const std::string killed = folder_.Read(L"killed.txt");
      ASSERT_FALSE(killed.find("done") != std::string::npos && killed.find_first_of("0123456789") == std::string::npos)
          << "kill " << kill << ": the kill found no stand-in process named by " << folder_.Token();
      ASSERT_LT(sent, 1000u) << "kill " << kill << ": the game was never killed";
      ASSERT_TRUE(std::regex_match(reply, std::regex(R"(\{"op":"put","ok":true,"id":\d+,"ms":\d+,"kept":true,"keptTotal":1\})")))
          << "kill " << kill << ": " << reply;
      allowed = {picture};
      ++puts_answered;
    }
    page.Close();
    for (int i = 0; i < 100 && game.Running(); ++i) Sleep(100);
    ASSERT_FALSE(game.Running()) << "kill " << kill << ": the connection ended but the game still runs";
    ASSERT_NE(folder_.Read(L"killed.txt").find_first_of("0123456789"), std::string::npos)
        << "kill " << kill << ": the game ended, but not by the kill: " << folder_.Read(L"killed.txt");
    CollectFailures();
    game.Quit();

    // Every file of the keep folder: the one keep file, and perhaps the temporary file of the
    // save that the kill cut short.
    for (const std::wstring& name : folder_.List(L"Sabletint_keep\\*")) {
      const std::wstring path = L"Sabletint_keep\\" + name;
      if (path == keep_file_ + L".tmp") {
        // A save cut short leaves it; the next save overwrites it, and nothing ever reads it.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(folder_.Path(path).c_str(), GetFileExInfoStandard, &data) &&
            CompareFileTime(&data.ftLastWriteTime, &last_leftover) != 0) {
          ++leftovers;
          last_leftover = data.ftLastWriteTime;
        }
        continue;
      }
      ASSERT_EQ(path, keep_file_) << "kill " << kill << ": a file the keep store does not write";
      ++files_checked;
      const int found = KeptPicture(folder_.Read(path), header_, pictures_);
      if (found < 0) {
        ++torn;
        ADD_FAILURE() << "kill " << kill << ": the keep file is torn or holds no picture put ("
                      << folder_.Read(path).size() << " bytes)";
        continue;
      }
      EXPECT_TRUE(allowed.count(found)) << "kill " << kill << ": the keep file holds picture " << found
                                        << ", older than the last one answered as kept";
      kept = found;
      ++seen[found];
    }
    if (kept >= 0) allowed = {kept};
  }
  const double seconds = MillisecondsSince(start) / 1000;

  // A run that is not killed puts the newest picture back.
  ASSERT_GE(kept, 0) << "no keep file was ever saved";
  StandinProcess game;
  ASSERT_NE(StartAndShow(game, kept), 0);
  CollectFailures();
  EXPECT_EQ(game.Quit(), 0);

  printf("[ kill ] %d kills in %.1f s (%.1f s each), %d puts with keep answered, %u sent\n", kKills, seconds,
         seconds / kKills, puts_answered, sent);
  printf("[ kill ] %d keep files checked: %d torn; %d kills left a temporary file (cut a save short);"
         " %zu distinct pictures found kept\n",
         files_checked, torn, leftovers, seen.size());
  for (const std::string& line : failures_) ADD_FAILURE() << "the log reports a failure: " << line;
}

}  // namespace

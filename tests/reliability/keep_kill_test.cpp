// Kills of the game while it saves kept pictures: puts that ask for a keep file run back to back
// into one portrait, and at a random moment the stand-in's Linux process gets SIGKILL, so no code
// of the process runs on the way out. Afterwards the keep file is whole (its header and size
// right, its contents one of the pictures put, and none older than the last one answered), and
// the next run of the game puts that picture back into the portrait.
#include <winsock2.h>  // before any windows.h, as WinSock asks

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "keep/fingerprint.h"
#include "keep/keep_file.h"
#include "standin/roster.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/kept_picture.h"

namespace {

using namespace reliability;

// Kills by the machine (ScaledRunCount): each processor carries 10, and 2 processors the fewest,
// 20: half of them fall inside a save, where a save that writes the keep file in place tears it
// at nearly every kill; the other half fall at random moments among back-to-back puts, where a
// reply sent before its save is done is seen as a stale keep file. From 5 processors, 50.
// SABLETINT_KILLS sets the count (even: the kills alternate between the two kinds).
const char kKillsVariable[] = "SABLETINT_KILLS";
constexpr int kKillsPerProcessor = 10, kFewestKills = 20, kMostKills = 50, kKillKinds = 2;
constexpr int kWrestler = 3;  // 1536 x 1536 BC3 with 11 levels
constexpr int kPictureSide = 64;
// Pictures cycle through this many, so that consecutive puts always differ.
constexpr uint32_t kPictures = 12;
// Every other kill comes at most this long after the first put was sent (several puts); the
// others come inside a save, up to this many idle turns of the shell (about 1 ms) after it began.
constexpr int kLongestDelayMs = 1500;
constexpr int kMostSpins = 600;
// The kill script's own bound on its wait for a save, in seconds; it kills then all the same.
constexpr int kSaveWatchSeconds = 30;
// A round's puts go on until the kill ends the connection, for at most this long: well beyond the
// script's start, its wait for a save and its spins on the slowest machine.
constexpr DWORD kRoundMs = 120000;
// Every read of the link waits at most this long (a put's reply comes within a second).
constexpr DWORD kPageTimeoutMs = 30000;
// The moments come from this seed when the environment sets it (the run prints the one it used).
const char kSeedVariable[] = "SABLETINT_KILL_SEED";

// Sends SIGKILL to the Linux process of the stand-in whose command line names the folder token,
// and writes what it did into a result file, one line each: "started", then "none" when no such
// process runs, or the kill's line: "killed PID after a save began", "killed PID after no save in
// 30 s" or "killed PID after the delay". Run by bash, which Wine starts as a Linux program.
// Arguments: the token, the moment, the result file, a spin count, the keep file's temporary path,
// the keep file's path, a reference file and the seconds to watch for a save. The moment is a
// delay in seconds, or "save": as soon as a save has begun (the temporary file, or the keep file
// itself, written after the reference) and after the given number of idle turns (about a
// microsecond and a half each), so that the kill falls inside the save. The process is found
// first, so that the moment is not spent searching; the shell's own command line holds the token
// but not "\standin.exe".
const char kKillScript[] = R"sh(echo started >> "$3"
pid=""
for p in /proc/[0-9]*; do
  read -r comm 2>/dev/null < "$p/comm" || continue
  [ "$comm" = standin.exe ] || continue
  case "$(tr '\0' ' ' 2>/dev/null < "$p/cmdline")" in
    *"$1\\standin.exe"*) pid=${p#/proc/} ;;
  esac
done
if [ -z "$pid" ]; then echo none >> "$3"; exit 0; fi
if [ "$2" = save ]; then
  : > "$7"
  SECONDS=0
  until [ "$5" -nt "$7" ] || [ "$6" -nt "$7" ] || [ $SECONDS -gt "$8" ]; do :; done
  how="after a save began"
  [ "$5" -nt "$7" ] || [ "$6" -nt "$7" ] || how="after no save in $8 s"
  for ((i = 0; i < $4; i++)); do :; done
else
  sleep "$2"
  how="after the delay"
fi
kill -9 "$pid" && echo "killed $pid $how" >> "$3"
)sh";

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

// The Windows path of a Linux one (Wine's drive for the root need not be Z:); empty when none.
std::wstring WindowsPath(const char* unix_path) {
  using ToWindows = wchar_t*(CDECL*)(const char*);
  auto to_windows = reinterpret_cast<ToWindows>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!to_windows) return L"";
  wchar_t* path = to_windows(unix_path);
  if (!path) return L"";
  std::wstring result = path;
  HeapFree(GetProcessHeap(), 0, path);
  return result;
}

// Starts the kill script through Wine's start of Linux programs (it gives no process handle).
// A delay_ms below 0 kills during a save, after that many idle turns.
bool ScheduleKill(const GameFolder& folder, const std::wstring& keep_file, int delay_ms, int spins) {
  char moment[16] = "save";
  if (delay_ms >= 0) snprintf(moment, sizeof moment, "%d.%03d", delay_ms / 1000, delay_ms % 1000);
  auto quoted = [&](const std::wstring& name) { return " \"" + UnixPath(folder.Path(name)) + "\""; };
  const std::string line = "/bin/bash" + quoted(L"kill.sh") + " " + folder.Token() + " " + moment +
                           quoted(L"killed.txt") + " " + std::to_string(spins) + quoted(keep_file + L".tmp") +
                           quoted(keep_file) + quoted(L"kill.ref") + " " + std::to_string(kSaveWatchSeconds);
  std::wstring command(line.begin(), line.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  const std::wstring bash = WindowsPath("/bin/bash");
  if (bash.empty() ||
      !CreateProcessW(bash.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return false;
  if (info.hThread) CloseHandle(info.hThread);
  if (info.hProcess) CloseHandle(info.hProcess);
  return true;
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
  const size_t size = pictures.contents[0].size();
  if (file.size() != header.size() + size + kKeepTrailerBytes || file.compare(0, header.size(), header) != 0) return -1;
  for (size_t k = 0; k < pictures.contents.size(); ++k) {
    if (file.compare(header.size(), size, pictures.contents[k]) != 0) continue;
    uint8_t trailer[kKeepTrailerBytes];
    EncodeKeepTrailer(reinterpret_cast<const uint8_t*>(pictures.contents[k].data()), size, trailer);
    return file.compare(header.size() + size, kKeepTrailerBytes, reinterpret_cast<char*>(trailer), sizeof trailer) == 0
               ? static_cast<int>(k)
               : -1;
  }
  return -1;
}

class KeepKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UnixPath(L"C:\\").empty()) GTEST_SKIP() << "kills a Linux process: runs under Wine only";
    ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout_));
    const std::vector<uint8_t> game = PortraitContents(kWrestler, layout_);
    const Fingerprint fingerprint = ComputeFingerprint(game.data(), layout_);
    ASSERT_NE(fingerprint, 0u);
    keep_file_ = KeepFileName(FingerprintHex(fingerprint));
    uint8_t header[kKeepHeaderBytes];
    EncodeKeepHeader(layout_, header);
    header_.assign(reinterpret_cast<char*>(header), sizeof header);
    for (uint32_t k = 0; k < kPictures; ++k) {
      pictures_.pixels.push_back(Picture(kPictureSide, k + 1));
      uint8_t* contents = EncodeMipChain(reinterpret_cast<const uint8_t*>(pictures_.pixels.back().data()), kPictureSide,
                                         kPictureSide, layout_);
      ASSERT_NE(contents, nullptr);
      pictures_.contents.emplace_back(reinterpret_cast<char*>(contents), layout_.total_size);
      free(contents);
    }
    std::ofstream(folder_.Path(L"kill.sh").c_str(), std::ios::binary) << kKillScript;
  }

  // Starts the game with a fresh log and shows the portrait; with a kept picture, waits until the
  // module has put it back and checks the portrait holds it. Returns the link's port, 0 on failure.
  int StartAndShow(StandinProcess& game, int kept) {
    for (int i = 0;
         i < 50 && !DeleteFileW(folder_.Path(L"Sabletint_probe.log").c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND;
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

// The kill script's result lines: "started", then the kill's own line.
std::vector<std::string> KillLines(const GameFolder& folder) {
  std::vector<std::string> lines;
  std::istringstream text(folder.Read(L"killed.txt"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST_F(KeepKill, AKillDuringKeepSavesLeavesAWholeFileOfARecentPictureThatTheNextRunPutsBack) {
  char given[16] = "";
  const unsigned seed = GetEnvironmentVariableA(kSeedVariable, given, sizeof given)
                            ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                            : std::random_device{}();
  printf("[ kill ] moments from seed %u (%s=%u repeats them)\n", seed, kSeedVariable, seed);
  const RunCount kills = ScaledRunCount(kKillsVariable, kKillsPerProcessor, kFewestKills, kMostKills, kKillKinds);
  printf("[ kill ] %d kills (%s; %s=%d repeats them)\n", kills.count, kills.Origin().c_str(), kKillsVariable,
         kills.count);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(0, kLongestDelayMs), spins(0, kMostSpins);
  int kept = -1;  // the picture in the keep file, -1 before any
  // The pictures the keep file may hold: the last one answered as kept and all sent after it.
  std::set<int> allowed;
  uint32_t sent = 0;
  int puts_answered = 0, leftovers = 0, partial_leftovers = 0, torn = 0, files_checked = 0, unseen_saves = 0;
  std::map<int, int> seen;
  std::vector<double> put_ms;  // each answered put, request to reply
  FILETIME last_leftover = {};
  const Clock::time_point start = Clock::now();
  for (int kill = 1; kill <= kills.count; ++kill) {
    StandinProcess game;
    const int port = StartAndShow(game, kept);
    ASSERT_NE(port, 0) << "kill " << kill << ": the game did not come up";
    Page page;
    ASSERT_TRUE(page.Open(port, kPageTimeoutMs)) << "kill " << kill;
    const std::string target = page.Ask(R"({"op":"target"})");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(target, match, std::regex(R"("id":(\d+))"))) << target;
    const std::string id = match[1];
    ASSERT_FALSE(page.ReadImage().empty());

    DeleteFileW(folder_.Path(L"killed.txt").c_str());
    const bool in_save = kill % 2 == 0;
    ASSERT_TRUE(ScheduleKill(folder_, keep_file_, in_save ? -1 : delay(random), spins(random)))
        << "the system's shell could not be started";
    const std::string header = R"({"op":"put","id":)" + id + R"(,"w":64,"h":64,"keep":1})";
    // Puts go on until the kill ends the connection, each read on the page's own deadline, the
    // round on its own.
    const DWORD round_start = GetTickCount();
    for (unsigned round_puts = 1;; ++round_puts) {
      const int picture = static_cast<int>(sent++ % kPictures);
      allowed.insert(picture);
      const Clock::time_point put_start = Clock::now();
      const std::string reply = page.Put(header, pictures_.pixels[picture]);
      if (reply.empty()) break;
      put_ms.push_back(MillisecondsSince(put_start));
      const std::vector<std::string> lines = KillLines(folder_);
      ASSERT_TRUE(lines.size() < 2 || lines[1] != "none")
          << "kill " << kill << ": the kill found no stand-in process named by " << folder_.Token();
      const DWORD spent = GetTickCount() - round_start;
      ASSERT_LT(spent, kRoundMs) << "kill " << kill << ": the game was never killed (" << round_puts << " puts in "
                                 << spent << " ms; the kill script " << (lines.empty() ? "never started" : "ran")
                                 << ")";
      ASSERT_TRUE(std::regex_match(
          reply, std::regex(R"(\{"op":"put","ok":true,"id":\d+,"ms":\d+,"kept":true,"keptTotal":1\})")))
          << "kill " << kill << ": " << reply;
      allowed = {picture};
      ++puts_answered;
    }
    page.Close();
    for (int i = 0; i < 100 && game.Running(); ++i) Sleep(100);
    ASSERT_FALSE(game.Running()) << "kill " << kill << ": the connection ended but the game still runs";
    // The script writes its line after the kill: the game can be gone a moment before it.
    std::vector<std::string> lines = KillLines(folder_);
    for (int i = 0; i < 100 && lines.size() < 2; ++i, lines = KillLines(folder_)) Sleep(100);
    ASSERT_TRUE(lines.size() >= 2 && lines[1].rfind("killed ", 0) == 0)
        << "kill " << kill << ": the game ended, but not by the kill: " << folder_.Read(L"killed.txt");
    unseen_saves += lines[1].find("after no save") != std::string::npos;
    CollectFailures();
    game.Quit();

    // Every file of the keep folder: the one keep file, and perhaps the temporary file of the
    // save that the kill cut short. A torn keep file is not put back (the module skips a file
    // that does not fit), and later pictures replace it.
    kept = -1;
    for (const std::wstring& name : folder_.List(L"Sabletint_keep\\*")) {
      const std::wstring path = L"Sabletint_keep\\" + name;
      if (path == keep_file_ + L".tmp") {
        // A save cut short leaves it; the next save overwrites it, and nothing ever reads it.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(folder_.Path(path).c_str(), GetFileExInfoStandard, &data) &&
            CompareFileTime(&data.ftLastWriteTime, &last_leftover) != 0) {
          ++leftovers;
          partial_leftovers += (uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow) <
                               header_.size() + pictures_.contents[0].size() + kKeepTrailerBytes;
          last_leftover = data.ftLastWriteTime;
        }
        continue;
      }
      ASSERT_EQ(path, keep_file_) << "kill " << kill << ": a file the keep store does not write";
      ++files_checked;
      const int found = KeptPicture(folder_.Read(path), header_, pictures_);
      if (found < 0) {
        ++torn;
        ADD_FAILURE() << "kill " << kill << (in_save ? " (in a save)" : " (at a random moment)")
                      << ": the keep file is torn or holds no picture put (" << folder_.Read(path).size() << " bytes)";
        continue;
      }
      EXPECT_TRUE(allowed.count(found)) << "kill " << kill << ": the keep file holds picture " << found
                                        << ", older than the last one answered as kept";
      kept = found;
      ++seen[found];
    }
    allowed.clear();
    if (kept >= 0) allowed.insert(kept);
  }
  const double seconds = MillisecondsSince(start) / 1000;

  // A run that is not killed puts the newest picture back.
  ASSERT_GE(kept, 0) << "no whole keep file at the end";
  StandinProcess game;
  ASSERT_NE(StartAndShow(game, kept), 0);
  CollectFailures();
  EXPECT_EQ(game.Quit(), 0);

  printf("[ kill ] %d kills in %.1f s (%.1f s each), %d puts with keep answered, %u sent\n", kills.count, seconds,
         seconds / kills.count, puts_answered, sent);
  printf(
      "[ kill ] %d keep files checked: %d torn; %d kills cut a save short (left its temporary file, %d of"
      " them partly written); %zu distinct pictures found kept\n",
      files_checked, torn, leftovers, partial_leftovers, seen.size());
  printf("[ kill ] %d kills meant for a save saw none begin within %d s and killed all the same\n", unseen_saves,
         kSaveWatchSeconds);
  printf("[ kill ] a put with keep took %.1f ms (median), %.1f ms at the most\n", Median(put_ms),
         put_ms.empty() ? 0.0 : *std::max_element(put_ms.begin(), put_ms.end()));
  for (const std::string& line : failures_) ADD_FAILURE() << "the log reports a failure: " << line;
}

}  // namespace

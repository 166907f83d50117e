#pragma once
// What the long runs share: a game folder of their own, figures of the stand-in's process taken
// from outside it, the module's log, and the page's requests over the link.
#include <winsock2.h>  // before windows.h, as WinSock asks
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/link_client.h"
#include "tests/support/run_folder.h"
#include "tests/support/standin_process.h"

namespace reliability {

// A fresh folder with copies of the stand-in and the module. Its name carries a random token:
// other test runs on this machine use other Wine prefixes whose temp folders have the same
// Windows paths, and the kill finds the stand-in's Linux process by this name.
class GameFolder : public RunFolder {
 public:
  GameFolder() : GameFolder(NewToken()) {}

  const std::string& Token() const { return token_; }

  // The names of the files in a subfolder that match a pattern such as L"*.bin".
  std::vector<std::wstring> List(const std::wstring& pattern) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(Path(pattern).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool WaitForLog(const std::string& text, DWORD timeout_ms = 60000) const {
    return WaitForLine(text, 0, timeout_ms) >= 0;
  }

 private:
  explicit GameFolder(const std::string& token) : RunFolder(std::wstring(token.begin(), token.end())), token_(token) {}
  static std::string NewToken() {
    std::random_device entropy;
    char token[40];
    snprintf(token, sizeof token, "sabletint-long-%08x%08x", entropy(), entropy());
    return token;
  }

  std::string token_;
};

// The log lines that report a failure: every failure text the module writes, by its words.
inline bool IsFailureLine(const std::string& line) {
  static const std::regex failure(
      "could not|FAILED|failed|timed out|too many|too large|refused|removed|is gone|no free port|"
      "probe disabled|dropped|not found|does not fit|nothing to hook|released by the game|no render loaded");
  return std::regex_search(line, failure);
}

// The Windows process id of the running stand-in that this program started; 0 when none.
inline DWORD StandinChildId() {
  DWORD id = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"standin.exe") == 0)
      id = entry.th32ProcessID;
  CloseHandle(snapshot);
  return id;
}

// The processors this process may run on (a `taskset` or a container's limit holds as for
// `nproc`: Wine takes the mask from the Linux process's affinity); at least 1.
inline int UsableProcessors() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || !process_mask) return 1;
  int count = 0;
  for (; process_mask; process_mask &= process_mask - 1) ++count;
  return count;
}

// How many times a long run repeats what it tests, by the machine: `per_processor` for each
// processor this process may use, between `fewest` (where it still shows the fault it is for)
// and `most`. Either is taken down to a whole number of `step`s. The environment variable, when set to a
// positive count, replaces the rule (to repeat a run's count on another machine, or run longer).
struct RunCount {
  int count;
  int processors;
  bool from_environment;
  // Where the count came from, for the run's report.
  std::string Origin() const {
    return from_environment ? "set by the environment" : "for " + std::to_string(processors) + " processors";
  }
};
inline RunCount ScaledRunCount(const char* variable, int per_processor, int fewest, int most, int step = 1) {
  RunCount run = {0, UsableProcessors(), false};
  char given[16] = "";
  if (GetEnvironmentVariableA(variable, given, sizeof given) && std::atoi(given) > 0) {
    run.count = std::atoi(given);
    run.from_environment = true;
  } else {
    run.count = std::min(most, std::max(fewest, per_processor * run.processors));
  }
  run.count = std::max(step, run.count / step * step);
  return run;
}

// A process's private bytes and handle count, read from outside it.
struct ProcessFigures {
  uint64_t private_bytes = 0;
  uint32_t handles = 0;
};

// Windows counts a process's handles with GetProcessHandleCount. Wine answers that with 0, and
// the handle count of its process list is the size of the handle table (a power of two), but the
// system's handle list names each open handle with its process: counting those is the figure.
inline uint32_t CountHandlesInSystemList(DWORD process_id) {
  using QuerySystemInformation = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG access;
    USHORT creator_back_trace;
    USHORT type;
    ULONG attributes;
    ULONG reserved;
  };
  struct List {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  for (ULONG size = 1 << 20; size <= (1u << 28); size *= 2) {
    std::vector<uint8_t> buffer(size);
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), size, &needed);
    if (status == kInfoLengthMismatch) continue;
    if (status < 0) return 0;
    const List* list = reinterpret_cast<const List*>(buffer.data());
    uint32_t count = 0;
    for (ULONG_PTR i = 0; i < list->count; ++i) count += list->entries[i].process_id == process_id;
    return count;
  }
  return 0;
}

// Private bytes: PrivateUsage, which Wine leaves at 0; its PagefileUsage is the process's
// resident anonymous memory (RssAnon plus swap of the Linux process), and on Windows that field
// is the commit charge, the same figure as PrivateUsage.
inline bool MeasureProcess(DWORD process_id, ProcessFigures* out) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (!process) return false;
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof memory;
  const bool have_memory =
      GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory) != 0;
  DWORD handles = 0;
  if (!GetProcessHandleCount(process, &handles)) handles = 0;
  CloseHandle(process);
  if (!have_memory) return false;
  out->private_bytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
  out->handles = handles ? handles : CountHandlesInSystemList(process_id);
  return out->private_bytes > 0 && out->handles > 0;
}

// The page's requests, with the time each took.
class Page {
 public:
  // The handshake of the web tool's page; every later read waits up to timeout_ms.
  bool Open(int port, DWORD timeout_ms = 60000) {
    if (!client_.Connect(port, timeout_ms)) return false;
    client_.SendRaw(link_test::LinkClient::UpgradeRequest("Origin: http://localhost:8000\r\n"));
    return client_.ReadAnswer().rfind("HTTP/1.1 101 ", 0) == 0;
  }
  void Close() { client_.Close(); }

  // A text request and its text reply ("" when none came).
  std::string Ask(const std::string& request) {
    if (!client_.SendText(request)) return "";
    return client_.ReadText();
  }
  // The DDS image that follows a target reply; empty when none came.
  std::string ReadImage() {
    link_test::Frame frame = client_.ReadFrame();
    return frame.opcode == 2 ? frame.payload : "";
  }
  // A put: the header, then the pixels, in one write as a browser without delay sends them (two
  // writes would wait for the server's delayed acknowledgement of the first, some 40 ms, in the
  // client); the reply ("" when none came).
  std::string Put(const std::string& header, const std::string& pixels) {
    if (!client_.SendRaw(link_test::LinkClient::FrameBytes(1, header) + link_test::LinkClient::FrameBytes(2, pixels)))
      return "";
    return client_.ReadText();
  }

 private:
  link_test::LinkClient client_;
};

// A picture of side x side pixels whose every pixel differs between two seeds.
inline std::string Picture(int side, uint32_t seed) {
  std::string pixels(static_cast<size_t>(side) * side * 4, '\0');
  for (size_t i = 0; i < pixels.size(); i += 4) {
    const uint32_t x = static_cast<uint32_t>(i / 4 % side), y = static_cast<uint32_t>(i / 4 / side);
    pixels[i] = static_cast<char>(seed * 37 + x * 2);
    pixels[i + 1] = static_cast<char>(seed * 91 + y * 2);
    pixels[i + 2] = static_cast<char>(seed * 13 + 60);
    pixels[i + 3] = static_cast<char>(255);
  }
  return pixels;
}

using Clock = std::chrono::steady_clock;
inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace reliability

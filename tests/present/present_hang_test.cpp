// Programs that present every frame, with the module inside, run after run: each time the hooks go
// in, frames go on after them, F10's summary is written and the program ends cleanly. A module that makes its device on
// a thread of its own freezes such programs under Wine in most runs; each step here waits with a deadline of its own,
// so a frozen run fails the test (and is ended) rather than holding it.
//
// Two programs: the stand-in game (it loads the module itself before its device, and finds
// D3D12CreateDevice by name), and quad.exe, a plain C program that imports it, which the module is
// loaded into by a mod loader's remote thread before it starts, and which presents from its window
// thread or, as games do, from a render thread of its own. Either way the module must take the
// program's own device. Loaded after the program's device, the module makes one of its own on the
// window thread: only the busy-window case goes that way.
// SABLETINT_PRESENT_RUNS sets the runs per program (10 unless set); SABLETINT_PRESENT_ALL_RUNS=1
// goes on after three failed runs, to count them all; SABLETINT_PRESENT_STANDIN_ARGS gives the
// stand-in arguments (e.g. "--frame-ms 16", to measure how the pace of presents matters).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/present/mod_loader.h"
#include "tests/present/thread_stacks.h"
#include "tests/support/run_folder.h"

namespace {

const char kReady[] = "ready. F9 = mark, F10 = summary";
const char kSummary[] = "---- SUMMARY since last mark: ";
// The module's last line when it gave up hooking: one of its own bounds ran out.
const char kDisabled[] = "probe disabled";
// Loaded before the program makes its device, the module takes that device's tables.
const char kGameDevice[] = "hooking the game's own device";
// Far above what a run takes on a slow machine; only a frozen program reaches them. The one for the
// hooks outlasts every bound of the module's own (3 s before hooking, three 10 s waits for the
// window thread, 60 s for the device), so the log of a frozen run shows which of them gave up, or
// that none did. Three frozen runs with their stacks stay inside CTest's 600 s.
constexpr DWORD kHooksDeadlineMs = 120000, kStepDeadlineMs = 20000;
// A fault is shown by then; more frozen runs would only add minutes.
constexpr size_t kFailuresToStop = 3;
// Presents that must follow the hooks: a frozen program makes none.
constexpr long long kPresentsAfterHooks = 30;

// What one run came to: "" when every step held, else what did not, with the module's whole log
// and, when the program was still running (frozen), the stacks of its threads.
struct RunOutcome {
  std::string failure, evidence;
  double ready = -1;  // seconds from the module's load to "ready"
  double rate = -1;   // presents a second after the hooks
};

std::string Evidence(const std::vector<std::string>& log, DWORD running_pid) {
  std::string text = "  module log:\n";
  for (const std::string& line : log) text += "    " + line + "\n";
  if (log.empty()) text += "    (none)\n";
  text += running_pid ? "  thread stacks of the program:\n" + ThreadStacks(running_pid) : "  (the program had ended)\n";
  return text;
}

// Waits for the module's "ready" line and gives it in `line`; false when the module gave up, the
// program ended or the deadline passed first.
template <typename Lines>
bool WaitForHooks(Lines log_lines, HANDLE process, std::string* line) {
  for (DWORD start = GetTickCount(); GetTickCount() - start < kHooksDeadlineMs; Sleep(100)) {
    for (const std::string& l : log_lines()) {
      if (l.find(kReady) != std::string::npos) return *line = l, true;
      if (l.find(kDisabled) != std::string::npos) return false;
    }
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return false;
  }
  return false;
}

// Loaded before the program's first device, the module must make none of its own: under Wine that
// can freeze a program that presents from another thread.
const char kNoGameDevice[] = "the module did not take the program's own device";
bool TookTheGameDevice(const std::vector<std::string>& log) {
  for (const std::string& line : log)
    if (line.find(kGameDevice) != std::string::npos) return true;
  return false;
}

int Runs() {
  const char* text = getenv("SABLETINT_PRESENT_RUNS");
  int runs = text ? atoi(text) : 0;
  return runs > 0 ? runs : 10;
}

std::string LastLogLine(const RunFolder& folder) {
  std::vector<std::string> lines = folder.LogLines();
  return lines.empty() ? "(no log)" : lines.back();
}

// One line for the figures: runs, hangs and the hook times; then what each failed run left.
void Report(const char* program, int runs, const std::vector<std::string>& failures,
            const std::vector<std::string>& evidence, std::vector<double> ready, std::vector<double> rates) {
  std::sort(ready.begin(), ready.end());
  std::sort(rates.begin(), rates.end());
  printf("%s: %d runs, %zu failed; load to ready", program, runs, failures.size());
  if (ready.empty()) {
    printf(": none");
  } else {
    printf(" min %.3f s, median %.3f s, max %.3f s", ready.front(), ready[ready.size() / 2], ready.back());
  }
  if (!rates.empty()) printf("; presents after the hooks: median %.0f a second", rates[rates.size() / 2]);
  printf("\n");
  for (const std::string& failure : failures) printf("  %s\n", failure.c_str());
  for (size_t i = 0; i < evidence.size(); ++i) printf("%s:\n%s", failures[i].c_str(), evidence[i].c_str());
  fflush(stdout);
}

// The steps of one run of the stand-in; "" when every step held, else what did not.
std::string StandinSteps(RunFolder& folder, StandinProcess& game, double* ready, double* rate) {
  const char* args = getenv("SABLETINT_PRESENT_STANDIN_ARGS");
  std::wstring wide_args;
  for (const char* c = args; c && *c; ++c) wide_args += wchar_t(*c);
  if (!game.Start(folder.Standin(), wide_args)) return "the stand-in did not start";
  std::string line;
  if (!WaitForHooks([&]() { return folder.LogLines(); }, game.Process(), &line))
    return "no hooks; the log ends at: " + LastLogLine(folder);
  *ready = atof(line.c_str() + 1);
  // Such a run is not frozen: it ends here, and its report needs no stacks.
  if (!TookTheGameDevice(folder.LogLines())) return game.Quit(kStepDeadlineMs), kNoGameDevice;
  const std::string first = game.Command("presents", kStepDeadlineMs);
  if (first.rfind("ok ", 0) != 0) return "no answer after the hooks: '" + first + "'";
  const long long at_hooks = atoll(first.c_str() + 3);
  long long now = at_hooks;
  const DWORD start = GetTickCount();
  while (now < at_hooks + kPresentsAfterHooks) {
    if (GetTickCount() - start > kStepDeadlineMs)
      return "frames stopped after the hooks at " + std::to_string(now) + " presents";
    if (game.Command("wait 100", kStepDeadlineMs) != "ok") return "no answer while presenting";
    const std::string reply = game.Command("presents", kStepDeadlineMs);
    if (reply.rfind("ok ", 0) != 0) return "no answer while presenting: '" + reply + "'";
    now = atoll(reply.c_str() + 3);
  }
  *rate = (now - at_hooks) * 1000.0 / std::max<DWORD>(1, GetTickCount() - start);
  if (game.Command("export summary", kStepDeadlineMs) != "ok 0") return "the summary export did not answer";
  if (!folder.WaitForLog(kSummary, kStepDeadlineMs)) return "no summary; the log ends at: " + LastLogLine(folder);
  const int code = game.Quit(kStepDeadlineMs);
  return code == 0 ? "" : "exit code " + std::to_string(code);
}

void StandinRun(RunOutcome* out) {
  RunFolder folder;
  StandinProcess game;
  out->failure = StandinSteps(folder, game, &out->ready, &out->rate);
  if (!out->failure.empty()) out->evidence = Evidence(folder.LogLines(), game.Running() ? game.Pid() : 0);
}

struct QuadFolder : TempFolder {
  QuadFolder() : TempFolder(L"sabletint-quad-") {
    CopyFileW(BesideThisProgram(L"quad.exe").c_str(), Path(L"quad.exe").c_str(), FALSE);
    CopyFileW(BesideThisProgram(L"Sabletint.dlp").c_str(), Path(L"Sabletint.dlp").c_str(), FALSE);
  }
};

struct WindowSearch {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK FindQuadWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t name[32] = {};
  GetClassNameW(hwnd, name, 32);
  if (pid != search->pid || std::wstring(name) != L"SabletintQuad") return TRUE;
  search->found = hwnd;
  return FALSE;
}

// The program's presents so far, answered by its window thread; -1 when it does not answer.
long long QuadPresents(HWND hwnd) {
  DWORD_PTR presents = 0;
  if (!SendMessageTimeoutW(hwnd, WM_APP, 0, 0, SMTO_NORMAL, kStepDeadlineMs, &presents)) return -1;
  return static_cast<long long>(presents);
}

// The steps of one run of quad.exe, started with the module and the given arguments.
std::string QuadSteps(const QuadFolder& files, LoadedProgram& quad, const wchar_t* args, double* ready, double* rate) {
  StartWithModule(files.Path(L"quad.exe"), files.Path(L"Sabletint.dlp"), &quad, args);
  if (!quad.error.empty()) return quad.error;
  auto log_lines = [&]() { return ModuleLogLines(files); };
  auto wait_for = [&](const char* text, DWORD deadline_ms, std::string* line) {
    for (DWORD start = GetTickCount(); GetTickCount() - start < deadline_ms; Sleep(100)) {
      for (const std::string& l : log_lines())
        if (l.find(text) != std::string::npos) return *line = l, true;
      if (WaitForSingleObject(quad.process, 0) == WAIT_OBJECT_0) return false;
    }
    return false;
  };
  auto last_line = [&]() {
    std::vector<std::string> lines = log_lines();
    return lines.empty() ? std::string("(no log)") : lines.back();
  };
  std::string line;
  if (!WaitForHooks(log_lines, quad.process, &line)) return "no hooks; the log ends at: " + last_line();
  *ready = atof(line.c_str() + 1);
  if (!TookTheGameDevice(log_lines())) {
    TerminateProcess(quad.process, 1);
    WaitForSingleObject(quad.process, kStepDeadlineMs);
    return kNoGameDevice;
  }
  WindowSearch search = {quad.pid, nullptr};
  EnumWindows(&FindQuadWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return "no quad window";
  const long long at_hooks = QuadPresents(search.found);
  if (at_hooks < 0) return "the window thread does not answer after the hooks";
  long long now = at_hooks;
  const DWORD start = GetTickCount();
  for (; now < at_hooks + kPresentsAfterHooks; Sleep(50)) {
    if (GetTickCount() - start > kStepDeadlineMs || now < 0)
      return "frames stopped after the hooks at " + std::to_string(now) + " presents";
    now = QuadPresents(search.found);
  }
  *rate = (now - at_hooks) * 1000.0 / std::max<DWORD>(1, GetTickCount() - start);
  if (!CallRemoteExport(quad, BesideThisProgram(L"Sabletint.dlp"), "SabletintProbe_Summary"))
    return "the summary export could not be called";
  if (!wait_for(kSummary, kStepDeadlineMs, &line)) return "no summary; the log ends at: " + last_line();
  PostMessageW(search.found, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(quad.process, kStepDeadlineMs) != WAIT_OBJECT_0) return "it did not end on WM_CLOSE";
  DWORD code = 0;
  GetExitCodeProcess(quad.process, &code);
  return code == 0 ? "" : "exit code " + std::to_string(code);
}

void QuadRunWith(const wchar_t* args, RunOutcome* out) {
  QuadFolder files;
  LoadedProgram quad;
  out->failure = QuadSteps(files, quad, args, &out->ready, &out->rate);
  if (out->failure.empty()) return;
  const bool running = quad.process && WaitForSingleObject(quad.process, 0) == WAIT_TIMEOUT;
  out->evidence = Evidence(ModuleLogLines(files), running ? quad.pid : 0);
}

void QuadRun(RunOutcome* out) { QuadRunWith(L"", out); }
void QuadRenderThreadRun(RunOutcome* out) { QuadRunWith(L"--render-thread", out); }

void RunsOf(const char* program, void (*run)(RunOutcome*)) {
  const int runs = Runs();
  std::vector<std::string> failures, evidence;
  std::vector<double> ready, rates;
  const bool all_runs = getenv("SABLETINT_PRESENT_ALL_RUNS") != nullptr;
  for (int i = 1; i <= runs && (all_runs || failures.size() < kFailuresToStop); ++i) {
    RunOutcome outcome;
    run(&outcome);
    if (outcome.ready >= 0) ready.push_back(outcome.ready);
    if (outcome.rate >= 0) rates.push_back(outcome.rate);
    if (!outcome.failure.empty()) {
      failures.push_back("run " + std::to_string(i) + ": " + outcome.failure);
      evidence.push_back(outcome.evidence);
    }
  }
  Report(program, runs, failures, evidence, ready, rates);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << runs
                                << " runs failed; the first: " << (failures.empty() ? "" : failures[0]);
}

TEST(PresentingPrograms, StandinPresentsOnWithTheModule) { RunsOf("stand-in", &StandinRun); }

// Loaded after the game's device, the module makes one of its own on the game's window thread. That
// thread reads no message when the module first asks: the module says so, asks again, and the hooks
// go in once, on that thread, when it reads its messages again.
TEST(PresentingPrograms, StandinWindowThreadBusyAtFirstIsAskedAgain) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin(), L"--module-late"));
  // Long before the module's first attempt, which comes 3 s after it finds the window.
  ASSERT_EQ(game.Command("hold"), "ok");
  const int unanswered = folder.WaitForLine("game window thread did not answer in 10s (attempt 1 of 3)");
  ASSERT_GE(unanswered, 0) << "the log ends at: " << LastLogLine(folder);
  EXPECT_EQ(game.Command("presents", kStepDeadlineMs), "error: held until thaw");
  ASSERT_EQ(game.Command("thaw", kStepDeadlineMs), "ok");
  const int ready = folder.WaitForLine(kReady, unanswered, kHooksDeadlineMs);
  ASSERT_GT(ready, unanswered) << "the log ends at: " << LastLogLine(folder);
  int devices = 0;
  for (const std::string& line : folder.LogLines())
    devices += line.find(" supports up to ID3D12Device") != std::string::npos;
  EXPECT_EQ(devices, 1) << "the device was made more than once";
  const std::string first = game.Command("presents", kStepDeadlineMs);
  ASSERT_EQ(first.rfind("ok ", 0), 0u) << first;
  EXPECT_EQ(game.Command("wait 300", kStepDeadlineMs), "ok");
  const std::string later = game.Command("presents", kStepDeadlineMs);
  ASSERT_EQ(later.rfind("ok ", 0), 0u) << later;
  EXPECT_GT(atoll(later.c_str() + 3), atoll(first.c_str() + 3));
  EXPECT_EQ(game.Quit(kStepDeadlineMs), 0);
}

TEST(PresentingPrograms, QuadPresentsOnWithTheModuleLoadedByALoader) { RunsOf("quad", &QuadRun); }

// Games present from a render thread of their own while the window thread only reads messages:
// the module's device is then made on a thread that is not the one presenting.
TEST(PresentingPrograms, QuadRenderThreadPresentsOnWithTheModuleLoadedByALoader) {
  RunsOf("quad --render-thread", &QuadRenderThreadRun);
}

}  // namespace

// The stand-in game: a D3D12 program that treats the Sabletint module as the game does. It loads
// the module from beside the exe first, as a mod loader does (or, with --module-late, after its
// device, as an injector into a running game does), then makes its window and device, then runs a
// frame loop and answers command lines from standard input between frames.
#include <windows.h>
#include <timeapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standin/app.h"
#include "standin/console.h"

namespace {

std::wstring ExeDirectory() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  size_t slash = dir.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : dir.substr(0, slash);
}

void LoadModule(App& app) {
  std::wstring path = ExeDirectory() + L"\\Sabletint.dlp";
  app.module = LoadLibraryW(path.c_str());
  if (app.module) {
    app.module_status = "module: loaded";
    return;
  }
  DWORD error = GetLastError();
  fprintf(stderr, "standin: could not load %ls (error %lu); running without the module\n", path.c_str(), error);
  fflush(stderr);
  app.module_status = "module: missing";
}

// After `hold`: waits for command lines without reading a window message (WaitForSingleObject
// handles no sent message) and answers each; `thaw` ends the hold.
void Hold(App& app, Console& console) {
  for (;;) {
    std::string line;
    bool ended = false;
    while (console.Next(&line, &ended)) {
      if (line == "thaw") {
        app.held = false;
        Reply("ok");
        return;
      }
      Reply("error: held until thaw");
    }
    if (ended) return;
    WaitForSingleObject(console.event(), INFINITE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  static App app;  // static: the module may still run on its own threads while the process ends
  bool with_module = true, module_late = false, with_d3d12 = true, presenting = true;
  long long splash_ms = 0, window_wait_ms = 0, frame_ms = 0;
  auto milliseconds = [&](int* i, long long* out) {
    if (*i + 1 >= argc) return false;
    char* end = nullptr;
    *out = strtoll(argv[*i + 1], &end, 10);
    ++*i;
    return *end == '\0' && *out > 0 && *out <= 60000;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool ok = true;
    if (arg == "--no-module") {
      with_module = false;
    } else if (arg == "--module-late") {
      module_late = true;
    } else if (arg == "--no-d3d12") {
      with_d3d12 = false;
    } else if (arg == "--swap-chain") {
      presenting = true;  // the default; kept for the scripts that name it
    } else if (arg == "--readback-display") {
      presenting = false;
    } else if (arg == "--splash") {
      ok = milliseconds(&i, &splash_ms);
    } else if (arg == "--window-wait") {
      ok = milliseconds(&i, &window_wait_ms);
    } else if (arg == "--frame-ms") {
      ok = milliseconds(&i, &frame_ms);
    } else if (arg == "--via" && i + 1 < argc && ParseCreateVia(argv[i + 1], &app.default_via)) {
      ++i;
    } else {
      ok = false;
    }
    if (!ok || (splash_ms && window_wait_ms) || (module_late && !with_module)) {
      fprintf(stderr,
              "usage: standin [--no-module | --module-late] [--no-d3d12] [--readback-display]\n"
              "               [--via committed|committed1|committed2|placed1]\n"
              "               [--splash MS | --window-wait MS] [--frame-ms MS]   (MS 1..60000)\n");
      return 2;
    }
  }

  if (!with_module)
    app.module_status = "module: off";
  else if (!module_late)
    LoadModule(app);

  // 1 ms timer resolution, as games ask for, so frame waits are not rounded to 15.6 ms on Windows.
  timeBeginPeriod(1);
  // --splash: a large splash screen is the process's first window; the game's own comes when it closes.
  // --window-wait: no window at first, then a 639-wide launcher, then a hidden loader window, then the game's.
  HWND splash = splash_ms ? CreateSideWindow(L"Sabletint splash", 1024, true) : nullptr;
  const bool window_later = splash_ms || window_wait_ms;
  if (!window_later && !app.window.Create()) {
    fprintf(stderr, "standin: could not create the window (error %lu)\n", GetLastError());
    return 1;
  }
  // --no-d3d12: a game that never loads d3d12.dll at all.
  app.gpu_error = with_d3d12 ? app.gpu.Init() : "d3d12.dll not loaded (--no-d3d12)";
  if (app.gpu_error.empty()) app.gpu_error = app.scene.Init(&app.gpu);
  if (!app.gpu_error.empty()) {
    // Carry on: the commands that need no device still answer, the rest say why they cannot.
    fprintf(stderr, "standin: no D3D12 device: %s\n", app.gpu_error.c_str());
    fflush(stderr);
  } else {
    app.frame_error = app.renderer.Init(&app.gpu, app.scene.visible_heap(), Scene::kPanelSlot);
    if (!app.frame_error.empty()) {
      // The descriptor copies go on; the window shows read-back portraits instead of drawn frames.
      fprintf(stderr, "standin: frames not drawn: %s\n", app.frame_error.c_str());
      fflush(stderr);
    }
  }
  if (with_module && module_late) LoadModule(app);

  if (window_later) {
    // The windows that come before the game's, on their schedule, with their messages handled.
    const DWORD start = GetTickCount(), total = DWORD(splash_ms ? splash_ms : window_wait_ms);
    HWND launcher = nullptr, loader = nullptr;
    for (DWORD now = 0; now < total; now = GetTickCount() - start) {
      if (window_wait_ms && !launcher && now >= total / 3)
        launcher = CreateSideWindow(L"Sabletint launcher", 639, true);
      if (window_wait_ms && !loader && now >= 2 * total / 3)
        loader = CreateSideWindow(L"Sabletint loader", 1024, false);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    if (splash) DestroyWindow(splash);
    if (!app.window.Create()) {
      fprintf(stderr, "standin: could not create the window (error %lu)\n", GetLastError());
      return 1;
    }
  }
  // A game presents every frame from its window thread; --readback-display shows read-back
  // frames with GDI instead, with no swap chain on the window.
  if (presenting && app.gpu_error.empty()) {
    std::string error = app.renderer.StartPresenting(app.window.hwnd());
    if (error.empty()) {
      app.window.HandOverToSwapChain();
      app.frame_ms = 0;
    } else {
      fprintf(stderr, "standin: frames not presented: %s\n", error.c_str());
      fflush(stderr);
    }
  }

  // --frame-ms: a frame at most every MS ms, presenting or not, in place of the default pace.
  if (frame_ms) app.frame_ms = DWORD(frame_ms);

  // Never freed: its reader thread may wake at the end of input while the process exits, and must
  // still find the lines and their lock.
  Console& console = *new Console;
  if (!console.Start()) {
    fprintf(stderr, "standin: could not start reading commands\n");
    return 1;
  }
  app.next_frame = GetTickCount();
  while (!app.quit) {
    if (!app.Pump()) break;
    if (int(GetTickCount() - app.next_frame) >= 0) {
      app.Frame();
      app.next_frame = GetTickCount() + app.frame_ms;
    }
    std::string line;
    bool ended = false;
    while (!app.quit && console.Next(&line, &ended)) {
      Reply(RunCommand(app, line));
      if (app.held) Hold(app, console);
    }
    if (ended) break;
    if (!app.quit) app.WaitForNextFrame(console.event());
  }
  fflush(stdout);
  return 0;
}

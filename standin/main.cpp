// The stand-in game: a D3D12 program that treats the Sabletint module as the game does. It loads
// the module from beside the exe first, as a mod loader does (or, with --module-late, after its
// device, as an injector into a running game does), then makes its device and window, then runs a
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

// What the command line asks for.
struct Options {
  bool with_module = true;
  bool module_late = false;  // loaded after the device, as an injector does
  bool with_d3d12 = true;
  bool presenting = true;  // through a swap chain; false shows read-back frames with GDI
  long long splash_ms = 0, window_wait_ms = 0, frame_ms = 0;
  CreateVia via = CreateVia::kCommitted;
};

// False, after the usage on stderr, for anything it does not know.
bool ParseOptions(int argc, char** argv, Options* o) {
  auto milliseconds = [&](int* i, long long* out) {
    if (*i + 1 >= argc) return false;
    char* end = nullptr;
    *out = strtoll(argv[*i + 1], &end, 10);
    ++*i;
    return *end == '\0' && *out > 0 && *out <= 60000;
  };
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-module") {
      o->with_module = false;
    } else if (arg == "--module-late") {
      o->module_late = true;
    } else if (arg == "--no-d3d12") {
      o->with_d3d12 = false;
    } else if (arg == "--swap-chain") {
      o->presenting = true;  // the default; kept for the scripts that name it
    } else if (arg == "--readback-display") {
      o->presenting = false;
    } else if (arg == "--splash") {
      ok = milliseconds(&i, &o->splash_ms);
    } else if (arg == "--window-wait") {
      ok = milliseconds(&i, &o->window_wait_ms);
    } else if (arg == "--frame-ms") {
      ok = milliseconds(&i, &o->frame_ms);
    } else if (arg == "--via" && i + 1 < argc && ParseCreateVia(argv[i + 1], &o->via)) {
      ++i;
    } else {
      ok = false;
    }
  }
  if (ok && !(o->splash_ms && o->window_wait_ms) && !(o->module_late && !o->with_module)) return true;
  fprintf(stderr,
          "usage: standin [--no-module | --module-late] [--no-d3d12] [--readback-display]\n"
          "               [--via committed|committed1|committed2|placed1]\n"
          "               [--splash MS | --window-wait MS] [--frame-ms MS]   (MS 1..60000)\n");
  return false;
}

// The device, the scene and the frame renderer. A failure is reported on stderr and the game
// carries on: the commands that need no device still answer, the rest say why they cannot.
void StartDevice(App& app, bool with_d3d12) {
  // --no-d3d12: a game that never loads d3d12.dll at all.
  app.gpu_error = with_d3d12 ? app.gpu.Init() : "d3d12.dll not loaded (--no-d3d12)";
  if (app.gpu_error.empty()) app.gpu_error = app.scene.Init(&app.gpu);
  if (!app.gpu_error.empty()) {
    fprintf(stderr, "standin: no D3D12 device: %s\n", app.gpu_error.c_str());
    fflush(stderr);
    return;
  }
  app.frame_error = app.renderer.Init(&app.gpu, app.scene.visible_heap(), Scene::kPanelSlot);
  if (!app.frame_error.empty()) {
    // The descriptor copies go on; the window shows read-back portraits instead of drawn frames.
    fprintf(stderr, "standin: frames not drawn: %s\n", app.frame_error.c_str());
    fflush(stderr);
  }
}

// --splash: a large splash screen is the process's first window; the game's own comes when it
// closes. --window-wait: no window at first, then a 639-wide launcher, then a hidden loader window,
// then the game's. Runs the windows that come before the game's on their schedule, with their
// messages handled.
void ShowWindowsBeforeTheGame(const Options& o, HWND splash) {
  const DWORD start = GetTickCount(), total = DWORD(o.splash_ms ? o.splash_ms : o.window_wait_ms);
  HWND launcher = nullptr, loader = nullptr;
  for (DWORD now = 0; now < total; now = GetTickCount() - start) {
    if (o.window_wait_ms && !launcher && now >= total / 3)
      launcher = CreateSideWindow(L"Sabletint launcher", 639, true);
    if (o.window_wait_ms && !loader && now >= 2 * total / 3)
      loader = CreateSideWindow(L"Sabletint loader", 1024, false);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  if (splash) DestroyWindow(splash);
}

// A game presents every frame from its window thread; --readback-display shows read-back frames
// with GDI instead, with no swap chain on the window.
void StartPresenting(App& app) {
  std::string error = app.renderer.StartPresenting(app.window.hwnd());
  if (error.empty()) {
    app.window.HandOverToSwapChain();
    app.frame_ms = 0;
    return;
  }
  fprintf(stderr, "standin: frames not presented: %s\n", error.c_str());
  fflush(stderr);
}

// Frames, and between them the command lines, until quit or the end of input.
int RunFrames(App& app) {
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

bool CreateGameWindow(App& app) {
  if (app.window.Create()) return true;
  fprintf(stderr, "standin: could not create the window (error %lu)\n", GetLastError());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static App app;  // static: the module may still run on its own threads while the process ends
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  app.default_via = o.via;

  if (!o.with_module)
    app.module_status = "module: off";
  else if (!o.module_late)
    LoadModule(app);

  // 1 ms timer resolution, as games ask for, so frame waits are not rounded to 15.6 ms on Windows.
  timeBeginPeriod(1);
  HWND splash = o.splash_ms ? CreateSideWindow(L"Sabletint splash", 1024, true) : nullptr;
  // The device before the game's window: the module hooks 3 s after it finds that window, and a
  // device made later than that is not the one it hooks (it makes its own).
  StartDevice(app, o.with_d3d12);
  if (o.with_module && o.module_late) LoadModule(app);
  if (o.splash_ms || o.window_wait_ms) ShowWindowsBeforeTheGame(o, splash);
  if (!CreateGameWindow(app)) return 1;
  if (o.presenting && app.gpu_error.empty()) StartPresenting(app);
  // --frame-ms: a frame at most every MS ms, presenting or not, in place of the default pace.
  if (o.frame_ms) app.frame_ms = DWORD(o.frame_ms);
  return RunFrames(app);
}

#include "standin/app.h"

#include <algorithm>
#include <cstdio>

#include "standin/roster.h"

void App::Frame(FramePixels* capture) {
  std::string error = scene.FillDue();
  // Runs even after a failed fill or without a ready renderer, so the scene's frames go on; only
  // the drawing depends on the error.
  UINT region = scene.Frame();
  if (error.empty() && renderer.ready()) {
    UpdatePanel();
    DWORD now = GetTickCount();
    // Without a swap chain the window shows a drawn frame, read back every 500 ms.
    bool show = !renderer.presents() && (scene.shown() != displayed || now - last_readback >= kReadbackMs);
    FramePixels shown_frame;
    // A caller's capture is used for the window too, so one draw serves both; the local buffer
    // steps in only when the caller gave none.
    if (show && !capture) capture = &shown_frame;
    error = renderer.Draw(region, scene.ShownSide(), capture);
    if (show && error.empty()) {
      // Noted only after a successful draw: after a failure show stays true and the next frame
      // tries again.
      displayed = scene.shown();
      last_readback = now;
      DisplayContent content;
      content.frame = capture->pixels;
      window.SetContent(std::move(content));
    }
  } else if (!renderer.ready()) {
    // Refreshed even with nothing shown, so the text follows releases and cache evictions.
    DWORD now = GetTickCount();
    if (!renderer.presents() && (scene.shown() != displayed || now - last_readback >= kReadbackMs)) RefreshDisplay();
    // The window thread presents every frame even where the runtime draws none.
    if (renderer.presents() && error.empty()) error = renderer.PresentBackground();
  }
  if (!error.empty() && frame_error.empty()) {
    frame_error = error;
    fprintf(stderr, "standin: frame: %s\n", error.c_str());
    fflush(stderr);
  }
}

void App::UpdatePanel() {
  std::vector<std::string> lines;
  const Wrestler* w = FindWrestler(scene.shown());
  if (w && scene.Texture(w->number)) {
    lines = {"#" + std::to_string(w->number), w->name, std::to_string(w->size) + "x" + std::to_string(w->size) + " BC3",
             std::to_string(w->mips) + (w->mips == 1 ? " mip" : " mips") + ", showing " +
                 std::to_string(scene.ShownSide())};
  } else {
    lines = {"no wrestler shown"};
  }
  std::string loaded = "loaded:";
  for (int n : scene.Loaded()) loaded += " " + std::to_string(n);
  lines.push_back("");
  lines.push_back(loaded);
  lines.push_back(module_status);
  std::string error = renderer.SetPanel(lines);
  if (!error.empty() && frame_error.empty()) {
    frame_error = error;
    fprintf(stderr, "standin: panel: %s\n", error.c_str());
    fflush(stderr);
  }
}

void App::RefreshDisplay() {
  DisplayContent content;
  // Noted before the read, unlike in Frame, so a failing readback is repeated only after
  // kReadbackMs or when another portrait is shown.
  displayed = scene.shown();
  last_readback = GetTickCount();
  const Wrestler* w = FindWrestler(displayed);
  ID3D12Resource* texture = scene.Texture(displayed);
  if (w && texture) {
    // The largest level that fits the view: mip 2 (384) of a full chain, all of a one-mip texture.
    UINT mip = DisplayMip(w->size, w->mips);
    uint32_t side = std::max(1u, w->size >> mip);
    PackedMip read;
    std::string error = gpu.Read(texture, mip, &read, scene.State(displayed));
    content.lines = {"#" + std::to_string(w->number), w->name,
                     std::to_string(w->size) + "x" + std::to_string(w->size) + " BC3",
                     std::to_string(w->mips) + (w->mips == 1 ? " mip" : " mips") + ", showing " + std::to_string(side)};
    if (error.empty()) {
      content.has_portrait = true;
      content.pixels = ComposePortrait(read, side);
    } else {
      content.lines.push_back("readback: " + error);
    }
  } else {
    content.lines = {"no wrestler shown"};
  }
  std::string loaded = "loaded:";
  for (int n : scene.Loaded()) loaded += " " + std::to_string(n);
  content.lines.push_back("");
  content.lines.push_back(loaded);
  content.lines.push_back(module_status);
  window.SetContent(std::move(content));
}

bool App::Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return !window.closed();
}

void App::WaitForNextFrame(HANDLE wake) {
  DWORD now = GetTickCount();
  // The signed difference survives the tick counter's wrap: next_frame 5 and now 0xFFFFFFFB give
  // 10 ms, while an overdue frame gives a negative value and no wait.
  DWORD wait = int(next_frame - now) > 0 ? next_frame - now : 0;
  MsgWaitForMultipleObjects(wake ? 1 : 0, &wake, FALSE, wait, QS_ALLINPUT);
}

void App::RunFor(DWORD ms) {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    if (!Pump()) {
      quit = true;
      return;
    }
    if (int(GetTickCount() - next_frame) >= 0) {
      Frame();
      // Counted from the end of the frame, so a slow one delays the next instead of causing a
      // burst to catch up.
      next_frame = GetTickCount() + frame_ms;
    }
    DWORD left = ms - (GetTickCount() - start);
    // The frame may have overrun the period: with ms 100 and 103 elapsed, left wraps to -3 as an
    // int, and waiting on it unsigned would last for weeks.
    if (int(left) <= 0) break;
    DWORD now = GetTickCount();
    DWORD until_frame = int(next_frame - now) > 0 ? next_frame - now : 0;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min(left, until_frame), QS_ALLINPUT);
  }
}

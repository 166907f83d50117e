#include "standin/app.h"

#include <algorithm>

#include "standin/roster.h"

void App::Frame() {
  scene.Frame();
  DWORD now = GetTickCount();
  // Refreshed even with nothing shown, so the text follows releases and cache evictions.
  if (scene.shown() != displayed || now - last_readback >= kReadbackMs) RefreshDisplay();
}

void App::RefreshDisplay() {
  DisplayContent content;
  displayed = scene.shown();
  last_readback = GetTickCount();
  const Wrestler* w = FindWrestler(displayed);
  ID3D12Resource* texture = scene.Texture(displayed);
  if (w && texture) {
    // The largest level that fits the view: mip 2 (384) of a full chain, all of a one-mip texture.
    UINT mip = 0;
    while (mip + 1 < w->mips && (w->size >> mip) > StandinWindow::kView) ++mip;
    uint32_t side = std::max(1u, w->size >> mip);
    PackedMip read;
    std::string error = gpu.Read(texture, mip, &read);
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
      next_frame = GetTickCount() + kFrameMs;
    }
    DWORD left = ms - (GetTickCount() - start);
    if (int(left) <= 0) break;
    DWORD now = GetTickCount();
    DWORD until_frame = int(next_frame - now) > 0 ? next_frame - now : 0;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min(left, until_frame), QS_ALLINPUT);
  }
}

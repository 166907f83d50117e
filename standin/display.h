// The stand-in's window. Where the runtime can draw the frames (standin/frame.h), the swap chain fills
// it; elsewhere it shows the shown portrait as read back from the GPU, composited over a checkerboard.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin/gpu.h"

struct DisplayContent {
  bool has_portrait = false;
  std::vector<std::string> lines;  // text beside the portrait, or below "no wrestler shown"
  std::vector<uint32_t> pixels;    // kView x kView, 0xAARRGGBB top-down, alpha already applied
  // Or the whole client area as a drawn frame showed it (kClientWidth x kClientHeight), shown as it is.
  std::vector<uint32_t> frame;
};

// Decodes a BC3 mip read back from the GPU and composites it, scaled to kView x kView, over a checkerboard.
std::vector<uint32_t> ComposePortrait(const PackedMip& mip, uint32_t side);

// Another top-level window of the game's (a splash screen, a launcher): visible or not, `width`
// wide and 3/4 as high (outer size).
HWND CreateSideWindow(const wchar_t* title, int width, bool visible);

class StandinWindow {
 public:
  static constexpr int kClientWidth = 800, kClientHeight = 600, kView = 512;

  // A visible window titled "Sabletint stand-in" with an 800 x 600 client area.
  bool Create();
  // The game replaces its window: a new one like it is shown, then the old one is destroyed.
  bool Replace();
  HWND hwnd() const { return hwnd_; }
  bool closed() const { return closed_; }
  void SetContent(DisplayContent content);
  // From now on the swap chain draws the client area; painting only validates it.
  void HandOverToSwapChain() { swap_chain_draws_ = true; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Paint(HDC dc);

  HWND hwnd_ = nullptr;
  bool closed_ = false;
  bool swap_chain_draws_ = false;
  DisplayContent content_;
};

/*
 * Shows either a whole drawn frame or a portrait with text beside it, using GDI, until a swap
 * chain takes over the client area. ComposePortrait turns a BC3 mip into view pixels; SetContent
 * stores them and requests a repaint, and Proc routes WM_PAINT to Paint. Window messages find
 * their StandinWindow through the window's user data, so the object must stay at one address while
 * its window exists.
 */
#include "standin/display.h"

#include <algorithm>

#include "image/bc3_decode.h"

// Picks the nearest texel at or before each view pixel: with side 1024, view row 100 reads texel
// row 200, which is row 0 of block row 50. The mip must hold at least one block, since both clamps
// subtract one from a count.
std::vector<uint32_t> ComposePortrait(const PackedMip& mip, uint32_t side) {
  const int view = StandinWindow::kView;
  const uint32_t blocks = mip.row_bytes / 16;
  // Decode whole block rows once, then sample them: the display only needs kView of them at most.
  std::vector<uint32_t> out(size_t(view) * view);
  std::vector<uint8_t> row_rgba;
  // No block row has this number, so the first view row decodes.
  uint32_t decoded_row = UINT32_MAX;
  for (int y = 0; y < view; ++y) {
    uint32_t ty = uint32_t(uint64_t(y) * side / view);
    uint32_t by = ty / 4;
    if (by >= mip.rows) by = mip.rows - 1;
    if (by != decoded_row) {
      // Each 4 x 4 block becomes 64 bytes of RGBA, stored block after block rather than as
      // scanlines; the index for p below relies on that layout.
      row_rgba.assign(size_t(blocks) * 64, 0);
      for (uint32_t bx = 0; bx < blocks; ++bx)
        DecodeBc3Block(&mip.bytes[(size_t(by) * blocks + bx) * 16], &row_rgba[size_t(bx) * 64]);
      decoded_row = by;
    }
    for (int x = 0; x < view; ++x) {
      uint32_t tx = uint32_t(uint64_t(x) * side / view);
      uint32_t bx = std::min(tx / 4, blocks - 1);
      const uint8_t* p = &row_rgba[size_t(bx) * 64 + ((ty % 4) * 4 + (tx % 4)) * 4];
      uint32_t checker = ((x / 16 + y / 16) % 2) ? 0x50 : 0x30;
      uint32_t a = p[3];
      // Blends with rounding: c 200 at alpha 128 over 0x30 gives (25600 + 6096 + 127) / 255 = 124.
      // Alpha 255 returns c and alpha 0 the checker shade exactly.
      auto mix = [&](uint32_t c) { return (c * a + checker * (255 - a) + 127) / 255; };
      out[size_t(y) * view + x] = 0xFF000000u | (mix(p[0]) << 16) | (mix(p[1]) << 8) | mix(p[2]);
    }
  }
  return out;
}

namespace {

constexpr wchar_t kWindowClass[] = L"SabletintStandin", kSideWindowClass[] = L"SabletintStandinSide";

bool RegisterWindowClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  // A class that exists already counts as success, because Replace and repeated side windows
  // register the same name again.
  return RegisterClassW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Draws top-down rows of 32-bit BGRX pixels at (x, y), one screen pixel each.
void DrawPixels(HDC dc, int x, int y, int width, int height, const uint32_t* pixels) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  StretchDIBits(dc, x, y, width, height, 0, 0, width, height, pixels, &info, DIB_RGB_COLORS, SRCCOPY);
}

}  // namespace

// DefWindowProcW destroys this window on WM_CLOSE, so the returned handle can go stale; a
// StandinWindow merely records the request.
HWND CreateSideWindow(const wchar_t* title, int width, bool visible) {
  if (!RegisterWindowClass(kSideWindowClass, DefWindowProcW)) return nullptr;
  HWND hwnd = CreateWindowW(kSideWindowClass, title, WS_OVERLAPPEDWINDOW, 0, 0, width, width * 3 / 4, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  if (hwnd && visible) {
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
  }
  return hwnd;
}

bool StandinWindow::Create() {
  if (!RegisterWindowClass(kWindowClass, Proc)) return false;
  DWORD style = WS_OVERLAPPEDWINDOW;
  // The wanted client area; AdjustWindowRect grows it by borders and title bar, and its left and
  // top turn negative, hence the subtractions below.
  RECT rect = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRect(&rect, style, FALSE);
  hwnd_ = CreateWindowW(kWindowClass, L"Sabletint stand-in", style, 0, 0, rect.right - rect.left,
                        rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) return false;
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  return true;
}

bool StandinWindow::Replace() {
  HWND old = hwnd_;
  if (!Create()) {
    // Create has overwritten hwnd_ by now, with null if the window itself failed; the old window
    // is still alive and stays in use.
    hwnd_ = old;
    return false;
  }
  // Its messages must not reach this object once it is gone.
  SetWindowLongPtrW(old, GWLP_USERDATA, 0);
  DestroyWindow(old);
  InvalidateRect(hwnd_, nullptr, FALSE);
  return true;
}

void StandinWindow::SetContent(DisplayContent content) {
  content_ = std::move(content);
  if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
}

LRESULT CALLBACK StandinWindow::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Null for messages that arrive before WM_NCCREATE, and again once Replace has cleared it, so
  // each use checks.
  auto* self = reinterpret_cast<StandinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      // BeginPaint and EndPaint run even when nothing is drawn; without them the area stays
      // invalid and WM_PAINT keeps coming.
      if (self && !self->swap_chain_draws_) self->Paint(dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the background is erased, so Windows does not blank the area between paints.
      return 1;
    case WM_CLOSE:
      if (self) self->closed_ = true;
      // Not passed on to DefWindowProcW, which would destroy the window; it stays until its owner
      // acts on closed().
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void StandinWindow::Paint(HDC dc) {
  // A frame needs exactly 800 x 600 = 480000 pixels; an empty or differently sized one falls
  // through to the portrait layout.
  if (content_.frame.size() == size_t(kClientWidth) * kClientHeight) {
    DrawPixels(dc, 0, 0, kClientWidth, kClientHeight, content_.frame.data());
    return;
  }
  // Drawn into a memory bitmap first so that the 500 ms refreshes do not flicker.
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, kClientWidth, kClientHeight);
  HGDIOBJ old_bitmap = SelectObject(mem, bitmap);
  RECT all = {0, 0, kClientWidth, kClientHeight};
  HBRUSH background = CreateSolidBrush(RGB(24, 26, 32));
  FillRect(mem, &all, background);
  DeleteObject(background);

  // Centred vertically: (600 - 512) / 2 = 44. Text beside a portrait starts at x = 24 + 512 + 20 =
  // 556.
  const int left = 24, top = (kClientHeight - kView) / 2;
  SetBkMode(mem, TRANSPARENT);
  SetTextColor(mem, RGB(230, 230, 230));
  HFONT font = CreateFontW(22, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
  HGDIOBJ old_font = SelectObject(mem, font);
  int text_x = left, text_y = top;
  if (content_.has_portrait && content_.pixels.size() == size_t(kView) * kView) {
    DrawPixels(mem, left, top, kView, kView, content_.pixels.data());
    text_x = left + kView + 20;
  } else {
    text_x = left + 40;
    text_y = kClientHeight / 2 - 40;
  }
  for (const std::string& line : content_.lines) {
    TextOutA(mem, text_x, text_y, line.c_str(), static_cast<int>(line.size()));
    text_y += 30;
  }
  BitBlt(dc, 0, 0, kClientWidth, kClientHeight, mem, 0, 0, SRCCOPY);
  // GDI will not properly free an object that is still selected into a context, so the old font
  // and bitmap go back first.
  SelectObject(mem, old_font);
  DeleteObject(font);
  SelectObject(mem, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(mem);
}

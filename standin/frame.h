// What the player sees: every frame draws the shown portrait through a real pipeline, sampling the
// descriptor that the frame's copies put into the shader-visible heap, into the window's swap chain.
// A descriptor copy or view that went wrong therefore shows as wrong pixels.
#pragma once
#include <windows.h>
#include <d3d12.h>
#include <dxgi1_6.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin/gpu.h"

// The picture of one frame, read back from the GPU: top-down rows of 0xAARRGGBB.
struct FramePixels {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

class FrameRenderer {
 public:
  // Where and how large the portrait is drawn in the client area, and the side panel of text.
  static constexpr int kClientWidth = 800, kClientHeight = 600;
  static constexpr int kViewLeft = 24, kViewTop = 44, kView = 512;
  static constexpr int kPanelLeft = kViewLeft + kView + 20;
  // Below 256 wide: the module's texture log ignores it, as it ignores the game's small UI textures.
  static constexpr int kPanelWidth = kClientWidth - kPanelLeft;
  // The portrait's place among the frame's descriptors: after block 0's four, the third of its block.
  static constexpr UINT kPortraitInRegion = 6;

  // The root signature and the pipeline, then a test frame into a target of its own: only when that
  // frame shows what its descriptor table names is the renderer ready. Until StartPresenting, every
  // frame is drawn into that target. The panel's descriptor is written at `panel_slot` of the
  // shader-visible heap.
  std::string Init(Gpu* gpu, ID3D12DescriptorHeap* visible_heap, UINT panel_slot);
  // From now on frames go into a swap chain of the window and are presented: drawn ones where the
  // renderer is ready, elsewhere the background colour alone, so the window's thread presents
  // every frame on every runtime, as a game's does.
  std::string StartPresenting(HWND hwnd);
  // The swap chain lets go of its window (before the game replaces it); frames go into the own target.
  void StopPresenting();
  bool presents() const { return swap_chain_ != nullptr; }
  // Presents made since the start, each returned without failure.
  uint64_t present_count() const { return present_count_; }
  // Where the renderer is not ready: one frame of the background colour, presented.
  std::string PresentBackground();
  bool ready() const { return ready_; }

  // Draws one frame from the 8 descriptors at `first_slot` of the shader-visible heap; the portrait
  // is the 7th (index 6), a texture `side` texels wide at its view's first level; side 0 draws none.
  // With `capture`, the back buffer is copied into a read-back buffer before it is presented.
  std::string Draw(UINT first_slot, uint32_t side, FramePixels* capture);

  // Text for the side panel, drawn with GDI and uploaded when it changes.
  std::string SetPanel(const std::vector<std::string>& lines);

 private:
  std::string CreatePipeline();
  std::string CreateSwapChain(HWND hwnd);
  std::string Present();
  // Records one frame drawn into `target` (left in `rest`), with `capture` its copy into the
  // read-back buffer, runs it and waits for it.
  std::string DrawFrameInto(ID3D12Resource* target, D3D12_RESOURCE_STATES rest, UINT rtv_index, UINT first_slot,
                            uint32_t side, FramePixels* capture);
  std::string UploadPanel(const std::vector<uint8_t>& coverage);

  Gpu* gpu_ = nullptr;
  ID3D12DescriptorHeap* visible_heap_ = nullptr;
  ComPtr<IDXGISwapChain3> swap_chain_;
  uint64_t present_count_ = 0;
  // Present(1, 0), as games present with vertical sync: the window thread spends much of each
  // frame inside Present, the time in which a DXGI factory made on another thread can block it.
  static constexpr UINT kSyncInterval = 1;
  static constexpr UINT kBuffers = 2;
  ComPtr<ID3D12Resource> targets_[kBuffers];
  // The test frame's target, and every frame's when there is no swap chain; RTV index kBuffers.
  ComPtr<ID3D12Resource> probe_target_;
  bool ready_ = false;
  ComPtr<ID3D12DescriptorHeap> rtv_heap_;
  ComPtr<ID3D12RootSignature> root_signature_;
  ComPtr<ID3D12PipelineState> pipeline_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Resource> panel_;
  ComPtr<ID3D12Resource> readback_;
  UINT panel_slot_ = 0;
  bool panel_filled_ = false;
  std::vector<std::string> panel_lines_;
};

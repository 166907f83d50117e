// What the game keeps for drawing: the loaded portraits, a CPU-only descriptor heap with their
// views among views of small textures, and the shader-visible heap it copies them into every frame.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin/creation.h"
#include "standin/gpu.h"

class Scene {
 public:
  // Loaded portraits beyond this many push out the one shown longest ago (never the shown one).
  static constexpr int kCacheSize = 4;
  // The shader-visible heap: two regions of 8 that the frames copy into (one for each copy
  // method, so a copy that went wrong leaves its region without the portrait), then the panel.
  static constexpr UINT kRegionSlots = 8;
  static constexpr UINT kSimpleRegion = 0, kCopiesRegion = kRegionSlots;
  static constexpr UINT kPanelSlot = 2 * kRegionSlots;
  static constexpr UINT kVisibleSlots = kPanelSlot + 1;
  // The portrait's place in a region: block 0 first, then the shown wrestler's block.
  static constexpr UINT kBlockSlots = 4;
  static constexpr UINT kPortraitSlot = 2;
  static constexpr UINT kPortraitInRegion = kBlockSlots + kPortraitSlot;

  std::string Init(Gpu* gpu);
  // Loads the portrait when it is not loaded (created `via` the given method), then copies its
  // descriptor every frame.
  std::string Show(int number, CreateVia via = CreateVia::kCommitted);
  void Hide() { shown_ = 0; }
  // Drops the stand-in's reference and overwrites its view with a null view. A shown portrait stops being shown.
  std::string Release(int number);
  // Writes the game's own pixels into a loaded portrait again.
  std::string Redraw(int number);
  // New portraits stay unfilled this long after their creation.
  void SetFillDelay(DWORD ms) { fill_delay_ms_ = ms; }
  // From now on portraits rest in PIXEL_SHADER_RESOURCE between frames, not in COMMON.
  std::string KeepInShaderState();
  // Fills the portraits whose delay is over.
  std::string FillDue();
  // The descriptor copies of one frame; returns the first visible-heap slot of the region they filled.
  UINT Frame();

  int shown() const { return shown_; }
  // Loaded numbers, oldest show first.
  std::vector<int> Loaded() const;
  // Null when not loaded.
  ID3D12Resource* Texture(int number) const;
  // The state a loaded portrait rests in between frames.
  D3D12_RESOURCE_STATES State(int number) const;
  // The width of the shown portrait's view at its first level (0 when nothing is shown): the view
  // starts at the largest level that fits the 512 x 512 square on screen.
  uint32_t ShownSide() const;
  uint64_t frames() const { return frame_; }
  ID3D12DescriptorHeap* visible_heap() const { return visible_heap_.Get(); }

 private:
  struct Portrait {
    int number;
    ComPtr<ID3D12Resource> texture;
    ComPtr<ID3D12Heap> heap;  // a placed portrait's own heap
    D3D12_RESOURCE_STATES state;
    bool filled;
    DWORD fill_at;
  };
  static constexpr UINT kSmallTextures = 4;

  D3D12_CPU_DESCRIPTOR_HANDLE CpuSlot(UINT block, UINT slot) const;
  D3D12_CPU_DESCRIPTOR_HANDLE VisibleSlot(UINT index) const;
  void WriteView(ID3D12Resource* texture, DXGI_FORMAT format, UINT first_mip, UINT mips,
                 D3D12_CPU_DESCRIPTOR_HANDLE at);
  std::string Fill(Portrait& p);
  void EvictBeyondCache();
  Portrait* Find(int number);
  const Portrait* Find(int number) const;

  Gpu* gpu_ = nullptr;
  ComPtr<ID3D12DescriptorHeap> cpu_heap_;
  ComPtr<ID3D12DescriptorHeap> visible_heap_;
  ComPtr<ID3D12Resource> small_[kSmallTextures];
  std::vector<Portrait> loaded_;  // oldest show first
  int shown_ = 0;
  uint64_t frame_ = 0;
  DWORD fill_delay_ms_ = 0;
  D3D12_RESOURCE_STATES rest_state_ = D3D12_RESOURCE_STATE_COMMON;
};

// The first mip level that fits the 512 x 512 square: 2 (384) of a full 1536 chain, 0 of one mip.
UINT DisplayMip(uint32_t size, uint16_t mips);

// What the game keeps for drawing: the loaded portraits, a CPU-only descriptor heap with their
// views among views of small textures, and the shader-visible heap it copies them into every frame.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "standin/gpu.h"

class Scene {
 public:
  // Loaded portraits beyond this many push out the one shown longest ago (never the shown one).
  static constexpr int kCacheSize = 4;

  std::string Init(Gpu* gpu);
  // Loads the portrait when it is not loaded, then copies its descriptor every frame.
  std::string Show(int number);
  void Hide() { shown_ = 0; }
  // Drops the stand-in's reference and overwrites its view with a null view. A shown portrait stops being shown.
  std::string Release(int number);
  // The descriptor copies of one frame.
  void Frame();

  int shown() const { return shown_; }
  // Loaded numbers, oldest show first.
  std::vector<int> Loaded() const;
  // Null when not loaded.
  ID3D12Resource* Texture(int number) const;
  uint64_t frames() const { return frame_; }

 private:
  struct Portrait {
    int number;
    ComPtr<ID3D12Resource> texture;
  };
  // Slots of one block of the CPU heap: [small, small, portrait, small]. Block 0 has a fourth
  // small texture in place of a portrait and is copied on every frame, shown or not.
  static constexpr UINT kBlockSlots = 4;
  static constexpr UINT kPortraitSlot = 2;
  static constexpr UINT kSmallTextures = 4;

  D3D12_CPU_DESCRIPTOR_HANDLE CpuSlot(UINT block, UINT slot) const;
  D3D12_CPU_DESCRIPTOR_HANDLE VisibleSlot(UINT index) const;
  void WriteView(ID3D12Resource* texture, DXGI_FORMAT format, UINT mips, D3D12_CPU_DESCRIPTOR_HANDLE at);
  void EvictBeyondCache();

  Gpu* gpu_ = nullptr;
  ComPtr<ID3D12DescriptorHeap> cpu_heap_;
  ComPtr<ID3D12DescriptorHeap> visible_heap_;
  ComPtr<ID3D12Resource> small_[kSmallTextures];
  std::vector<Portrait> loaded_;  // oldest show first
  int shown_ = 0;
  uint64_t frame_ = 0;
};

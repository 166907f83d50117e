#pragma once
// What the observation tests share, and the transfer and control-loop tests build on: one real
// device with the module's hooks installed, empty module tables for each case, a clock the test
// sets, and a hand-made COM object for the cases a real one cannot show.
#include <gtest/gtest.h>

#include <d3d12.h>

#include "common/module_state.h"
#include "common/seams.h"
#include "hooks/device_hooks.h"
#include "observe/render_registry.h"
#include "observe/texture_log.h"
#include "observe/view_table.h"
#include "tests/support/ref_count.h"
#include "standin/texture_desc.h"

namespace observe_test {

// The hooks stay installed for the whole process, as in the game; the device is made after them,
// so every call through it runs a hook.
inline ID3D12Device* HookedDevice() {
  static ID3D12Device* device = [] {
    LoadLibraryW(L"d3d12.dll");
    ResetPatchedVtablesForTest();
    ID3D12Device* made = nullptr;
    if (InstallDeviceHooks())
      D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&made));
    return made;
  }();
  return device;
}

inline DWORD g_now = 100000;
inline DWORD WINAPI FakeTick() { return g_now; }

// Every table empty, the clock under the test's control and the increment of the real runtime.
class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = HookedDevice();
    ASSERT_NE(device_, nullptr);
    saved_seams_ = Seams;
    Seams.tick_count = &FakeTick;
    g_now = 100000;
    LoadTick = 0;
    ResetAll();
  }
  void TearDown() override {
    ResetAll();
    Seams = saved_seams_;
  }
  static void ResetAll() {
    ResetRenderRegistryForTest();
    ResetViewTableForTest();
    ResetTexLogForTest();
    DescriptorIncrement = 32;
  }

  ID3D12Device* device_ = nullptr;
  PlatformSeams saved_seams_;
};

struct TextureShape {
  UINT64 width;
  UINT height;
  UINT16 mips;
  DXGI_FORMAT format;
  UINT16 array = 1;
};

// A committed texture in a default heap through the hooked device; null when the runtime refuses.
inline ID3D12Resource* MakeTexture(ID3D12Device* device, const TextureShape& shape, HRESULT* hr_out = nullptr,
                                   D3D12_HEAP_TYPE heap_type = D3D12_HEAP_TYPE_DEFAULT) {
  const D3D12_HEAP_PROPERTIES heap = HeapOfType(heap_type);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(shape.width, shape.height, shape.mips, shape.format);
  desc.DepthOrArraySize = shape.array;
  ID3D12Resource* resource = nullptr;
  HRESULT hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                               __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource));
  if (hr_out) *hr_out = hr;
  return resource;
}

// A game's views in a CPU-only heap of `cpu_count` descriptors and the shader-visible heap of
// `visible_count` it copies them into, as it draws. The handles are the runtime's own, so the
// module is told the runtime's step (DescriptorIncrement). `made` is false when the runtime
// refused a heap.
struct ViewHeaps {
  ViewHeaps(ID3D12Device* device, UINT cpu_count, UINT visible_count) {
    cpu_heap = Make(device, cpu_count, D3D12_DESCRIPTOR_HEAP_FLAG_NONE);
    visible_heap = Make(device, visible_count, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE);
    made = cpu_heap && visible_heap;
    if (!made) return;
    increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    DescriptorIncrement = increment;
    cpu = cpu_heap->GetCPUDescriptorHandleForHeapStart();
    visible = visible_heap->GetCPUDescriptorHandleForHeapStart();
  }
  ~ViewHeaps() {
    if (cpu_heap) cpu_heap->Release();
    if (visible_heap) visible_heap->Release();
  }
  ViewHeaps(const ViewHeaps&) = delete;
  ViewHeaps& operator=(const ViewHeaps&) = delete;

  // The descriptor `index` of the CPU-only heap.
  D3D12_CPU_DESCRIPTOR_HANDLE At(UINT index) const { return {cpu.ptr + SIZE_T(index) * increment}; }

  ID3D12DescriptorHeap* cpu_heap = nullptr;
  ID3D12DescriptorHeap* visible_heap = nullptr;
  bool made = false;
  UINT increment = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu = {};      // the CPU-only heap's first descriptor
  D3D12_CPU_DESCRIPTOR_HANDLE visible = {};  // the shader-visible heap's first descriptor

 private:
  static ID3D12DescriptorHeap* Make(ID3D12Device* device, UINT count, D3D12_DESCRIPTOR_HEAP_FLAGS flags) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, count, flags, 0};
    ID3D12DescriptorHeap* heap = nullptr;
    if (FAILED(device->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&heap))))
      return nullptr;
    return heap;
  }
};

// A COM object that counts its references and answers QueryInterface as told.
struct FakeUnknown {
  struct Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(FakeUnknown*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(FakeUnknown*);
    ULONG(STDMETHODCALLTYPE* Release)(FakeUnknown*);
  };
  const Vtbl* vtbl = &kVtbl;
  LONG refs = 1;
  int query_calls = 0;
  bool query_fails = false;

  static HRESULT STDMETHODCALLTYPE Query(FakeUnknown* self, REFIID, void** out) {
    ++self->query_calls;
    if (self->query_fails) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    ++self->refs;
    *out = self;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE Add(FakeUnknown* self) { return ++self->refs; }
  static ULONG STDMETHODCALLTYPE Rel(FakeUnknown* self) { return --self->refs; }
  static constexpr Vtbl kVtbl = {&Query, &Add, &Rel};

  ID3D12Device* AsDevice() { return reinterpret_cast<ID3D12Device*>(this); }
  ID3D12Resource* AsResource() { return reinterpret_cast<ID3D12Resource*>(this); }
};

}  // namespace observe_test

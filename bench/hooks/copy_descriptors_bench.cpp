// What the CopyDescriptorsSimple hook adds to the game's hottest call: the hooked call against the
// runtime's own routine, on the real device under Wine. Prints figures; judges nothing.
#include <windows.h>

#include <d3d12.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/module_state.h"
#include "hooks/device_hooks.h"
#include "observe/render_registry.h"
#include "observe/view_table.h"
#include "tests/support/texture_desc.h"

namespace {

using CopySimpleFn = void(STDMETHODCALLTYPE*)(ID3D12Device*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE,
                                              D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_DESCRIPTOR_HEAP_TYPE);

constexpr int kRepetitions = 9;
constexpr UINT kHeapSize = 4096;

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  return double(b.QuadPart - a.QuadPart) / double(frequency.QuadPart);
}

// Median nanoseconds per call over several repetitions of `calls` calls.
template <typename Call>
double MedianNs(int calls, Call call) {
  std::vector<double> runs;
  for (int r = 0; r < kRepetitions; ++r) {
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < calls; ++i) call();
    QueryPerformanceCounter(&end);
    runs.push_back(Seconds(start, end) * 1e9 / calls);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  LoadLibraryW(L"d3d12.dll");
  if (!InstallDeviceHooks()) {
    printf("could not install the hooks\n");
    return 1;
  }
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                               reinterpret_cast<void**>(&device)))) {
    printf("no device\n");
    return 1;
  }
  auto unhooked = reinterpret_cast<CopySimpleFn>(FindSavedRoutine(device, 9));

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = kHeapSize;
  ID3D12DescriptorHeap* cpu_heap = nullptr;
  ID3D12DescriptorHeap* visible_heap = nullptr;
  device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&cpu_heap));
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&visible_heap));
  if (!cpu_heap || !visible_heap) {
    printf("no descriptor heaps\n");
    return 1;
  }
  const UINT increment = DescriptorIncrement;
  const D3D12_CPU_DESCRIPTOR_HANDLE cpu = cpu_heap->GetCPUDescriptorHandleForHeapStart();
  const D3D12_CPU_DESCRIPTOR_HANDLE visible = visible_heap->GetCPUDescriptorHandleForHeapStart();
  auto at = [&](UINT index) { return D3D12_CPU_DESCRIPTOR_HANDLE{cpu.ptr + SIZE_T(index) * increment}; };

  // 64 textures registered as renders (their own shape does not matter to the copy path), with
  // views at both ends of the heap so that the bounds span it all.
  std::vector<ID3D12Resource*> textures;
  D3D12_HEAP_PROPERTIES heap = HeapOfType(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(64, 64, 1, DXGI_FORMAT_BC3_UNORM);
  for (int i = 0; i < kMaxRenders; ++i) {
    ID3D12Resource* t = nullptr;
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&t));
    if (!t) {
      printf("texture %d failed\n", i);
      return 1;
    }
    textures.push_back(t);
  }
  auto track_renders = [&] {
    for (int i = 0; i < kMaxRenders; ++i) {
      void* out = textures[i];
      RegisterRender(device, D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out);
      UINT slot = i < 32 ? UINT(i) : kHeapSize - 64 + UINT(i);
      device->CreateShaderResourceView(textures[i], nullptr, at(slot));
    }
  };

  struct Scenario {
    const char* name;
    bool renders;
    UINT first;  // source start, as a heap index
  };
  const Scenario scenarios[] = {
      {"no render tracked", false, 1000},
      {"64 renders, range misses them", true, 1000},
      {"64 renders, every descriptor a hit", true, 0},
  };
  const UINT counts[] = {1, 8, 32};

  printf("CopyDescriptorsSimple on the real device, median of %d runs (ns)\n", kRepetitions);
  printf("%-36s %5s %12s %12s %12s %14s\n", "case", "n", "unhooked", "hooked", "added/call", "added/descr.");
  for (const Scenario& s : scenarios) {
    ResetViewTableForTest();
    ResetRenderRegistryForTest();
    if (s.renders) track_renders();
    for (UINT n : counts) {
      const int calls = n == 1 ? 100000 : 20000;
      double base = MedianNs(calls, [&] {
        unhooked(device, n, visible, at(s.first), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
      });
      double hooked = MedianNs(calls, [&] {
        device->CopyDescriptorsSimple(n, visible, at(s.first), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
      });
      printf("%-36s %5u %12.1f %12.1f %12.1f %14.2f\n", s.name, n, base, hooked, hooked - base, (hooked - base) / n);
    }
  }
  printf("copies counted: %d\n", TotalViewCopies());
  return 0;
}

#pragma once
// What the D3D12 runtime under test offers, asked of a device of the test's own, so that a test
// expects what this runtime implies instead of what one runtime does (Debian 12's Wine 8 offers
// only the base device and an increment of 32; Debian 13's Wine 10 answers up to ID3D12Device9,
// all on the base device's table, with an increment of 16).
#include <d3d12.h>

#include <string>
#include <utility>
#include <vector>

#include "hooks/d3d12_newer.h"

struct ExpectedHookLine {
  std::string method;
  int position;     // in the device's table
  std::string via;  // the interface whose table was patched: "Device", "Device4", ...
};

struct RuntimeFacts {
  int device_level = 0;                 // the newest of ID3D12Device4, 8 and 10 the device answers to; 0 for none
  int vtables = 1;                      // distinct tables among those interfaces
  UINT increment = 0;                   // CBV/SRV/UAV descriptor increment
  std::vector<ExpectedHookLine> hooks;  // the module's "hooked" lines at start-up, in order
};

inline RuntimeFacts AskRuntime() {
  struct Method {
    const char* name;
    int position;
    int level;  // the first device interface that has it
  };
  // The creation and descriptor methods the module hooks, in the order it patches them.
  static const Method kMethods[] = {
      {"CreateCommittedResource", 27, 0},   {"CreatePlacedResource", 29, 0},     {"CreateReservedResource", 30, 0},
      {"CreateCommittedResource1", 53, 4},  {"CreateCommittedResource2", 69, 8}, {"CreatePlacedResource1", 70, 8},
      {"CreateCommittedResource3", 76, 10}, {"CreatePlacedResource2", 77, 10},   {"CreateShaderResourceView", 18, 0},
      {"CopyDescriptorsSimple", 24, 0},     {"CopyDescriptors", 23, 0},
  };
  static const std::pair<const GUID*, int> kNewer[] = {
      {&kIID_ID3D12Device4, 4}, {&kIID_ID3D12Device8, 8}, {&kIID_ID3D12Device10, 10}};

  RuntimeFacts facts;
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                               reinterpret_cast<void**>(&device))) ||
      !device)
    return facts;
  facts.increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  std::vector<std::pair<void*, int>> patched;  // (table, position) already hooked
  auto patch = [&](void* iface, int level, const std::string& via) {
    void* table = *static_cast<void**>(iface);
    bool new_table = true;
    for (auto& p : patched) new_table &= p.first != table;
    if (new_table && !patched.empty()) ++facts.vtables;
    for (const Method& m : kMethods) {
      if (m.level > level) continue;
      bool done = false;
      for (auto& p : patched) done |= p.first == table && p.second == m.position;
      if (done) continue;
      patched.push_back({table, m.position});
      facts.hooks.push_back({m.name, m.position, via});
    }
  };
  patch(device, 0, "Device");
  for (const auto& [iid, level] : kNewer) {
    void* iface = nullptr;
    if (SUCCEEDED(device->QueryInterface(*iid, &iface)) && iface) {
      patch(iface, level, "Device" + std::to_string(level));
      facts.device_level = level;
      static_cast<IUnknown*>(iface)->Release();
    }
  }
  device->Release();
  return facts;
}

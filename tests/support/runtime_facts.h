#pragma once
// What the D3D12 runtime under test offers, asked of a device of the test's own, so that a test
// expects what this runtime implies instead of what one runtime does (Debian 12's Wine 8 offers
// only the base device and an increment of 32; Debian 13's Wine 10 answers up to ID3D12Device9,
// all on the base device's table, with an increment of 16); and what the module's start-up
// "hooked" lines must show on it.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/hook_slot.h"
#include "hooks/d3d12_newer.h"

struct RuntimeFacts {
  int device_level = 0;  // the newest of ID3D12Device4, 8 and 10 the device answers to; 0 for none
  int vtables = 1;       // distinct tables among those interfaces
  UINT increment = 0;    // CBV/SRV/UAV descriptor increment
};

// The newer device interfaces the module asks for, with their levels.
inline const std::pair<const GUID*, int> kNewerDeviceLevels[] = {
    {&kIID_ID3D12Device4, 4}, {&kIID_ID3D12Device8, 8}, {&kIID_ID3D12Device10, 10}};

inline RuntimeFacts AskRuntime() {
  RuntimeFacts facts;
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                               reinterpret_cast<void**>(&device))) ||
      !device)
    return facts;
  facts.increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  std::set<void*> tables = {*reinterpret_cast<void**>(device)};
  for (const auto& [iid, level] : kNewerDeviceLevels) {
    void* iface = nullptr;
    if (SUCCEEDED(device->QueryInterface(*iid, &iface)) && iface) {
      tables.insert(*static_cast<void**>(iface));
      facts.device_level = level;
      static_cast<IUnknown*>(iface)->Release();
    }
  }
  facts.vtables = static_cast<int>(tables.size());
  device->Release();
  return facts;
}

// One "hooked METHOD via INTERFACE vtable TABLE [POSITION]" line.
struct HookedLine {
  std::string method;
  std::string via;    // the interface whose table was patched: "Device", "Device4", ...
  std::string table;  // 16 hex digits
  int position = -1;
};

inline bool ParseHookedLine(const std::string& body, HookedLine* out) {
  static const std::regex form(R"(hooked (\w+) via (Device\d*) vtable ([0-9A-F]{16}) \[(\d+)\])");
  std::smatch m;
  if (!std::regex_match(body, m, form)) return false;
  *out = {m[1], m[2], m[3], std::stoi(m[4])};
  return true;
}

// "Device" is level 0, "Device4" level 4.
inline int InterfaceLevel(const std::string& via) { return via == "Device" ? 0 : std::stoi(via.substr(6)); }

// The start-up's "hooked" lines on this runtime, whatever their order within an interface: each
// names a hook table row at its position, patched through an interface the runtime offers at the
// row's level or above; no entry of a table is hooked twice; every row the device's level reaches
// is hooked, the base device's first; the lines name every distinct table of the runtime.
inline void ExpectHookedLines(const std::vector<std::string>& bodies, const RuntimeFacts& runtime) {
  std::set<std::pair<std::string, std::string>> entries;  // (method, table)
  std::set<std::string> methods;
  std::set<std::string> tables;
  size_t leading_base_lines = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    HookedLine line;
    if (!ParseHookedLine(bodies[i], &line)) {
      ADD_FAILURE() << "not a hooked line: " << bodies[i];
      continue;
    }
    const HookSlotRow* row = nullptr;
    for (const HookSlotRow& r : kHookSlotRows)
      if (line.method == r.method) row = &r;
    if (!row) {
      ADD_FAILURE() << "no such hook: " << bodies[i];
      continue;
    }
    EXPECT_EQ(line.position, row->position) << bodies[i];
    EXPECT_GE(InterfaceLevel(line.via), row->level) << bodies[i];
    EXPECT_LE(InterfaceLevel(line.via), runtime.device_level) << bodies[i];
    EXPECT_TRUE(entries.insert({line.method, line.table}).second) << "hooked twice: " << bodies[i];
    methods.insert(line.method);
    tables.insert(line.table);
    if (i == leading_base_lines && line.via == "Device") ++leading_base_lines;
  }
  size_t base_rows = 0;
  for (const HookSlotRow& r : kHookSlotRows) {
    base_rows += r.level == 0;
    EXPECT_EQ(methods.count(r.method), r.level <= runtime.device_level ? 1u : 0u) << r.method;
  }
  EXPECT_EQ(leading_base_lines, base_rows) << "the base device's rows come first";
  EXPECT_EQ(tables.size(), static_cast<size_t>(runtime.vtables));
}

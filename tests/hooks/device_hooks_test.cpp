// The hooks on the real runtime: installed from a device of the module's own, they serve every
// device of the process and change no result.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/module_state.h"
#include "hooks/device_hooks.h"
#include "standin/texture_desc.h"
#include "tests/support/log_capture.h"
#include "tests/support/runtime_facts.h"

namespace {

ID3D12Resource* MakeTexture(ID3D12Device* device, D3D12_HEAP_TYPE heap_type, HRESULT* hr) {
  D3D12_HEAP_PROPERTIES heap = HeapOfType(heap_type);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(512, 512, 1, DXGI_FORMAT_BC3_UNORM);
  ID3D12Resource* resource = nullptr;
  *hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                        __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource));
  return resource;
}

// The table of each interface the runtime offers: the interface's level, and its first word.
std::vector<std::pair<int, void**>> OfferedTables(ID3D12Device* device) {
  std::vector<std::pair<int, void**>> tables = {{0, *reinterpret_cast<void***>(device)}};
  for (const auto& [iid, level] : kNewerDeviceLevels) {
    void* iface = nullptr;
    if (SUCCEEDED(device->QueryInterface(*iid, &iface)) && iface) {
      tables.push_back({level, *static_cast<void***>(iface)});
      static_cast<IUnknown*>(iface)->Release();
    }
  }
  return tables;
}

std::string TableText(void** table) {
  char text[17];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(table)));
  return text;
}

TEST(DeviceHooks, InstallPatchesLevelZeroOnceAndCallsThrough) {
  LoadLibraryW(L"d3d12.dll");
  const RuntimeFacts runtime = AskRuntime();
  LogCapture log;
  ResetPatchedVtablesForTest();
  ASSERT_TRUE(InstallDeviceHooks());
  auto lines = log.Lines();
  // Six hooks on the base device, then those of the newer interfaces this runtime offers.
  ASSERT_GE(lines.size(), 2u);
  std::vector<std::string> hooked;
  for (const std::string& line : lines)
    if (line.rfind("hooked ", 0) == 0) hooked.push_back(line);
  ExpectHookedLines(hooked, runtime);
  const std::string& summary = lines.back();
  EXPECT_NE(summary.find(" supports up to ID3D12Device" + std::to_string(runtime.device_level) + "; " +
                         std::to_string(runtime.vtables) + " vtable(s) patched"),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.rfind("device ", 0), 0u);
  EXPECT_EQ(DescriptorIncrement.load(), runtime.increment);

  // A device made afterwards shares the patched table and still works through it.
  ID3D12Device* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(
      D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&device))));
  // Each entry the device's interfaces reach holds its hook, and the line that told of it names its table.
  for (const auto& [level, table] : OfferedTables(device)) {
    for (const HookSpec& row : HookTable) {
      if (row.min_level > level) continue;
      EXPECT_EQ(table[row.method_position], row.hook) << row.name << " through level " << level;
      const std::string told = "hooked " + std::string(row.name) + " via ";
      bool named = false;
      for (const std::string& line : hooked)
        named |= line.rfind(told, 0) == 0 && line.find(" vtable " + TableText(table) + " [") != std::string::npos;
      EXPECT_TRUE(named) << row.name << " in the table of level " << level;
    }
  }
  HRESULT hr = E_FAIL;
  ID3D12Resource* texture = MakeTexture(device, D3D12_HEAP_TYPE_DEFAULT, &hr);
  EXPECT_EQ(hr, S_OK);
  ASSERT_NE(texture, nullptr);
  D3D12_RESOURCE_DESC desc = texture->GetDesc();
  EXPECT_EQ(desc.Width, 512u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_BC3_UNORM);
  texture->Release();
  // A texture in an upload heap: a refused creation still returns the runtime's own failure.
  ID3D12Resource* refused = MakeTexture(device, D3D12_HEAP_TYPE_UPLOAD, &hr);
  EXPECT_LT(hr, 0);
  EXPECT_EQ(refused, nullptr);
  device->Release();
}

}  // namespace

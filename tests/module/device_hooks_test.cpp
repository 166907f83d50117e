// The hooks on the real runtime: installed from a device of the module's own, they serve every
// device of the process and change no result.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <string>
#include <vector>

#include "common/module_state.h"
#include "hooks/device_hooks.h"
#include "log_capture.h"
#include "tests/run/runtime_facts.h"
#include "standin/texture_desc.h"

namespace {

ID3D12Resource* MakeTexture(ID3D12Device* device, D3D12_HEAP_TYPE heap_type, HRESULT* hr) {
  D3D12_HEAP_PROPERTIES heap = HeapOfType(heap_type);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(512, 512, 1, DXGI_FORMAT_BC3_UNORM);
  ID3D12Resource* resource = nullptr;
  *hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                        __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource));
  return resource;
}

TEST(DeviceHooks, InstallPatchesLevelZeroOnceAndCallsThrough) {
  LoadLibraryW(L"d3d12.dll");
  const RuntimeFacts runtime = AskRuntime();
  const size_t hooks = runtime.hooks.size();
  LogCapture log;
  ResetPatchedVtablesForTest();
  ASSERT_TRUE(InstallDeviceHooks());
  auto lines = log.Lines();
  // Six hooks on the base device, then those of the newer interfaces this runtime offers.
  ASSERT_EQ(lines.size(), hooks + 1);
  const char* names[] = {"CreateCommittedResource",  "CreatePlacedResource",  "CreateReservedResource",
                         "CreateShaderResourceView", "CopyDescriptorsSimple", "CopyDescriptors"};
  const char* positions[] = {"[27]", "[29]", "[30]", "[18]", "[24]", "[23]"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].rfind(std::string("hooked ") + names[i] + " via Device vtable ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(positions[i]), std::string::npos) << lines[i];
  }
  for (size_t i = 6; i < hooks; ++i) {
    const ExpectedHookLine& h = runtime.hooks[i];
    EXPECT_EQ(lines[i].rfind("hooked " + h.method + " via " + h.via + " vtable ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("[" + std::to_string(h.position) + "]"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[hooks].find(" supports up to ID3D12Device" + std::to_string(runtime.device_level) + "; " +
                              std::to_string(runtime.vtables) + " vtable(s) patched"),
            std::string::npos)
      << lines[hooks];
  EXPECT_EQ(lines[hooks].rfind("device ", 0), 0u);
  EXPECT_EQ(DescriptorIncrement.load(), runtime.increment);

  // A device made afterwards shares the patched table and still works through it.
  ID3D12Device* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(
      D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&device))));
  EXPECT_EQ((*reinterpret_cast<void***>(device))[27], HookTable[0].hook);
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

// The device exercises behind `selftest`, `decoys` and `stress`: creations the module sees but
// must leave unchanged.
#include <atomic>
#include <thread>

#include "standin/app.h"

namespace {

// One creation attempt and its outcome. It owns a reference to the resource, so the texture lives
// as long as the record or a copy of it. `name` is a bare pointer and must outlive the record; the
// callers pass literals.
struct Created {
  const char* name;
  HRESULT hr;
  ComPtr<ID3D12Resource> resource;
};

// "name=0x00000000/512x512/fmt28/mips1", or "name=0x80070057/-" without a resource.
std::string Describe(const Created& c) {
  std::string text = std::string(c.name) + "=" + HexResult(c.hr);
  if (!c.resource) return text + "/-";
  D3D12_RESOURCE_DESC d = c.resource->GetDesc();
  return text + "/" + std::to_string(d.Width) + "x" + std::to_string(d.Height) + "/fmt" + std::to_string(d.Format) +
         "/mips" + std::to_string(d.MipLevels);
}

// A failure is recorded in hr rather than returned early, so one refused creation does not stop
// the rest of an exercise.
Created Committed(ID3D12Device* device, const char* name, const D3D12_RESOURCE_DESC& desc, D3D12_HEAP_TYPE type,
                  D3D12_RESOURCE_STATES state) {
  Created c{name, S_OK, nullptr};
  D3D12_HEAP_PROPERTIES props = HeapProperties(type);
  c.hr =
      device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, IID_PPV_ARGS(&c.resource));
  return c;
}

// A placed texture at offset 0 of a heap of its own; *heap_hr tells how the heap fared.
Created Placed(ID3D12Device* device, const char* name, const D3D12_RESOURCE_DESC& desc, ComPtr<ID3D12Heap>* heap,
               HRESULT* heap_hr) {
  Created c{name, S_OK, nullptr};
  // The device decides how much room the texture takes and how it must be aligned; the heap below
  // is made to exactly that.
  D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &desc);
  D3D12_HEAP_DESC heap_desc = {};
  heap_desc.SizeInBytes = info.SizeInBytes;
  heap_desc.Properties = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  heap_desc.Alignment = info.Alignment;
  heap_desc.Flags = D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES;
  *heap_hr = device->CreateHeap(&heap_desc, IID_PPV_ARGS(heap->GetAddressOf()));
  if (FAILED(*heap_hr)) {
    // Without a heap there is nothing to place in, so the heap's code becomes the texture's result
    // too.
    c.hr = *heap_hr;
    return c;
  }
  c.hr = device->CreatePlacedResource(heap->Get(), 0, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                      IID_PPV_ARGS(&c.resource));
  return c;
}

// `desc` is taken by value, so the layout change stays local. No heap is involved: a reserved
// texture is an address range without memory until tiles are mapped, and none are mapped here.
Created Reserved(ID3D12Device* device, const char* name, D3D12_RESOURCE_DESC desc) {
  // Reserved textures must use the tiled layout.
  desc.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
  Created c{name, S_OK, nullptr};
  c.hr = device->CreateReservedResource(&desc, D3D12_RESOURCE_STATE_COMMON, nullptr, IID_PPV_ARGS(&c.resource));
  return c;
}

}  // namespace

// Tries each kind of creation once, then both ways of copying a descriptor, and reports all codes
// in one reply. The reply starts with "ok" even if creations failed; the reader has to look at the
// codes. Nothing is stored in `app`, so the objects are released on return.
std::string SelfTest(App& app) {
  ID3D12Device* device = app.gpu.device();
  std::vector<Created> made;
  made.push_back(Committed(device, "committed", Texture2DDesc(512, 512, 1, DXGI_FORMAT_R8G8B8A8_UNORM),
                           D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON));
  ComPtr<ID3D12Heap> heap;
  HRESULT heap_hr = S_OK;
  made.push_back(Placed(device, "placed", Texture2DDesc(512, 512, 1, DXGI_FORMAT_BC3_UNORM), &heap, &heap_hr));
  made.push_back(Reserved(device, "reserved", Texture2DDesc(1024, 1024, 1, DXGI_FORMAT_BC3_UNORM)));
  made.push_back(Committed(device, "buffer", BufferDesc(65536), D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON));

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 4;
  ComPtr<ID3D12DescriptorHeap> cpu_heap, visible_heap;
  // Two heaps are needed because a copy's source must lie in a heap that is not shader-visible.
  HRESULT cpu_hr = device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&cpu_heap));
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  HRESULT visible_hr = device->CreateDescriptorHeap(&heap_desc, IID_PPV_ARGS(&visible_heap));
  std::string views = "views=skipped";
  // made[0] is the "committed" texture because it was pushed first; inserting another creation
  // before it changes which resource is viewed.
  if (SUCCEEDED(cpu_hr) && SUCCEEDED(visible_hr) && made[0].resource) {
    D3D12_CPU_DESCRIPTOR_HANDLE src = cpu_heap->GetCPUDescriptorHandleForHeapStart();
    D3D12_CPU_DESCRIPTOR_HANDLE dst = visible_heap->GetCPUDescriptorHandleForHeapStart();
    // With a null description the view takes its format and mip levels from the texture itself.
    device->CreateShaderResourceView(made[0].resource.Get(), nullptr, src);
    device->CopyDescriptorsSimple(1, dst, src, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_CPU_DESCRIPTOR_HANDLE dst2 = dst;
    // Descriptor size differs between devices, so slot 1 is reached by the device's increment and
    // not by a fixed size.
    dst2.ptr += app.gpu.srv_increment();
    UINT one = 1;
    // The same view goes to slot 0 through the simple call and to slot 1 through the general one,
    // here with one range of length one on each side.
    device->CopyDescriptors(1, &dst2, &one, 1, &src, &one, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    views = "views=done";
  }

  std::string reply = "ok";
  for (const Created& c : made) reply += " " + Describe(c);
  reply += " heap=" + HexResult(heap_hr) + " cpuheap=" + HexResult(cpu_hr) + " visibleheap=" + HexResult(visible_hr) +
           " " + views;
  return reply;
}

// Unlike SelfTest, this keeps what it makes: successes go to app.decoys and the heap to
// app.decoy_heaps, so a second call adds a second set. Nine creations are tried; if just the
// upload texture is refused, the reply is "ok created=8 failed=1" followed by its name and code.
std::string MakeDecoys(App& app) {
  ID3D12Device* device = app.gpu.device();
  std::vector<Created> made;
  made.push_back(
      Committed(device, "target",
                Texture2DDesc(1920, 1080, 1, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET),
                D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_RENDER_TARGET));
  made.push_back(Committed(device, "bc7", Texture2DDesc(2048, 2048, 1, DXGI_FORMAT_BC7_UNORM), D3D12_HEAP_TYPE_DEFAULT,
                           D3D12_RESOURCE_STATE_COMMON));
  ComPtr<ID3D12Heap> heap;
  HRESULT heap_hr = S_OK;
  made.push_back(Placed(device, "wide", Texture2DDesc(2048, 1024, 1, DXGI_FORMAT_BC3_UNORM), &heap, &heap_hr));
  // The placed texture lives in this heap's memory, so the heap is kept along with the decoys.
  if (heap) app.decoy_heaps.push_back(heap);
  // Eleven levels are the full chain for 1024: halving ten times reaches 1.
  made.push_back(Reserved(device, "chain1024", Texture2DDesc(1024, 1024, 11, DXGI_FORMAT_BC3_UNORM)));
  made.push_back(Committed(device, "small", Texture2DDesc(512, 512, 1, DXGI_FORMAT_BC3_UNORM), D3D12_HEAP_TYPE_DEFAULT,
                           D3D12_RESOURCE_STATE_COMMON));
  // A format the texture log has no short name for.
  made.push_back(Committed(device, "unnamed", Texture2DDesc(512, 512, 1, DXGI_FORMAT_R16G16_FLOAT),
                           D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON));
  made.push_back(
      Committed(device, "upload", BufferDesc(65536), D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ));
  made.push_back(
      Committed(device, "buffer", BufferDesc(1 << 20), D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON));
  // A texture in an upload heap: every runtime refuses it (only buffers live there). Odd sizes and
  // too many mip levels are no use here: vkd3d 1.14 accepts a 258 x 258 BC3, 1.6 12 levels on 512.
  made.push_back(Committed(device, "uploadtexture", Texture2DDesc(512, 512, 1, DXGI_FORMAT_R8G8B8A8_UNORM),
                           D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ));

  int created = 0, failed = 0;
  std::string failures;
  for (Created& c : made) {
    if (SUCCEEDED(c.hr) && c.resource) {
      ++created;
      app.decoys.push_back(c.resource);
    } else {
      ++failed;
      failures += " " + std::string(c.name) + "=" + HexResult(c.hr);
    }
  }
  return "ok created=" + std::to_string(created) + " failed=" + std::to_string(failed) + failures;
}

// Each worker creates and at once releases its textures, so at most `threads` of them are held
// here at a time, however large the count. Created and failed add up to threads * per_thread: 4
// threads of 1000 give 4000.
std::string Stress(App& app, int threads, int per_thread) {
  ID3D12Device* device = app.gpu.device();
  // `running` starts at the full count, before any thread exists. If workers raised it themselves,
  // the loop below could read zero and end before the first one started.
  std::atomic<int> created{0}, failed{0}, running{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Captures by reference, which holds because the joins below come before these locals go away.
    workers.emplace_back([&] {
      D3D12_HEAP_PROPERTIES props = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
      D3D12_RESOURCE_DESC desc = Texture2DDesc(256, 256, 1, DXGI_FORMAT_R8G8B8A8_UNORM);
      for (int i = 0; i < per_thread; ++i) {
        ComPtr<ID3D12Resource> texture;
        HRESULT hr = device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                     nullptr, IID_PPV_ARGS(&texture));
        (SUCCEEDED(hr) ? created : failed).fetch_add(1);
      }
      // Has to stay the worker's last step, as the main thread stops drawing when the count
      // reaches zero.
      running.fetch_sub(1);
    });
  }
  // The main thread keeps copying descriptors as fast as it can, so the hooks meet both at once.
  for (unsigned turn = 0; running.load() > 0; ++turn) {
    app.Frame();
    // Pump runs on turns 0, 64, 128 and so on, leaving nearly all turns to frames alone.
    if (turn % 64 == 0) app.Pump();
  }
  // A zero count means the work is done, not that the threads have exited; destroying a
  // std::thread that is still joinable would terminate the program.
  for (auto& w : workers) w.join();
  std::string reply = "ok created=" + std::to_string(created.load());
  // The failure count appears in the reply just when it is not zero.
  if (failed.load()) reply += " failed=" + std::to_string(failed.load());
  return reply;
}

/*
 * Creates a portrait texture along one of four routes, picked by CreateVia, and reports failure as
 * text. The plain route calls the base device; the other three query it for a newer interface and
 * call that through its virtual table by position, since the header does not declare the methods.
 * ParseCreateVia and CreateViaName translate between the routes and their words. The positions,
 * function types and ResourceDesc1 form one binary contract with the runtime and have to change
 * together.
 */
#include "standin/creation.h"

namespace {

// What mingw-w64's d3d12.h lacks, from the published D3D12 documentation: the interface ids, the
// newer description, and the methods' places in the device's virtual table (IUnknown's three first).
constexpr GUID kIidDevice4 = {0xe865df17, 0xa9ee, 0x46f9, {0xa4, 0x63, 0x30, 0x98, 0x31, 0x5a, 0xa2, 0xe5}};
constexpr GUID kIidDevice8 = {0x9218e6bb, 0xf944, 0x4f7e, {0xa7, 0x5c, 0xb1, 0xb2, 0xc7, 0xb7, 0x01, 0xf3}};
constexpr size_t kCreateCommittedResource1 = 53;  // ID3D12Device4
constexpr size_t kCreateCommittedResource2 = 69;  // ID3D12Device8
constexpr size_t kCreatePlacedResource1 = 70;     // ID3D12Device8

struct MipRegion {
  UINT width, height, depth;
};
// The runtime reads this struct through a raw pointer, so field order and sizes must match its own
// newer description exactly; the compiler cannot check that here.
struct ResourceDesc1 {
  D3D12_RESOURCE_DESC base;  // the same leading fields
  MipRegion sampler_feedback_mip_region;
};

using CommittedResource1Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const D3D12_HEAP_PROPERTIES*, D3D12_HEAP_FLAGS,
                                                         const D3D12_RESOURCE_DESC*, D3D12_RESOURCE_STATES,
                                                         const D3D12_CLEAR_VALUE*, IUnknown* protected_session, REFIID,
                                                         void**);
using CommittedResource2Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, const D3D12_HEAP_PROPERTIES*, D3D12_HEAP_FLAGS,
                                                         const ResourceDesc1*, D3D12_RESOURCE_STATES,
                                                         const D3D12_CLEAR_VALUE*, IUnknown* protected_session, REFIID,
                                                         void**);
using PlacedResource1Fn = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, ID3D12Heap*, UINT64, const ResourceDesc1*,
                                                      D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*, REFIID, void**);

// A COM object begins with a pointer to its virtual table; the entry at `position` is cast to Fn.
// A wrong position or signature still compiles and then calls some other method. The result is a
// plain function, so callers pass the object again as first argument.
template <typename Fn>
Fn Method(IUnknown* object, size_t position) {
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[position]);
}

}  // namespace

// Compares with CreateViaName, so the spellings live in one place. *via keeps its value when no
// name matches.
bool ParseCreateVia(const std::string& name, CreateVia* via) {
  for (CreateVia v : {CreateVia::kCommitted, CreateVia::kCommitted1, CreateVia::kCommitted2, CreateVia::kPlaced1})
    if (name == CreateViaName(v)) {
      *via = v;
      return true;
    }
  return false;
}

const char* CreateViaName(CreateVia via) {
  switch (via) {
    case CreateVia::kCommitted1:
      return "committed1";
    case CreateVia::kCommitted2:
      return "committed2";
    case CreateVia::kPlaced1:
      return "placed1";
    default:
      return "committed";
  }
}

std::string CreateTexture(ID3D12Device* device, CreateVia via, const D3D12_RESOURCE_DESC& desc,
                          D3D12_RESOURCE_STATES state, ComPtr<ID3D12Resource>* texture, ComPtr<ID3D12Heap>* heap) {
  D3D12_HEAP_PROPERTIES props = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  // Drops whatever *texture held before anything is tried, so even the "offers no" return leaves
  // it empty. *heap is touched on the placed route alone.
  void** out = reinterpret_cast<void**>(texture->ReleaseAndGetAddressOf());
  const IID& iid = __uuidof(ID3D12Resource);
  if (via == CreateVia::kCommitted) {
    HRESULT hr = device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr, iid, out);
    return FAILED(hr) ? Failed("CreateCommittedResource(portrait)", hr) : "";
  }
  // committed2 and placed1 both sit on the Device8 interface; committed1 needs just Device4.
  const bool level8 = via != CreateVia::kCommitted1;
  ComPtr<IUnknown> newer;
  if (FAILED(
          device->QueryInterface(level8 ? kIidDevice8 : kIidDevice4, reinterpret_cast<void**>(newer.GetAddressOf()))) ||
      !newer)
    return level8 ? "the device offers no ID3D12Device8" : "the device offers no ID3D12Device4";
  // An all-zero region is what a texture without sampler feedback passes.
  ResourceDesc1 desc1 = {desc, {0, 0, 0}};
  HRESULT hr = S_OK;
  if (via == CreateVia::kCommitted1) {
    hr = Method<CommittedResource1Fn>(newer.Get(), kCreateCommittedResource1)(newer.Get(), &props, D3D12_HEAP_FLAG_NONE,
                                                                              &desc, state, nullptr, nullptr, iid, out);
    return FAILED(hr) ? Failed("CreateCommittedResource1(portrait)", hr) : "";
  }
  if (via == CreateVia::kCommitted2) {
    hr = Method<CommittedResource2Fn>(newer.Get(), kCreateCommittedResource2)(
        newer.Get(), &props, D3D12_HEAP_FLAG_NONE, &desc1, state, nullptr, nullptr, iid, out);
    return FAILED(hr) ? Failed("CreateCommittedResource2(portrait)", hr) : "";
  }
  // Size and alignment come from the device, because a texture's footprint in a heap includes
  // padding that its dimensions do not show.
  D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &desc);
  D3D12_HEAP_DESC heap_desc = {};
  heap_desc.SizeInBytes = info.SizeInBytes;
  heap_desc.Properties = props;
  heap_desc.Alignment = info.Alignment;
  // Devices of resource heap tier 1 cannot mix buffers, render targets and other textures in one
  // heap, so the heap has to name its one category.
  heap_desc.Flags = D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES;
  hr = device->CreateHeap(&heap_desc, IID_PPV_ARGS(heap->ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return Failed("CreateHeap(portrait)", hr);
  hr = Method<PlacedResource1Fn>(newer.Get(), kCreatePlacedResource1)(newer.Get(), heap->Get(), 0, &desc1, state,
                                                                      nullptr, iid, out);
  return FAILED(hr) ? Failed("CreatePlacedResource1(portrait)", hr) : "";
}

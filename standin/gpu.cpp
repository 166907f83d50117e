// The one source file that defines the D3D12 and DXGI interface IDs: mingw-w64's import
// libraries lack them.
#include <initguid.h>

#include "standin/gpu.h"

#include <cstdio>
#include <cstring>

// Eight hex digits and the prefix make ten characters, which fit the buffer with their closing
// zero: E_FAIL gives "0x80004005".
std::string HexResult(HRESULT hr) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Failed(const char* step, HRESULT hr) { return std::string(step) + " failed " + HexResult(hr); }

// D3D12 prescribes these values for a buffer: height, depth, mip count and sample count of 1, no
// format and a row-major layout. Only the width varies.
D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

// The fields left at zero mean "unknown", as the standard heap types require; mask 1 names the
// first GPU node.
D3D12_HEAP_PROPERTIES HeapProperties(D3D12_HEAP_TYPE type) {
  D3D12_HEAP_PROPERTIES props = {};
  props.Type = type;
  props.CreationNodeMask = 1;
  props.VisibleNodeMask = 1;
  return props;
}

// The event is null when Init stopped before making it.
Gpu::~Gpu() {
  if (fence_event_) CloseHandle(fence_event_);
}

namespace {
using CreateDeviceFn = HRESULT(WINAPI*)(IUnknown*, D3D_FEATURE_LEVEL, REFIID, void**);
using SerializeRootSignatureFn = HRESULT(WINAPI*)(const D3D12_ROOT_SIGNATURE_DESC*, D3D_ROOT_SIGNATURE_VERSION,
                                                  ID3DBlob**, ID3DBlob**);
}  // namespace

// Has to succeed before the other methods are used. It returns at the first step that fails, with
// that step's name in the message.
std::string Gpu::Init() {
  // Loaded here rather than imported, so that a run without a device has no d3d12.dll at all.
  d3d12_ = LoadLibraryW(L"d3d12.dll");
  // The Win32 error is wrapped as an HRESULT: a missing file, error 126, reads 0x8007007E.
  if (!d3d12_) return "LoadLibrary(d3d12.dll) failed " + HexResult(HRESULT_FROM_WIN32(GetLastError()));
  // Going through void* keeps compilers from warning about a cast between unlike function types.
  auto create_device =
      reinterpret_cast<CreateDeviceFn>(reinterpret_cast<void*>(GetProcAddress(d3d12_, "D3D12CreateDevice")));
  if (!create_device) return "d3d12.dll has no D3D12CreateDevice";
  ComPtr<IDXGIFactory1> factory1;
  HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory1));
  if (FAILED(hr)) return Failed("CreateDXGIFactory1", hr);
  // EnumAdapterByGpuPreference exists only from IDXGIFactory6 on, so a system without that
  // interface ends here.
  hr = factory1.As(&factory_);
  if (FAILED(hr)) return Failed("QueryInterface(IDXGIFactory6)", hr);
  ComPtr<IDXGIAdapter1> adapter;
  // Takes the first adapter and tries no other: if it cannot make a device of feature level 11.0,
  // Init fails.
  hr = factory_->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_UNSPECIFIED, IID_PPV_ARGS(&adapter));
  if (FAILED(hr)) return Failed("EnumAdapterByGpuPreference", hr);
  hr = create_device(adapter.Get(), D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device_));
  if (FAILED(hr)) return Failed("D3D12CreateDevice", hr);

  D3D12_COMMAND_QUEUE_DESC queue_desc = {};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  hr = device_->CreateCommandQueue(&queue_desc, IID_PPV_ARGS(&queue_));
  if (FAILED(hr)) return Failed("CreateCommandQueue", hr);
  hr = device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator_));
  if (FAILED(hr)) return Failed("CreateCommandAllocator", hr);
  hr = device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr, IID_PPV_ARGS(&list_));
  if (FAILED(hr)) return Failed("CreateCommandList", hr);
  // Lists are created open, and ResetCopyList needs a closed one.
  list_->Close();
  hr = device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(&fence_));
  if (FAILED(hr)) return Failed("CreateFence", hr);
  // An auto-reset event that starts unsignalled: each successful wait clears it for the next.
  fence_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!fence_event_) return Failed("CreateEvent", HRESULT_FROM_WIN32(GetLastError()));
  // The distance between descriptors depends on the device, so it has to be asked for rather than
  // assumed.
  srv_increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  return "";
}

// Looks the function up in the loaded d3d12.dll, so Init must have loaded it. If the export is
// missing, neither blob is touched.
HRESULT Gpu::SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, ComPtr<ID3DBlob>* blob,
                                    ComPtr<ID3DBlob>* errors) const {
  auto serialize = reinterpret_cast<SerializeRootSignatureFn>(
      reinterpret_cast<void*>(GetProcAddress(d3d12_, "D3D12SerializeRootSignature")));
  if (!serialize) return E_NOTIMPL;
  return serialize(desc, D3D_ROOT_SIGNATURE_VERSION_1, blob->GetAddressOf(), errors->GetAddressOf());
}

// Keeps a buffer that is large enough, and otherwise replaces it without carrying over its
// contents. The GPU must be done with the old one, which holds because Upload and Read wait for
// their copies. The capacity is zeroed along with the release, so a failed creation leaves no
// buffer and no claimed size.
std::string Gpu::EnsureBuffer(D3D12_HEAP_TYPE type, uint64_t bytes, ComPtr<ID3D12Resource>* buffer,
                              uint64_t* capacity) {
  if (*buffer && *capacity >= bytes) return "";
  buffer->Reset();
  *capacity = 0;
  // Grown in whole MiB so that portraits of every shape share one buffer after the first.
  uint64_t size = (bytes + (1u << 20) - 1) & ~uint64_t((1u << 20) - 1);
  // Traced for 1,500,000 bytes: adding 1,048,575 gives 2,548,575, and clearing the low 20 bits
  // leaves 2,097,152, which is 2 MiB.
  D3D12_HEAP_PROPERTIES props = HeapProperties(type);
  D3D12_RESOURCE_DESC desc = BufferDesc(size);
  // These are the states D3D12 demands for the two heap types, and such buffers stay in them.
  D3D12_RESOURCE_STATES state =
      type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ : D3D12_RESOURCE_STATE_COPY_DEST;
  HRESULT hr = device_->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                                IID_PPV_ARGS(buffer->GetAddressOf()));
  if (FAILED(hr)) return Failed("CreateCommittedResource(buffer)", hr);
  *capacity = size;
  return "";
}

std::string Gpu::Submit() { return ExecuteAndWait(list_.Get()); }

// Takes a list that is still open and leaves it closed. Since it returns success only when the GPU
// has finished, callers may then reset the allocator, reuse the buffers or map the results.
std::string Gpu::ExecuteAndWait(ID3D12GraphicsCommandList* list) {
  HRESULT hr = list->Close();
  if (FAILED(hr)) return Failed("Close", hr);
  ID3D12CommandList* lists[] = {list};
  queue_->ExecuteCommandLists(1, lists);
  // Each submission gets a higher value, so a completed value at or above it proves that this work
  // is done.
  ++fence_value_;
  hr = queue_->Signal(fence_.Get(), fence_value_);
  if (FAILED(hr)) return Failed("Signal", hr);
  // When the GPU has already passed the value, the event is not armed and no wait is needed.
  if (fence_->GetCompletedValue() < fence_value_) {
    hr = fence_->SetEventOnCompletion(fence_value_, fence_event_);
    if (FAILED(hr)) return Failed("SetEventOnCompletion", hr);
    // The limit of 10 seconds turns a hung GPU into an error instead of blocking the thread for
    // good.
    if (WaitForSingleObject(fence_event_, 10000) != WAIT_OBJECT_0) return "fence wait timed out";
  }
  return "";
}

// Covers all subresources at once, so every mip level must be in `before`. D3D12 rejects a
// transition whose two states are equal.
D3D12_RESOURCE_BARRIER TransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                                         D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  return barrier;
}

// Readies the stand-in's one command list for the next barriers and copies of Upload, Read or
// Transition (each waits for the last, so the allocator is free).
static std::string ResetCopyList(ID3D12CommandAllocator* allocator, ID3D12GraphicsCommandList* list) {
  // The allocator goes first, as the list starts recording into it with its own Reset; the list
  // must be closed by then.
  HRESULT hr = allocator->Reset();
  if (FAILED(hr)) return Failed("CommandAllocator::Reset", hr);
  hr = list->Reset(allocator, nullptr);
  if (FAILED(hr)) return Failed("CommandList::Reset", hr);
  return "";
}

// D3D12 does not report a texture's state, so the caller has to know `from`.
std::string Gpu::Transition(ID3D12Resource* texture, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
  if (!device_) return "no device";
  std::string error = ResetCopyList(allocator_.Get(), list_.Get());
  if (!error.empty()) return error;
  D3D12_RESOURCE_BARRIER barrier = TransitionBarrier(texture, from, to);
  list_->ResourceBarrier(1, &barrier);
  return Submit();
}

// Copies the mips row by row into the shared upload buffer, then records the GPU copy into the
// texture between barriers from `from` and to `to`. It waits for the copy, so upload_ is free
// again for the next call.
std::string Gpu::Upload(ID3D12Resource* texture, const std::vector<PackedMip>& mips, D3D12_RESOURCE_STATES from,
                        D3D12_RESOURCE_STATES to) {
  if (!device_) return "no device";
  D3D12_RESOURCE_DESC desc = texture->GetDesc();
  UINT count = static_cast<UINT>(mips.size());
  // The limit of 16 is the size of the arrays below; the largest 2D texture, 16384 texels wide,
  // has 15 levels.
  if (count == 0 || count > 16 || count != desc.MipLevels) return "mip count does not match the texture";
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layouts[16];
  UINT rows[16];
  UINT64 row_sizes[16];
  UINT64 total = 0;
  // Gives each level's place in one buffer, with its tight row size and its padded RowPitch. For
  // block-compressed formats a row is a row of blocks, so 256 texels of height make 64 rows.
  device_->GetCopyableFootprints(&desc, 0, count, 0, layouts, rows, row_sizes, &total);
  for (UINT i = 0; i < count; ++i)
    if (rows[i] != mips[i].rows || row_sizes[i] != mips[i].row_bytes) return "mip data does not match the footprints";
  std::string error = EnsureBuffer(D3D12_HEAP_TYPE_UPLOAD, total, &upload_, &upload_capacity_);
  if (!error.empty()) return error;

  uint8_t* mapped = nullptr;
  // The empty range says that the CPU will only write.
  D3D12_RANGE nothing_read = {0, 0};
  HRESULT hr = upload_->Map(0, &nothing_read, reinterpret_cast<void**>(&mapped));
  if (FAILED(hr)) return Failed("Map(upload)", hr);
  for (UINT i = 0; i < count; ++i)
    for (UINT r = 0; r < rows[i]; ++r)
      memcpy(mapped + layouts[i].Offset + uint64_t(r) * layouts[i].Footprint.RowPitch,
             mips[i].bytes.data() + uint64_t(r) * mips[i].row_bytes, mips[i].row_bytes);
  upload_->Unmap(0, nullptr);

  error = ResetCopyList(allocator_.Get(), list_.Get());
  if (!error.empty()) return error;
  // A texture already in COPY_DEST must not get a barrier from that state to itself.
  if (from != D3D12_RESOURCE_STATE_COPY_DEST) {
    D3D12_RESOURCE_BARRIER barrier = TransitionBarrier(texture, from, D3D12_RESOURCE_STATE_COPY_DEST);
    list_->ResourceBarrier(1, &barrier);
  }
  for (UINT i = 0; i < count; ++i) {
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = texture;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // For the first array slice, the subresource index is the mip level.
    dst.SubresourceIndex = i;
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = upload_.Get();
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint = layouts[i];
    list_->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }
  D3D12_RESOURCE_BARRIER barrier = TransitionBarrier(texture, D3D12_RESOURCE_STATE_COPY_DEST, to);
  list_->ResourceBarrier(1, &barrier);
  return Submit();
}

// Only records the copy. The caller sees to it that the texture can be read as a copy source and
// that the layout fits the buffer.
void RecordCopyToBuffer(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, UINT subresource,
                        ID3D12Resource* buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& layout) {
  D3D12_TEXTURE_COPY_LOCATION dst = {};
  dst.pResource = buffer;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  dst.PlacedFootprint = layout;
  D3D12_TEXTURE_COPY_LOCATION src = {};
  src.pResource = texture;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  src.SubresourceIndex = subresource;
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
}

// Copies one mip level into the shared read-back buffer, waits for it, and hands it out with the
// row padding removed. `out` is written only after the copy and the mapping have succeeded.
std::string Gpu::Read(ID3D12Resource* texture, UINT subresource, PackedMip* out, D3D12_RESOURCE_STATES state) {
  if (!device_) return "no device";
  D3D12_RESOURCE_DESC desc = texture->GetDesc();
  // Comparing with the mip count keeps the index within the first array slice.
  if (subresource >= desc.MipLevels) return "no such mip level";
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout;
  UINT rows = 0;
  UINT64 row_size = 0, total = 0;
  device_->GetCopyableFootprints(&desc, subresource, 1, 0, &layout, &rows, &row_size, &total);
  std::string error = EnsureBuffer(D3D12_HEAP_TYPE_READBACK, total, &readback_, &readback_capacity_);
  if (!error.empty()) return error;

  error = ResetCopyList(allocator_.Get(), list_.Get());
  if (!error.empty()) return error;
  // From COMMON the copy promotes the texture by itself; from any other state it needs barriers.
  const bool barriers = state != D3D12_RESOURCE_STATE_COMMON;
  D3D12_RESOURCE_BARRIER to_copy = TransitionBarrier(texture, state, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Puts the texture back into the state the caller named, so a read leaves that state as it was.
  D3D12_RESOURCE_BARRIER back = TransitionBarrier(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, state);
  if (barriers) list_->ResourceBarrier(1, &to_copy);
  RecordCopyToBuffer(list_.Get(), texture, subresource, readback_.Get(), layout);
  if (barriers) list_->ResourceBarrier(1, &back);
  error = Submit();
  if (!error.empty()) return error;

  uint8_t* mapped = nullptr;
  // The range tells the driver which bytes the CPU is about to read.
  D3D12_RANGE read = {0, static_cast<SIZE_T>(total)};
  HRESULT hr = readback_->Map(0, &read, reinterpret_cast<void**>(&mapped));
  if (FAILED(hr)) return Failed("Map(readback)", hr);
  out->row_bytes = static_cast<uint32_t>(row_size);
  out->rows = rows;
  out->bytes.resize(uint64_t(rows) * row_size);
  for (UINT r = 0; r < rows; ++r)
    memcpy(out->bytes.data() + uint64_t(r) * row_size, mapped + layout.Offset + uint64_t(r) * layout.Footprint.RowPitch,
           row_size);
  // Nothing was written through the mapping, so there is nothing to pass back.
  D3D12_RANGE nothing_written = {0, 0};
  readback_->Unmap(0, &nothing_written);
  return "";
}

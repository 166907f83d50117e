// The stand-in's own device, queue and copy helpers: everything the game does with the GPU
// outside its descriptor copies. All of it runs on the main thread.
#pragma once
#include <windows.h>
#include <d3d12.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

#include <cstdint>
#include <string>
#include <vector>

// Texture2DDesc: the tests describe their textures with the same routine.
#include "standin/texture_desc.h"

using Microsoft::WRL::ComPtr;

// "0x887A0004": the HRESULT form every reply uses.
std::string HexResult(HRESULT hr);
// "STEP failed 0x…": what the stand-in answers when a device call fails.
std::string Failed(const char* step, HRESULT hr);

// One mip level as tightly packed rows (no pitch padding), in the texture's own format.
struct PackedMip {
  uint32_t row_bytes = 0;
  uint32_t rows = 0;
  std::vector<uint8_t> bytes;
};

D3D12_RESOURCE_DESC BufferDesc(uint64_t bytes);
D3D12_HEAP_PROPERTIES HeapProperties(D3D12_HEAP_TYPE type);
// A barrier moving every subresource of the resource from one state to the other.
D3D12_RESOURCE_BARRIER TransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                                         D3D12_RESOURCE_STATES after);
// Records the copy of one subresource of a texture (in COPY_SOURCE, or promoted from COMMON) into a
// buffer laid out as GetCopyableFootprints gave.
void RecordCopyToBuffer(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, UINT subresource,
                        ID3D12Resource* buffer, const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& layout);

class Gpu {
 public:
  ~Gpu();
  // Loads d3d12.dll and makes the device (DXGI factory 6, first adapter, feature level 11_0), a
  // direct queue, one command list and a fence. Returns "" or the failing step.
  std::string Init();
  ID3D12Device* device() const { return device_.Get(); }
  ID3D12CommandQueue* queue() const { return queue_.Get(); }
  IDXGIFactory6* factory() const { return factory_.Get(); }
  UINT srv_increment() const { return srv_increment_; }
  HRESULT SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, ComPtr<ID3DBlob>* blob,
                                 ComPtr<ID3DBlob>* errors) const;

  // Fills every mip of a texture that is in state `from` through the stand-in's upload buffer and
  // leaves it in `to`. From COMMON, copies promote it implicitly (the module copies without barriers).
  std::string Upload(ID3D12Resource* texture, const std::vector<PackedMip>& mips,
                     D3D12_RESOURCE_STATES from = D3D12_RESOURCE_STATE_COPY_DEST,
                     D3D12_RESOURCE_STATES to = D3D12_RESOURCE_STATE_COMMON);
  // Reads one subresource of a texture kept in `state` back into tightly packed rows.
  std::string Read(ID3D12Resource* texture, UINT subresource, PackedMip* out,
                   D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COMMON);
  // Moves a texture from one state to another and waits until that is done.
  std::string Transition(ID3D12Resource* texture, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to);
  // Closes a recorded direct command list, runs it on the queue and waits for it.
  std::string ExecuteAndWait(ID3D12GraphicsCommandList* list);

 private:
  std::string EnsureBuffer(D3D12_HEAP_TYPE type, uint64_t bytes, ComPtr<ID3D12Resource>* buffer, uint64_t* capacity);
  std::string Submit();

  HMODULE d3d12_ = nullptr;
  ComPtr<IDXGIFactory6> factory_;
  ComPtr<ID3D12Device> device_;
  ComPtr<ID3D12CommandQueue> queue_;
  ComPtr<ID3D12CommandAllocator> allocator_;
  ComPtr<ID3D12GraphicsCommandList> list_;
  ComPtr<ID3D12Fence> fence_;
  HANDLE fence_event_ = nullptr;
  UINT64 fence_value_ = 0;
  UINT srv_increment_ = 0;
  ComPtr<ID3D12Resource> upload_;
  uint64_t upload_capacity_ = 0;
  ComPtr<ID3D12Resource> readback_;
  uint64_t readback_capacity_ = 0;
};

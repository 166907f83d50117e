#include "transfer/copy_channel.h"

#include <cstdlib>
#include <cstring>

#include "common/probe_log.h"
#include "common/seams.h"
#include "observe/render_registry.h"
#include "transfer/swap_pattern.h"

// The platform-free layout copies these values from the platform's headers.
static_assert(kFormatBc3Unorm == DXGI_FORMAT_BC3_UNORM, "header enum mismatch");
static_assert(kFormatBc3UnormSrgb == DXGI_FORMAT_BC3_UNORM_SRGB, "header enum mismatch");
static_assert(kRowPitchAlignment == D3D12_TEXTURE_DATA_PITCH_ALIGNMENT, "header value mismatch");
static_assert(kFootprintAlignment == D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT, "header value mismatch");

namespace {

// The single channel and its timed-out state; used only under the ActionLock.
CopyChannelObjects g_channel;
// Set when a wait ended before the fence reached fence_value: the allocator, the list, the buffer
// and the texture of that transfer may still be in the GPU's hands.
bool g_stalled;
// The buffer and a reference of the texture of the timed-out transfer, both released once the
// fence has passed it: the late copy must find both still alive.
ID3D12Resource* g_parked_buffer;
ID3D12Resource* g_parked_texture;
// The fence value of the last transfer whose wait gave up; 0 = none in this process.
uint64_t g_last_timed_out;
// The buffer and texture of the list being recorded, parked when its wait gives up.
ID3D12Resource* g_recorded_buffer;
ID3D12Resource* g_recorded_texture;
DWORD g_wait_ms = kCopyWaitMs;
// When a wait for the stalled transfer last gave up. For one wait time after it, a recovery only
// looks at the fence: a stalled GPU then costs an action one wait, not one for every render it
// touches (F7 over 32 changed renders would hold the ActionLock for minutes).
bool g_gave_up;
uint32_t g_gave_up_tick;
// Waits for the fence that ran their whole time out, for tests that count what a stall costs.
uint32_t g_waits_run_out;

// One upload and one readback buffer are kept between transfers, each the largest one handed out
// so far, so that a request of a size it fits makes no new committed buffer. `lent` is the one
// handed out last: only that one comes back into the pool.
struct KeptBuffer {
  ID3D12Resource* kept;
  uint64_t kept_size;
  ID3D12Resource* lent;
  uint64_t lent_size;
};
KeptBuffer g_pool[2];  // upload, readback

KeptBuffer* PoolOf(D3D12_HEAP_TYPE heap_type) {
  if (heap_type == D3D12_HEAP_TYPE_UPLOAD) return &g_pool[0];
  if (heap_type == D3D12_HEAP_TYPE_READBACK) return &g_pool[1];
  return nullptr;
}

// Takes back a buffer that no transfer uses any more: into the pool when it is the one lent and
// at least as large as the one kept, else released.
void GiveBack(ID3D12Resource* buffer) {
  for (KeptBuffer& pool : g_pool) {
    if (pool.lent != buffer) continue;
    pool.lent = nullptr;
    if (pool.kept && pool.kept_size > pool.lent_size) break;
    if (pool.kept) pool.kept->Release();
    pool.kept = buffer;
    pool.kept_size = pool.lent_size;
    return;
  }
  buffer->Release();
}

// Releases the kept buffers; those lent out now are released when they come back.
void ReleaseKeptBuffers() {
  for (KeptBuffer& pool : g_pool) {
    if (pool.kept) pool.kept->Release();
    pool = KeptBuffer{};
  }
}

bool ChannelComplete() {
  return g_channel.queue && g_channel.allocator && g_channel.list && g_channel.fence && g_channel.event;
}

// Waits until the fence has reached value, at most the wait time. The event is auto-reset and may
// still hold the signal of a wait that gave up earlier: it is reset first, and only the fence's
// own value decides.
bool WaitForFence(uint64_t value) {
  ID3D12Fence* fence = g_channel.fence;
  if (fence->GetCompletedValue() >= value) return true;
  ResetEvent(g_channel.event);
  fence->SetEventOnCompletion(value, g_channel.event);
  WaitForSingleObject(g_channel.event, g_wait_ms);
  if (fence->GetCompletedValue() >= value) return true;
  ++g_waits_run_out;
  return false;
}

// A transfer that timed out is over once the fence passes it; only then may its allocator be reset
// and its buffer released.
bool RecoverFromStall() {
  if (!g_stalled) return true;
  const bool waited_lately = g_gave_up && NowTick() - g_gave_up_tick < g_wait_ms;
  const bool passed = waited_lately ? g_channel.fence->GetCompletedValue() >= g_channel.fence_value
                                    : WaitForFence(g_channel.fence_value);
  if (!passed) {
    if (!waited_lately) {
      g_gave_up = true;
      g_gave_up_tick = NowTick();
    }
    return false;
  }
  g_stalled = false;
  g_gave_up = false;
  if (g_parked_buffer) GiveBack(g_parked_buffer);
  g_parked_buffer = nullptr;
  if (g_parked_texture) g_parked_texture->Release();
  g_parked_texture = nullptr;
  return true;
}

SubresourceFootprint FromPlaced(const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& placed) {
  SubresourceFootprint f;
  f.offset = placed.Offset;
  f.format = placed.Footprint.Format;
  f.width = placed.Footprint.Width;
  f.height = placed.Footprint.Height;
  f.depth = placed.Footprint.Depth;
  f.row_pitch = placed.Footprint.RowPitch;
  return f;
}

D3D12_PLACED_SUBRESOURCE_FOOTPRINT ToPlaced(const SubresourceFootprint& f) {
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT placed = {};
  placed.Offset = f.offset;
  placed.Footprint.Format = static_cast<DXGI_FORMAT>(f.format);
  placed.Footprint.Width = f.width;
  placed.Footprint.Height = f.height;
  placed.Footprint.Depth = f.depth;
  placed.Footprint.RowPitch = f.row_pitch;
  return placed;
}

// Reads `size` bytes of a readback buffer whose transfer has finished into a new heap block.
uint8_t* CopyOut(ID3D12Resource* buffer, uint64_t size) {
  D3D12_RANGE read = {0, static_cast<SIZE_T>(size)};
  void* mapped = nullptr;
  if (FAILED(buffer->Map(0, &read, &mapped)) || !mapped) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (block) std::memcpy(block, mapped, static_cast<size_t>(size));
  D3D12_RANGE written = {0, 0};
  buffer->Unmap(0, &written);
  return block;
}

uint8_t* ReadBack(ID3D12Resource* texture, const TextureLayout& layout, uint64_t size, uint32_t count,
                  const char* no_buffer_line) {
  ID3D12Resource* buffer = CreateTransferBuffer(D3D12_HEAP_TYPE_READBACK, size);
  if (!buffer) {
    if (no_buffer_line) ProbeLog("%s", no_buffer_line);
    return nullptr;
  }
  uint8_t* block = nullptr;
  if (BeginCopyList()) {
    RecordSubresourceCopies(texture, buffer, layout, CopyDirection::kTextureToBuffer, count);
    if (SubmitAndWait()) block = CopyOut(buffer, size);
  }
  ReleaseTransferBuffer(buffer);
  return block;
}

}  // namespace

bool EnsureCopyChannel() {
  if (ChannelComplete()) return true;
  ID3D12Device* device = CapturedDevice();
  if (!device) return false;
  if (!g_channel.queue) {
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_COPY;
    if (FAILED(device->CreateCommandQueue(&desc, __uuidof(ID3D12CommandQueue),
                                          reinterpret_cast<void**>(&g_channel.queue))))
      g_channel.queue = nullptr;
    if (!g_channel.queue) return false;
  }
  if (!g_channel.allocator) {
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, __uuidof(ID3D12CommandAllocator),
                                              reinterpret_cast<void**>(&g_channel.allocator))))
      g_channel.allocator = nullptr;
    if (!g_channel.allocator) return false;
  }
  if (!g_channel.list) {
    if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, g_channel.allocator, nullptr,
                                         __uuidof(ID3D12GraphicsCommandList),
                                         reinterpret_cast<void**>(&g_channel.list))))
      g_channel.list = nullptr;
    if (!g_channel.list) return false;
    // Created open; every transfer resets it.
    g_channel.list->Close();
  }
  if (!g_channel.fence) {
    if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                   reinterpret_cast<void**>(&g_channel.fence))))
      g_channel.fence = nullptr;
    if (!g_channel.fence) return false;
    g_channel.fence_value = 0;
  }
  if (!g_channel.event) {
    g_channel.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_channel.event) return false;
  }
  return true;
}

void DescribeTexture(ID3D12Resource* texture, TextureLayout* layout) {
  std::memset(layout, 0, sizeof *layout);
  D3D12_RESOURCE_DESC desc = texture->GetDesc();
  layout->width = desc.Width;
  layout->height = desc.Height;
  layout->mip_levels = desc.MipLevels;
  layout->format = desc.Format;
  ID3D12Device* device = CapturedDevice();
  if (!device) return;
  UINT count = desc.MipLevels < kMaxSubresources ? desc.MipLevels : kMaxSubresources;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT placed[kMaxSubresources] = {};
  UINT rows[kMaxSubresources] = {};
  UINT64 row_sizes[kMaxSubresources] = {};
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, count, 0, placed, rows, row_sizes, &total);
  // The runtime answers a description it cannot lay out with all ones.
  if (total == UINT64_MAX) return;
  layout->subresource_count = count;
  for (UINT i = 0; i < count; ++i) {
    layout->footprints[i] = FromPlaced(placed[i]);
    layout->row_counts[i] = rows[i];
    layout->row_sizes[i] = row_sizes[i];
  }
  layout->total_size = total;
}

ID3D12Resource* CreateTransferBuffer(D3D12_HEAP_TYPE heap_type, uint64_t size) {
  ID3D12Device* device = CapturedDevice();
  if (!device || size == 0) return nullptr;
  KeptBuffer* pool = PoolOf(heap_type);
  // The kept buffer is never the one a timed-out transfer still uses: that one is parked.
  if (pool && pool->kept && pool->kept_size >= size) {
    pool->lent = pool->kept;
    pool->lent_size = pool->kept_size;
    pool->kept = nullptr;
    pool->kept_size = 0;
    return pool->lent;
  }
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  D3D12_RESOURCE_STATES state =
      heap_type == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ : D3D12_RESOURCE_STATE_COPY_DEST;
  ID3D12Resource* buffer = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                             __uuidof(ID3D12Resource), reinterpret_cast<void**>(&buffer))))
    return nullptr;
  if (pool) {
    pool->lent = buffer;
    pool->lent_size = size;
  }
  return buffer;
}

void ReleaseTransferBuffer(ID3D12Resource* buffer) {
  if (!buffer) return;
  // The buffer of the transfer that timed out belongs to the park until the fence passes it.
  if (buffer == g_parked_buffer) return;
  GiveBack(buffer);
}

bool BeginCopyList() {
  if (!RecoverFromStall()) {
    ProbeLog("GPU copy timed out");
    return false;
  }
  g_channel.allocator->Reset();
  g_channel.list->Reset(g_channel.allocator, nullptr);
  return true;
}

void RecordSubresourceCopies(ID3D12Resource* texture, ID3D12Resource* buffer, const TextureLayout& layout,
                             CopyDirection direction, uint32_t count) {
  if (count > layout.subresource_count) count = layout.subresource_count;
  g_recorded_buffer = buffer;
  g_recorded_texture = texture;
  for (uint32_t i = 0; i < count; ++i) {
    D3D12_TEXTURE_COPY_LOCATION at_texture = {};
    at_texture.pResource = texture;
    at_texture.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    at_texture.SubresourceIndex = i;
    D3D12_TEXTURE_COPY_LOCATION at_buffer = {};
    at_buffer.pResource = buffer;
    at_buffer.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    at_buffer.PlacedFootprint = ToPlaced(layout.footprints[i]);
    if (direction == CopyDirection::kTextureToBuffer)
      g_channel.list->CopyTextureRegion(&at_buffer, 0, 0, 0, &at_texture, nullptr);
    else
      g_channel.list->CopyTextureRegion(&at_texture, 0, 0, 0, &at_buffer, nullptr);
  }
}

bool SubmitAndWait() {
  g_channel.list->Close();
  ID3D12CommandList* lists[] = {g_channel.list};
  g_channel.queue->ExecuteCommandLists(1, lists);
  ++g_channel.fence_value;
  g_channel.queue->Signal(g_channel.fence, g_channel.fence_value);
  ID3D12Resource* buffer = g_recorded_buffer;
  ID3D12Resource* texture = g_recorded_texture;
  g_recorded_buffer = nullptr;
  g_recorded_texture = nullptr;
  if (!WaitForFence(g_channel.fence_value)) {
    g_stalled = true;
    g_gave_up = true;
    g_gave_up_tick = NowTick();
    g_last_timed_out = g_channel.fence_value;
    g_parked_buffer = buffer;
    if (texture) texture->AddRef();
    g_parked_texture = texture;
    ProbeLog("GPU copy timed out");
    return false;
  }
  HRESULT removed = CapturedDevice()->GetDeviceRemovedReason();
  if (removed < 0) {
    ProbeLog("device removed 0x%08lX", static_cast<unsigned long>(removed));
    // Buffers of a removed device are of no further use.
    ReleaseKeptBuffers();
    return false;
  }
  return true;
}

uint64_t LastTimedOutCopy() { return g_last_timed_out; }

bool CopyHasFinished(uint64_t fence_value) {
  return g_channel.fence && g_channel.fence->GetCompletedValue() >= fence_value;
}

uint8_t* ReadBackTexture(ID3D12Resource* texture, const TextureLayout& layout, const char* no_buffer_line) {
  return ReadBack(texture, layout, layout.total_size, layout.subresource_count, no_buffer_line);
}

uint8_t* ReadBackTopLevel(ID3D12Resource* texture, const TextureLayout& layout, uint64_t* size) {
  if (layout.subresource_count == 0) return nullptr;
  const uint64_t bytes = layout.footprints[0].offset + uint64_t(layout.footprints[0].row_pitch) * layout.row_counts[0];
  uint8_t* block = ReadBack(texture, layout, bytes, 1, nullptr);
  if (block) *size = bytes;
  return block;
}

bool UploadTexture(ID3D12Resource* texture, const TextureLayout& layout, const uint8_t* contents, bool paint,
                   UploadCheck* check) {
  if (!paint && !contents) return false;
  ID3D12Resource* buffer = CreateTransferBuffer(D3D12_HEAP_TYPE_UPLOAD, layout.total_size);
  if (!buffer) {
    ProbeLog("could not create upload buffer");
    return false;
  }
  D3D12_RANGE none = {0, 0};
  void* mapped = nullptr;
  if (FAILED(buffer->Map(0, &none, &mapped)) || !mapped) {
    ReleaseTransferBuffer(buffer);
    return false;
  }
  if (paint)
    PaintTestPattern(static_cast<uint8_t*>(mapped), layout);
  else
    std::memcpy(mapped, contents, static_cast<size_t>(layout.total_size));
  buffer->Unmap(0, nullptr);
  bool done = false;
  if (BeginCopyList()) {
    RecordSubresourceCopies(texture, buffer, layout, CopyDirection::kBufferToTexture);
    if (check && !check->still_held(texture, check->caller_references)) {
      // Closed unrun: the next transfer resets it.
      g_channel.list->Close();
      g_recorded_buffer = nullptr;
      g_recorded_texture = nullptr;
      check->refused = true;
    } else {
      done = SubmitAndWait();
    }
  }
  ReleaseTransferBuffer(buffer);
  return done;
}

CopyChannelObjects* CopyChannelForTest() { return &g_channel; }

void SetCopyWaitForTest(DWORD ms) { g_wait_ms = ms; }

uint32_t CopyWaitsRunOutForTest() { return g_waits_run_out; }

void ReleaseKeptTransferBuffersForTest() { ReleaseKeptBuffers(); }

ID3D12Resource* ParkedCopyTexture() { return g_parked_texture; }

void ResetCopyChannelForTest() {
  if (g_parked_buffer) g_parked_buffer->Release();
  g_parked_buffer = nullptr;
  if (g_parked_texture) g_parked_texture->Release();
  g_parked_texture = nullptr;
  g_last_timed_out = 0;
  g_recorded_buffer = nullptr;
  g_recorded_texture = nullptr;
  ReleaseKeptBuffers();
  g_stalled = false;
  g_gave_up = false;
  g_waits_run_out = 0;
  if (g_channel.list) g_channel.list->Release();
  if (g_channel.allocator) g_channel.allocator->Release();
  if (g_channel.queue) g_channel.queue->Release();
  if (g_channel.fence) g_channel.fence->Release();
  if (g_channel.event) CloseHandle(g_channel.event);
  g_channel = CopyChannelObjects{};
  g_wait_ms = kCopyWaitMs;
}

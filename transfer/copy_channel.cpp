#include "transfer/copy_channel.h"

#include <cstdlib>
#include <cstring>

#include "common/probe_log.h"
#include "common/put_marks.h"
#include "common/seams.h"
#include "observe/render_registry.h"
#include "transfer/swap_pattern.h"

// The platform-free layout copies these values from the platform's headers.
static_assert(kFormatBc3Unorm == DXGI_FORMAT_BC3_UNORM, "header enum mismatch");
static_assert(kFormatBc3UnormSrgb == DXGI_FORMAT_BC3_UNORM_SRGB, "header enum mismatch");
static_assert(kRowPitchAlignment == D3D12_TEXTURE_DATA_PITCH_ALIGNMENT, "header value mismatch");
static_assert(kFootprintAlignment == D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT, "header value mismatch");

namespace {

// A buffer with the size it was made for.
struct SizedBuffer {
  ID3D12Resource* buffer;
  uint64_t size;
};
// The most buffers of one heap type kept, and the most out at once: a transfer's under the
// ActionLock, one lent past it (LendTopLevel) and one a timed-out transfer still holds.
constexpr int kMostKeptBuffers = 2;
constexpr int kMostLentBuffers = 3;

// The buffers of one heap type kept between transfers, so that a request of a size one of them
// fits makes no new committed buffer. Only kept buffers are handed out (the smallest that fits),
// so a buffer lent out, also one lent past the ActionLock, goes to no other transfer. Uploads run
// one at a time and keep one buffer, the largest that came back. Read-backs keep two, as two are
// out at once when a target lends one while its rows are sent and a read-back runs meanwhile (the
// worker's keep pass, F8): with one kept, every such meeting would make a buffer and release one,
// and under Wine 8 each buffer made and released can leave the process megabytes larger (its
// allocator keeps the pages). The second costs a top level's buffer, 2.3 MB for a 1536 x 1536 render.
struct BufferPool {
  int capacity;
  SizedBuffer kept[kMostKeptBuffers];
  SizedBuffer lent[kMostLentBuffers];
};

// Everything the channel holds for the process. Guarded by the ActionLock (common/module_state.h):
// every caller takes it around its whole transfer (the worker thread's F7, F8 and keep pass, the
// link thread's requests), so the channel has no lock of its own.
struct CopyChannelState {
  // The queue, allocator, list, fence and event, and the last fence value signalled.
  CopyChannelObjects objects = {};
  // Set when a wait ended before the fence reached objects.fence_value: the allocator, the list,
  // the buffer and the texture of that transfer may still be in the GPU's hands.
  bool stalled = false;
  // The buffer and a reference of the texture of the timed-out transfer, both released once the
  // fence has passed it: the late copy must find both still alive.
  ID3D12Resource* parked_buffer = nullptr;
  ID3D12Resource* parked_texture = nullptr;
  // The fence value of the last transfer whose wait gave up; 0 = none in this process.
  uint64_t last_timed_out = 0;
  // The buffer and texture of the list being recorded, parked when its wait gives up.
  ID3D12Resource* recorded_buffer = nullptr;
  ID3D12Resource* recorded_texture = nullptr;
  // How long a wait for the fence may take (kCopyWaitMs; tests shorten it).
  DWORD wait_ms = kCopyWaitMs;
  // Whether, and when, a wait for the stalled transfer last gave up. For one wait time after it, a
  // recovery only looks at the fence: a stalled GPU then costs an action one wait, not one for
  // every render it touches (F7 over 32 changed renders would hold the ActionLock for minutes).
  bool gave_up = false;
  uint32_t gave_up_tick = 0;
  // Waits for the fence that ran their whole time out, for tests that count what a stall costs.
  uint32_t waits_run_out = 0;
  // The kept buffers: upload, readback.
  BufferPool pool[2] = {{1, {}, {}}, {kMostKeptBuffers, {}, {}}};
  // The committed transfer buffers made so far, for tests.
  uint32_t buffers_made = 0;
};
CopyChannelState g_copy;

BufferPool* PoolOf(D3D12_HEAP_TYPE heap_type) {
  if (heap_type == D3D12_HEAP_TYPE_UPLOAD) return &g_copy.pool[0];
  if (heap_type == D3D12_HEAP_TYPE_READBACK) return &g_copy.pool[1];
  return nullptr;
}

// Notes a buffer handed out of the pool; one that finds no free place is released when it comes
// back.
void NoteLent(BufferPool* pool, ID3D12Resource* buffer, uint64_t size) {
  for (SizedBuffer& lent : pool->lent) {
    if (lent.buffer) continue;
    lent = SizedBuffer{buffer, size};
    return;
  }
}

// The smallest kept buffer of at least `size` bytes, taken out of the pool; null when none fits.
ID3D12Resource* TakeKept(BufferPool* pool, uint64_t size) {
  SizedBuffer* best = nullptr;
  for (int i = 0; i < pool->capacity; ++i) {
    SizedBuffer& kept = pool->kept[i];
    if (kept.buffer && kept.size >= size && (!best || kept.size < best->size)) best = &kept;
  }
  if (!best) return nullptr;
  ID3D12Resource* buffer = best->buffer;
  NoteLent(pool, buffer, best->size);
  *best = SizedBuffer{};
  return buffer;
}

// Takes back a buffer that no transfer uses any more: into the pool it was handed out of while it
// has room, else in place of the smallest kept one when larger; otherwise released.
void GiveBack(ID3D12Resource* buffer) {
  for (BufferPool& pool : g_copy.pool) {
    for (SizedBuffer& lent : pool.lent) {
      if (lent.buffer != buffer) continue;
      const SizedBuffer back = lent;
      lent = SizedBuffer{};
      // An empty place, else that of the smallest kept buffer.
      SizedBuffer* place = &pool.kept[0];
      for (int i = 0; i < pool.capacity && place->buffer; ++i)
        if (!pool.kept[i].buffer || pool.kept[i].size < place->size) place = &pool.kept[i];
      if (place->buffer && place->size >= back.size) {
        buffer->Release();
        return;
      }
      if (place->buffer) place->buffer->Release();
      *place = back;
      return;
    }
  }
  buffer->Release();
}

// Releases the kept buffers; those lent out now are released when they come back.
void ReleaseKeptBuffers() {
  for (BufferPool& pool : g_copy.pool) {
    for (SizedBuffer& kept : pool.kept)
      if (kept.buffer) kept.buffer->Release();
    pool = BufferPool{pool.capacity, {}, {}};
  }
}

bool ChannelComplete() {
  return g_copy.objects.queue && g_copy.objects.allocator && g_copy.objects.list && g_copy.objects.fence &&
         g_copy.objects.event;
}

// Waits until the fence has reached value, at most the wait time. The event is auto-reset and may
// still hold the signal of a wait that gave up earlier: it is reset first, and only the fence's
// own value decides.
bool WaitForFence(uint64_t value) {
  ID3D12Fence* fence = g_copy.objects.fence;
  if (fence->GetCompletedValue() >= value) return true;
  ResetEvent(g_copy.objects.event);
  fence->SetEventOnCompletion(value, g_copy.objects.event);
  WaitForSingleObject(g_copy.objects.event, g_copy.wait_ms);
  if (fence->GetCompletedValue() >= value) return true;
  ++g_copy.waits_run_out;
  return false;
}

// A transfer that timed out is over once the fence passes it; only then may its allocator be reset
// and its buffer released.
bool RecoverFromStall() {
  if (!g_copy.stalled) return true;
  const bool waited_lately = g_copy.gave_up && NowTick() - g_copy.gave_up_tick < g_copy.wait_ms;
  const bool passed = waited_lately ? g_copy.objects.fence->GetCompletedValue() >= g_copy.objects.fence_value
                                    : WaitForFence(g_copy.objects.fence_value);
  if (!passed) {
    if (!waited_lately) {
      g_copy.gave_up = true;
      g_copy.gave_up_tick = NowTick();
    }
    return false;
  }
  g_copy.stalled = false;
  g_copy.gave_up = false;
  if (g_copy.parked_buffer) GiveBack(g_copy.parked_buffer);
  g_copy.parked_buffer = nullptr;
  if (g_copy.parked_texture) g_copy.parked_texture->Release();
  g_copy.parked_texture = nullptr;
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

}  // namespace

bool EnsureCopyChannel() {
  if (ChannelComplete()) return true;
  ID3D12Device* device = CapturedDevice();
  if (!device) return false;
  if (!g_copy.objects.queue) {
    D3D12_COMMAND_QUEUE_DESC desc = {};
    desc.Type = D3D12_COMMAND_LIST_TYPE_COPY;
    if (FAILED(device->CreateCommandQueue(&desc, __uuidof(ID3D12CommandQueue),
                                          reinterpret_cast<void**>(&g_copy.objects.queue))))
      g_copy.objects.queue = nullptr;
    if (!g_copy.objects.queue) return false;
  }
  if (!g_copy.objects.allocator) {
    if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_COPY, __uuidof(ID3D12CommandAllocator),
                                              reinterpret_cast<void**>(&g_copy.objects.allocator))))
      g_copy.objects.allocator = nullptr;
    if (!g_copy.objects.allocator) return false;
  }
  if (!g_copy.objects.list) {
    if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_COPY, g_copy.objects.allocator, nullptr,
                                         __uuidof(ID3D12GraphicsCommandList),
                                         reinterpret_cast<void**>(&g_copy.objects.list))))
      g_copy.objects.list = nullptr;
    if (!g_copy.objects.list) return false;
    // Created open; every transfer resets it.
    g_copy.objects.list->Close();
  }
  if (!g_copy.objects.fence) {
    if (FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                   reinterpret_cast<void**>(&g_copy.objects.fence))))
      g_copy.objects.fence = nullptr;
    if (!g_copy.objects.fence) return false;
    g_copy.objects.fence_value = 0;
  }
  if (!g_copy.objects.event) {
    g_copy.objects.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_copy.objects.event) return false;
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

namespace {

// A committed buffer of at least `size` bytes in an upload (starts GENERIC_READ) or readback
// (starts COPY_DEST) heap, with one reference for the caller; null on failure. A kept buffer that
// fits is handed out again (BufferPool). Give it back with ReleaseTransferBuffer.
ID3D12Resource* CreateTransferBuffer(D3D12_HEAP_TYPE heap_type, uint64_t size) {
  ID3D12Device* device = CapturedDevice();
  if (!device || size == 0) return nullptr;
  BufferPool* pool = PoolOf(heap_type);
  // A kept buffer is never the one a timed-out transfer still uses: that one is parked.
  if (ID3D12Resource* kept = pool ? TakeKept(pool, size) : nullptr) return kept;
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
  ++g_copy.buffers_made;
  if (pool) NoteLent(pool, buffer, size);
  return buffer;
}

// Gives a transfer buffer back to be kept or released. The buffer of a transfer that timed out
// (and a reference of its texture) is held until the GPU has passed that transfer.
void ReleaseTransferBuffer(ID3D12Resource* buffer) {
  if (!buffer) return;
  // The buffer of the transfer that timed out belongs to the park until the fence passes it.
  if (buffer == g_copy.parked_buffer) return;
  GiveBack(buffer);
}

enum class CopyDirection { kTextureToBuffer, kBufferToTexture };

// Resets the allocator and the list. False (with "GPU copy timed out") when an earlier transfer
// that timed out has still not finished: the allocator may not be reset under it.
bool BeginCopyList() {
  if (!RecoverFromStall()) {
    ProbeLog("GPU copy timed out");
    return false;
  }
  g_copy.objects.allocator->Reset();
  g_copy.objects.list->Reset(g_copy.objects.allocator, nullptr);
  return true;
}

// One CopyTextureRegion per subresource, the first `count` of the layout (all by default), between
// the texture's subresource i and footprint i of the buffer. No barriers: the texture is copied
// in whatever state the game keeps it.
void RecordSubresourceCopies(ID3D12Resource* texture, ID3D12Resource* buffer, const TextureLayout& layout,
                             CopyDirection direction, uint32_t count = kMaxSubresources) {
  if (count > layout.subresource_count) count = layout.subresource_count;
  g_copy.recorded_buffer = buffer;
  g_copy.recorded_texture = texture;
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
      g_copy.objects.list->CopyTextureRegion(&at_buffer, 0, 0, 0, &at_texture, nullptr);
    else
      g_copy.objects.list->CopyTextureRegion(&at_texture, 0, 0, 0, &at_buffer, nullptr);
  }
}

// Closes and runs the list and waits for it; false with "GPU copy timed out" or
// "device removed 0x%08lX".
bool SubmitAndWait() {
  g_copy.objects.list->Close();
  ID3D12CommandList* lists[] = {g_copy.objects.list};
  g_copy.objects.queue->ExecuteCommandLists(1, lists);
  ++g_copy.objects.fence_value;
  g_copy.objects.queue->Signal(g_copy.objects.fence, g_copy.objects.fence_value);
  MarkPut(PutMark::kUploadSubmitted);
  ID3D12Resource* buffer = g_copy.recorded_buffer;
  ID3D12Resource* texture = g_copy.recorded_texture;
  g_copy.recorded_buffer = nullptr;
  g_copy.recorded_texture = nullptr;
  if (!WaitForFence(g_copy.objects.fence_value)) {
    g_copy.stalled = true;
    g_copy.gave_up = true;
    g_copy.gave_up_tick = NowTick();
    g_copy.last_timed_out = g_copy.objects.fence_value;
    g_copy.parked_buffer = buffer;
    if (texture) texture->AddRef();
    g_copy.parked_texture = texture;
    ProbeLog("GPU copy timed out");
    return false;
  }
  MarkPut(PutMark::kUploadFenced);
  HRESULT removed = CapturedDevice()->GetDeviceRemovedReason();
  if (removed < 0) {
    ProbeLog("device removed 0x%08lX", static_cast<unsigned long>(removed));
    // Buffers of a removed device are of no further use.
    ReleaseKeptBuffers();
    return false;
  }
  return true;
}

// The first `count` subresources read back into a readback buffer of `size` bytes, left mapped and
// lent to the caller.
bool LendReadBack(ID3D12Resource* texture, const TextureLayout& layout, uint64_t size, uint32_t count,
                  const char* no_buffer_line, LentReadBack* lent) {
  *lent = LentReadBack{};
  ID3D12Resource* buffer = CreateTransferBuffer(D3D12_HEAP_TYPE_READBACK, size);
  if (!buffer) {
    if (no_buffer_line) ProbeLog("%s", no_buffer_line);
    return false;
  }
  void* mapped = nullptr;
  if (BeginCopyList()) {
    RecordSubresourceCopies(texture, buffer, layout, CopyDirection::kTextureToBuffer, count);
    D3D12_RANGE read = {0, static_cast<SIZE_T>(size)};
    if (SubmitAndWait() && FAILED(buffer->Map(0, &read, &mapped))) mapped = nullptr;
  }
  if (!mapped) {
    ReleaseTransferBuffer(buffer);
    return false;
  }
  lent->buffer = buffer;
  lent->bytes = static_cast<const uint8_t*>(mapped);
  lent->size = size;
  return true;
}

// A lent read-back copied into a new heap block, and given back.
uint8_t* ReadBack(ID3D12Resource* texture, const TextureLayout& layout, uint64_t size, uint32_t count,
                  const char* no_buffer_line) {
  LentReadBack lent;
  if (!LendReadBack(texture, layout, size, count, no_buffer_line, &lent)) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (block) std::memcpy(block, lent.bytes, static_cast<size_t>(size));
  ReturnReadBack(&lent);
  return block;
}

uint64_t TopLevelBytes(const TextureLayout& layout) {
  return layout.footprints[0].offset + uint64_t(layout.footprints[0].row_pitch) * layout.row_counts[0];
}

}  // namespace

uint64_t LastTimedOutCopy() { return g_copy.last_timed_out; }

bool CopyHasFinished(uint64_t fence_value) {
  return g_copy.objects.fence && g_copy.objects.fence->GetCompletedValue() >= fence_value;
}

uint8_t* ReadBackTexture(ID3D12Resource* texture, const TextureLayout& layout, const char* no_buffer_line) {
  return ReadBack(texture, layout, layout.total_size, layout.subresource_count, no_buffer_line);
}

uint8_t* ReadBackTopLevel(ID3D12Resource* texture, const TextureLayout& layout, uint64_t* size) {
  if (layout.subresource_count == 0) return nullptr;
  const uint64_t bytes = TopLevelBytes(layout);
  uint8_t* block = ReadBack(texture, layout, bytes, 1, nullptr);
  if (block) *size = bytes;
  return block;
}

bool LendTopLevel(ID3D12Resource* texture, const TextureLayout& layout, LentReadBack* lent) {
  *lent = LentReadBack{};
  return layout.subresource_count && LendReadBack(texture, layout, TopLevelBytes(layout), 1, nullptr, lent);
}

void ReturnReadBack(LentReadBack* lent) {
  if (!lent->buffer) return;
  D3D12_RANGE written = {0, 0};
  lent->buffer->Unmap(0, &written);
  ReleaseTransferBuffer(lent->buffer);
  *lent = LentReadBack{};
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
  MarkPut(PutMark::kUploadMapped);
  if (paint)
    PaintTestPattern(static_cast<uint8_t*>(mapped), layout);
  else
    std::memcpy(mapped, contents, static_cast<size_t>(layout.total_size));
  buffer->Unmap(0, nullptr);
  MarkPut(PutMark::kUploadFilled);
  bool done = false;
  if (BeginCopyList()) {
    RecordSubresourceCopies(texture, buffer, layout, CopyDirection::kBufferToTexture);
    if (check && !check->still_held(texture, check->caller_references)) {
      // Closed unrun: the next transfer resets it.
      g_copy.objects.list->Close();
      g_copy.recorded_buffer = nullptr;
      g_copy.recorded_texture = nullptr;
      check->refused = true;
    } else {
      done = SubmitAndWait();
    }
  }
  ReleaseTransferBuffer(buffer);
  return done;
}

CopyChannelObjects* CopyChannelForTest() { return &g_copy.objects; }

void SetCopyWaitForTest(DWORD ms) { g_copy.wait_ms = ms; }

uint32_t CopyWaitsRunOutForTest() { return g_copy.waits_run_out; }

void ReleaseKeptTransferBuffersForTest() { ReleaseKeptBuffers(); }

uint32_t TransferBuffersMadeForTest() { return g_copy.buffers_made; }

bool ReadBackLentForTest() {
  const BufferPool* pool = PoolOf(D3D12_HEAP_TYPE_READBACK);
  for (const SizedBuffer& lent : pool->lent)
    if (lent.buffer) return true;
  return false;
}

ID3D12Resource* ParkedCopyTexture() { return g_copy.parked_texture; }

void ResetCopyChannelForTest() {
  if (g_copy.parked_buffer) g_copy.parked_buffer->Release();
  if (g_copy.parked_texture) g_copy.parked_texture->Release();
  ReleaseKeptBuffers();
  CopyChannelObjects& objects = g_copy.objects;
  if (objects.list) objects.list->Release();
  if (objects.allocator) objects.allocator->Release();
  if (objects.queue) objects.queue->Release();
  if (objects.fence) objects.fence->Release();
  if (objects.event) CloseHandle(objects.event);
  g_copy = CopyChannelState{};
}

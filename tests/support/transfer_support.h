#pragma once
// What the transfer tests share, and the keep and link tests build on: the observation tests'
// hooked device and clock, every transfer table empty, a folder of their own as the module's
// folder, the probe log captured, and hand-made device and queue objects for what the real runtime
// cannot be made to do.
#include <gtest/gtest.h>

#include <d3d12.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keep/fingerprint.h"
#include "tests/support/log_capture.h"
#include "tests/support/observe_support.h"
#include "tests/support/temp_folder.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/dds_dump.h"
#include "transfer/pick_order.h"
#include "transfer/swap_action.h"
#include "transfer/swap_pattern.h"

namespace transfer_test {

using observe_test::HookedDevice;
using observe_test::MakeTexture;
using observe_test::TextureShape;
using Bytes = std::vector<uint8_t>;

inline void ResetTransfer() {
  ResetChangedRendersForTest();
  ResetPickOrderForTest();
  ResetSwapTestForTest();
  ResetDumpCounterForTest();
  ResetCopyChannelForTest();
}

class TransferTest : public observe_test::ObserveTest {
 protected:
  void SetUp() override {
    ObserveTest::SetUp();
    // After the device is made: its hook installation writes lines of its own.
    log_ = std::make_unique<LogCapture>();
    ResetTransfer();
    folder_ = std::make_unique<TempFolder>(L"sabletint-xfer-");
    wcsncpy(saved_dir_, ModuleDir, kPathChars);
    wcsncpy(ModuleDir, folder_->Dir().c_str(), 259);
    ModuleDir[259] = L'\0';
  }
  void TearDown() override {
    // The changed entries and the channel hold references onto the device's objects.
    ResetTransfer();
    for (ID3D12Resource* t : textures_) t->Release();
    textures_.clear();
    ObserveTest::TearDown();
    folder_.reset();
    wcsncpy(ModuleDir, saved_dir_, kPathChars);
    log_.reset();
  }

  // A texture made through the hooked device, which registers it when it has render shape. The
  // test keeps a reference, as the game would, until the end of the case.
  ID3D12Resource* Texture(const TextureShape& shape) {
    ID3D12Resource* t = MakeTexture(device_, shape);
    EXPECT_NE(t, nullptr);
    if (t) textures_.push_back(t);
    return t;
  }
  // A 1536 x 1536 BC3 render with a full chain; its RenderId in *id.
  ID3D12Resource* Render(RenderId* id = nullptr, UINT16 mips = 11, UINT64 side = 1536) {
    const uint32_t before = RenderIdCounter();
    ID3D12Resource* t = Texture({side, static_cast<UINT>(side), mips, DXGI_FORMAT_BC3_UNORM});
    EXPECT_EQ(RenderIdCounter(), before + 1) << "the creation hook did not register the render";
    if (id) *id = RenderIdCounter();
    return t;
  }
  // Drops the test's own reference early, as a game that releases the texture.
  void GameReleases(ID3D12Resource* t) {
    for (size_t i = 0; i < textures_.size(); ++i) {
      if (textures_[i] == t) {
        textures_.erase(textures_.begin() + i);
        t->Release();
        return;
      }
    }
  }

  static TextureLayout Layout(ID3D12Resource* t) {
    TextureLayout layout;
    DescribeTexture(t, &layout);
    return layout;
  }

  // Random bytes in every row of every subresource, zeros in the slack.
  static Bytes RandomContents(const TextureLayout& layout, uint32_t seed) {
    Bytes bytes(layout.total_size, 0);
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < layout.subresource_count; ++i)
      for (uint32_t r = 0; r < layout.row_counts[i]; ++r) {
        uint8_t* row = bytes.data() + layout.footprints[i].offset + uint64_t(r) * layout.footprints[i].row_pitch;
        for (uint64_t b = 0; b < layout.row_sizes[i]; ++b) row[b] = static_cast<uint8_t>(rng());
      }
    return bytes;
  }
  // The meaningful bytes only: what the GPU keeps of a contents block.
  static Bytes Packed(const uint8_t* contents, const TextureLayout& layout) {
    Bytes out;
    for (uint32_t i = 0; i < layout.subresource_count; ++i)
      for (uint32_t r = 0; r < layout.row_counts[i]; ++r) {
        const uint8_t* row = contents + layout.footprints[i].offset + uint64_t(r) * layout.footprints[i].row_pitch;
        out.insert(out.end(), row, row + layout.row_sizes[i]);
      }
    return out;
  }
  static Bytes PatternContents(const TextureLayout& layout) {
    Bytes bytes(layout.total_size, 0);
    PaintTestPattern(bytes.data(), layout);
    return Packed(bytes.data(), layout);
  }

  // Fills the texture with the contents through the module's own upload.
  static void Fill(ID3D12Resource* t, const Bytes& contents) {
    ASSERT_TRUE(EnsureCopyChannel());
    ASSERT_TRUE(UploadTexture(t, Layout(t), contents.data(), false));
  }
  // The texture's meaningful bytes, read through the module's own read-back.
  static Bytes Contents(ID3D12Resource* t) {
    TextureLayout layout = Layout(t);
    uint8_t* block = ReadBackTexture(t, layout);
    if (!block) return {};
    Bytes packed = Packed(block, layout);
    std::free(block);
    return packed;
  }
  // A render filled with contents of its own, which are returned packed.
  Bytes FilledRender(ID3D12Resource* t, uint32_t seed) {
    TextureLayout layout = Layout(t);
    Bytes contents = RandomContents(layout, seed);
    Fill(t, contents);
    return Packed(contents.data(), layout);
  }

  std::vector<std::string> LogLines() const { return log_->Lines(); }
  // A file of the module's folder.
  std::wstring Path(const std::wstring& name) const { return folder_->Path(name); }
  std::string File(const std::wstring& name) const {
    FILE* f = _wfopen(Path(name).c_str(), L"rb");
    if (!f) return {};
    std::string text;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    fclose(f);
    return text;
  }
  bool FileExists(const std::wstring& name) const {
    return GetFileAttributesW(Path(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::unique_ptr<LogCapture> log_;
  // The module's folder; removed with all it holds after each case.
  std::unique_ptr<TempFolder> folder_;
  wchar_t saved_dir_[kPathChars] = {};
  std::vector<ID3D12Resource*> textures_;
};

// Counts lines equal to text.
inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) n += line == text;
  return n;
}

[[noreturn]] inline void UnexpectedCall() {
  std::fprintf(stderr, "a hand-made object was called through a method it does not offer\n");
  std::abort();
}

// A device that forwards what the copy channel uses to the real device, and fails on request.
struct FakeDevice {
  void* const* vtbl;
  ID3D12Device* real;
  LONG refs = 1;
  int upload_buffers_left = 1 << 30;    // upload-heap buffers still made before creation fails
  int readback_buffers_left = 1 << 30;  // likewise for readback heaps
  int fence_failures = 0;               // CreateFence calls that fail before one works
  HRESULT removed_reason = S_OK;
  std::function<void()> on_upload_buffer;  // called before an upload-heap buffer is made
  std::function<void()> on_footprints;     // called before the footprints of a texture are given

  explicit FakeDevice(ID3D12Device* device) : vtbl(Table()), real(device) {}
  ID3D12Device* AsDevice() { return reinterpret_cast<ID3D12Device*>(this); }

  static HRESULT STDMETHODCALLTYPE Query(FakeDevice* self, REFIID, void** out) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE Add(FakeDevice* self) { return ++self->refs; }
  static ULONG STDMETHODCALLTYPE Rel(FakeDevice* self) { return --self->refs; }
  static HRESULT STDMETHODCALLTYPE Queue(FakeDevice* self, const D3D12_COMMAND_QUEUE_DESC* desc, REFIID iid,
                                         void** out) {
    return self->real->CreateCommandQueue(desc, iid, out);
  }
  static HRESULT STDMETHODCALLTYPE Allocator(FakeDevice* self, D3D12_COMMAND_LIST_TYPE type, REFIID iid, void** out) {
    return self->real->CreateCommandAllocator(type, iid, out);
  }
  static HRESULT STDMETHODCALLTYPE List(FakeDevice* self, UINT mask, D3D12_COMMAND_LIST_TYPE type,
                                        ID3D12CommandAllocator* allocator, ID3D12PipelineState* state, REFIID iid,
                                        void** out) {
    return self->real->CreateCommandList(mask, type, allocator, state, iid, out);
  }
  static HRESULT STDMETHODCALLTYPE Committed(FakeDevice* self, const D3D12_HEAP_PROPERTIES* heap,
                                             D3D12_HEAP_FLAGS flags, const D3D12_RESOURCE_DESC* desc,
                                             D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear, REFIID iid,
                                             void** out) {
    int* left = heap->Type == D3D12_HEAP_TYPE_UPLOAD     ? &self->upload_buffers_left
                : heap->Type == D3D12_HEAP_TYPE_READBACK ? &self->readback_buffers_left
                                                         : nullptr;
    if (heap->Type == D3D12_HEAP_TYPE_UPLOAD && self->on_upload_buffer) self->on_upload_buffer();
    if (left && (*left)-- <= 0) return E_OUTOFMEMORY;
    return self->real->CreateCommittedResource(heap, flags, desc, state, clear, iid, out);
  }
  static HRESULT STDMETHODCALLTYPE Fence(FakeDevice* self, UINT64 value, D3D12_FENCE_FLAGS flags, REFIID iid,
                                         void** out) {
    if (self->fence_failures > 0) {
      --self->fence_failures;
      return E_OUTOFMEMORY;
    }
    return self->real->CreateFence(value, flags, iid, out);
  }
  static HRESULT STDMETHODCALLTYPE Removed(FakeDevice* self) {
    return self->removed_reason != S_OK ? self->removed_reason : self->real->GetDeviceRemovedReason();
  }
  static void STDMETHODCALLTYPE Footprints(FakeDevice* self, const D3D12_RESOURCE_DESC* desc, UINT first, UINT count,
                                           UINT64 base, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* rows,
                                           UINT64* row_sizes, UINT64* total) {
    if (self->on_footprints && desc->Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D) self->on_footprints();
    self->real->GetCopyableFootprints(desc, first, count, base, layouts, rows, row_sizes, total);
  }
  static void* const* Table() {
    static void* table[44];
    static bool filled = [] {
      for (void*& entry : table) entry = reinterpret_cast<void*>(&UnexpectedCall);
      table[0] = reinterpret_cast<void*>(&Query);
      table[1] = reinterpret_cast<void*>(&Add);
      table[2] = reinterpret_cast<void*>(&Rel);
      table[8] = reinterpret_cast<void*>(&Queue);
      table[9] = reinterpret_cast<void*>(&Allocator);
      table[12] = reinterpret_cast<void*>(&List);
      table[27] = reinterpret_cast<void*>(&Committed);
      table[36] = reinterpret_cast<void*>(&Fence);
      table[37] = reinterpret_cast<void*>(&Removed);
      table[38] = reinterpret_cast<void*>(&Footprints);
      return true;
    }();
    (void)filled;
    return table;
  }
};

// Registers a texture as a render through the fake device, which the registry then captures.
inline void RegisterThrough(FakeDevice& fake, ID3D12Resource* texture) {
  void* out = texture;
  RegisterRender(fake.AsDevice(), {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, 77, S_OK, &out});
}

// A queue that runs the lists on the real queue but holds back its fence signals until told,
// like a GPU that takes longer than the module waits.
struct SlowQueue {
  void* const* vtbl;
  ID3D12CommandQueue* real;
  ID3D12Fence* held_fence = nullptr;
  UINT64 held_value = 0;

  explicit SlowQueue(ID3D12CommandQueue* queue) : vtbl(Table()), real(queue) {}
  ID3D12CommandQueue* AsQueue() { return reinterpret_cast<ID3D12CommandQueue*>(this); }
  // The GPU catches up: the held signal arrives.
  void Finish() {
    if (held_fence) real->Signal(held_fence, held_value);
    held_fence = nullptr;
  }

  static ULONG STDMETHODCALLTYPE Add(SlowQueue*) { return 2; }
  static ULONG STDMETHODCALLTYPE Rel(SlowQueue*) { return 1; }
  static void STDMETHODCALLTYPE Execute(SlowQueue* self, UINT count, ID3D12CommandList* const* lists) {
    self->real->ExecuteCommandLists(count, lists);
  }
  static HRESULT STDMETHODCALLTYPE Signal(SlowQueue* self, ID3D12Fence* fence, UINT64 value) {
    self->held_fence = fence;
    self->held_value = value;
    return S_OK;
  }
  static void* const* Table() {
    static void* table[19];
    static bool filled = [] {
      for (void*& entry : table) entry = reinterpret_cast<void*>(&UnexpectedCall);
      table[1] = reinterpret_cast<void*>(&Add);
      table[2] = reinterpret_cast<void*>(&Rel);
      table[10] = reinterpret_cast<void*>(&Execute);
      table[14] = reinterpret_cast<void*>(&Signal);
      return true;
    }();
    (void)filled;
    return table;
  }
};

}  // namespace transfer_test

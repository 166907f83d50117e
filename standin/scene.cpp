/*
 * Keeps a CPU-only descriptor heap of blocks, one shared and one per wrestler, and copies the
 * blocks being drawn into a shader-visible heap frame by frame. Init has to succeed first, since
 * it builds both heaps and the small textures. Show then creates or reuses a portrait texture,
 * writes its view into the wrestler's block and marks it shown; Frame copies that block and
 * returns the region the draw should read. The loaded list doubles as the cache order, oldest
 * first, and each entry tracks the resource state its texture was left in.
 */
#include "standin/scene.h"

#include <algorithm>

#include "standin/frame.h"
#include "standin/roster.h"

// Picks the first mip whose side is at most 512, or the last mip if the chain ends sooner. A 1536
// texture with 11 mips steps 1536, 768, 384 and gives 2; a 2048 texture with one mip gives 0.
UINT DisplayMip(uint32_t size, uint16_t mips) {
  UINT mip = 0;
  while (mip + 1 < mips && (size >> mip) > 512) ++mip;
  return mip;
}

// Blocks lie end to end, so the wrestler's number serves directly as the block index and block 0
// is the shared one.
D3D12_CPU_DESCRIPTOR_HANDLE Scene::CpuSlot(UINT block, UINT slot) const {
  D3D12_CPU_DESCRIPTOR_HANDLE h = cpu_heap_->GetCPUDescriptorHandleForHeapStart();
  h.ptr += SIZE_T(block * kBlockSlots + slot) * gpu_->srv_increment();
  return h;
}

D3D12_CPU_DESCRIPTOR_HANDLE Scene::VisibleSlot(UINT index) const {
  D3D12_CPU_DESCRIPTOR_HANDLE h = visible_heap_->GetCPUDescriptorHandleForHeapStart();
  h.ptr += SIZE_T(index) * gpu_->srv_increment();
  return h;
}

// A null texture gives a null view. Format and dimension must still be filled in, because there is
// no resource to take them from.
void Scene::WriteView(ID3D12Resource* texture, DXGI_FORMAT format, UINT first_mip, UINT mips,
                      D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view = {};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // Zero is not a neutral value here: it would route the first component into all four channels.
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  view.Texture2D.MostDetailedMip = first_mip;
  view.Texture2D.MipLevels = mips;
  gpu_->device()->CreateShaderResourceView(texture, &view, at);
}

static_assert(Scene::kPortraitInRegion == FrameRenderer::kPortraitInRegion, "the pipeline reads the portrait's copy");

std::string Scene::Init(Gpu* gpu) {
  gpu_ = gpu;
  ID3D12Device* device = gpu->device();
  if (!device) return "no device";
  D3D12_DESCRIPTOR_HEAP_DESC heap = {};
  heap.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap.NumDescriptors = kVisibleSlots;
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  HRESULT hr = device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&visible_heap_));
  if (FAILED(hr)) return "CreateDescriptorHeap(shader-visible) failed " + HexResult(hr);
  // One block more than there are wrestlers, for block 0: 14 wrestlers need 15 blocks. This heap
  // is not shader-visible because descriptor copies may not read from a shader-visible one.
  heap.NumDescriptors = kBlockSlots * (WrestlerCount() + 1);
  heap.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  hr = device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(&cpu_heap_));
  if (FAILED(hr)) return "CreateDescriptorHeap(CPU) failed " + HexResult(hr);
  // The regions hold null views until the first copies fill them, never garbage.
  for (UINT i = 0; i < 2 * kRegionSlots; ++i) WriteView(nullptr, DXGI_FORMAT_BC3_UNORM, 0, 1, VisibleSlot(i));

  // Small enough (64 x 64) that the module's texture log ignores them.
  D3D12_HEAP_PROPERTIES props = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC desc = Texture2DDesc(64, 64, 1, DXGI_FORMAT_R8G8B8A8_UNORM);
  for (auto& small : small_) {
    hr = device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                         IID_PPV_ARGS(&small));
    if (FAILED(hr)) return "CreateCommittedResource(small texture) failed " + HexResult(hr);
  }
  // The bound is inclusive because blocks run from 0 to WrestlerCount().
  for (UINT block = 0; block <= UINT(WrestlerCount()); ++block) {
    WriteView(small_[0].Get(), desc.Format, 0, 1, CpuSlot(block, 0));
    WriteView(small_[1].Get(), desc.Format, 0, 1, CpuSlot(block, 1));
    // Until a portrait is loaded its slot holds a null view, never garbage.
    if (block == 0)
      WriteView(small_[3].Get(), desc.Format, 0, 1, CpuSlot(block, kPortraitSlot));
    else
      WriteView(nullptr, DXGI_FORMAT_BC3_UNORM, 0, 1, CpuSlot(block, kPortraitSlot));
    WriteView(small_[2].Get(), desc.Format, 0, 1, CpuSlot(block, 3));
  }
  return "";
}

Scene::Portrait* Scene::Find(int number) {
  for (auto& p : loaded_)
    if (p.number == number) return &p;
  return nullptr;
}

const Scene::Portrait* Scene::Find(int number) const {
  for (const auto& p : loaded_)
    if (p.number == number) return &p;
  return nullptr;
}

std::string Scene::Show(int number, CreateVia via) {
  const Wrestler* w = FindWrestler(number);
  if (!w) return "no wrestler " + std::to_string(number) + " (1.." + std::to_string(WrestlerCount()) + ")";
  if (!gpu_ || !gpu_->device()) return "no device";
  auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](const Portrait& p) { return p.number == number; });
  if (it != loaded_.end()) {
    // Moving the entry out before the erase keeps its texture alive, and putting it at the back
    // makes it the last in line for eviction. The texture keeps its original creation path, so via
    // has no effect here.
    Portrait again = std::move(*it);
    loaded_.erase(it);
    loaded_.push_back(std::move(again));
    shown_ = number;
    return "";
  }

  D3D12_RESOURCE_DESC desc = Texture2DDesc(w->size, w->size, w->mips, DXGI_FORMAT_BC3_UNORM);
  Portrait p{number, nullptr, nullptr, D3D12_RESOURCE_STATE_COPY_DEST, false, 0};
  std::string error = CreateTexture(gpu_->device(), via, desc, D3D12_RESOURCE_STATE_COPY_DEST, &p.texture, &p.heap);
  if (!error.empty()) return error;
  if (fill_delay_ms_ == 0) {
    // A failed fill returns before the slot, the list or shown_ change, so the previous portrait
    // stays shown and the new texture goes away with p.
    error = Fill(p);
    if (!error.empty()) return error;
  } else {
    p.fill_at = GetTickCount() + fill_delay_ms_;
  }
  // The view starts at the level the screen shows; the levels above it are never drawn.
  UINT first = DisplayMip(w->size, w->mips);
  // For a 1536 portrait with 11 mips, first is 2 and the view covers the remaining 9 levels. With
  // a fill delay the view is written before the texture has its pixels.
  WriteView(p.texture.Get(), desc.Format, first, w->mips - first, CpuSlot(number, kPortraitSlot));
  loaded_.push_back(std::move(p));
  // Set before evicting, so that the new portrait is the one eviction passes over.
  shown_ = number;
  EvictBeyondCache();
  return "";
}

// Uploads from the state the portrait is in now, so it serves both a new texture and a redraw.
// State and filled change only after the upload succeeds, which leaves a failed entry as it was.
std::string Scene::Fill(Portrait& p) {
  const Wrestler* w = FindWrestler(p.number);
  std::string error = gpu_->Upload(p.texture.Get(), DrawPortrait(*w), p.state, rest_state_);
  if (!error.empty()) return error;
  p.state = rest_state_;
  p.filled = true;
  return "";
}

std::string Scene::FillDue() {
  DWORD now = GetTickCount();
  for (auto& p : loaded_)
    if (!p.filled && int(now - p.fill_at) >= 0) {
      std::string error = Fill(p);
      if (!error.empty()) return error;
    }
  return "";
}

// Redrawing a portrait that still awaits its delayed fill fills it now, and FillDue then skips it.
std::string Scene::Redraw(int number) {
  Portrait* p = Find(number);
  if (!p) return "wrestler " + std::to_string(number) + " is not loaded";
  return Fill(*p);
}

std::string Scene::KeepInShaderState() {
  // Changed first, so later fills also end in this state. Unfilled portraits are skipped below
  // because their own fill will bring them here.
  rest_state_ = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  for (auto& p : loaded_) {
    if (!p.filled || p.state == rest_state_) continue;
    std::string error = gpu_->Transition(p.texture.Get(), p.state, rest_state_);
    if (!error.empty()) return error;
    p.state = rest_state_;
  }
  return "";
}

void Scene::EvictBeyondCache() {
  while (int(loaded_.size()) > kCacheSize) {
    auto oldest = std::find_if(loaded_.begin(), loaded_.end(), [&](const Portrait& p) { return p.number != shown_; });
    // Without this return the loop would never end if the shown portrait were the only one left.
    if (oldest == loaded_.end()) return;
    Release(oldest->number);
  }
}

std::string Scene::Release(int number) {
  auto it = std::find_if(loaded_.begin(), loaded_.end(), [&](const Portrait& p) { return p.number == number; });
  if (it == loaded_.end()) return "wrestler " + std::to_string(number) + " is not loaded";
  if (shown_ == number) shown_ = 0;
  // The slot is cleared before the erase drops the entry's hold on the texture, so the block goes
  // back to a null view as Init left it.
  WriteView(nullptr, DXGI_FORMAT_BC3_UNORM, 0, 1, CpuSlot(number, kPortraitSlot));
  loaded_.erase(it);
  return "";
}

UINT Scene::Frame() {
  // Without the CPU heap there is nothing to copy from.
  if (!cpu_heap_) return kSimpleRegion;
  ID3D12Device* device = gpu_->device();
  const auto heap = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  const UINT shown = static_cast<UINT>(shown_);
  ++frame_;
  // One frame in eight takes the multi-range copy into its own region; the others use two simple
  // copies.
  if (frame_ % 8 == 0) {
    // One destination range; the sources split so the portrait starts a range of its own.
    D3D12_CPU_DESCRIPTOR_HANDLE dst[] = {VisibleSlot(kCopiesRegion)};
    D3D12_CPU_DESCRIPTOR_HANDLE src[] = {CpuSlot(0, 0), CpuSlot(shown, 0), CpuSlot(shown, kPortraitSlot)};
    // The three sizes add up to two blocks, matching the single destination range. With nobody
    // shown only the first source is used, and the destination shrinks to one block.
    UINT src_sizes[] = {kBlockSlots, kPortraitSlot, kBlockSlots - kPortraitSlot};
    UINT ranges = shown ? 3 : 1;
    UINT dst_sizes[] = {shown ? 2 * kBlockSlots : kBlockSlots};
    device->CopyDescriptors(1, dst, dst_sizes, ranges, src, src_sizes, heap);
    return kCopiesRegion;
  }
  device->CopyDescriptorsSimple(kBlockSlots, VisibleSlot(kSimpleRegion), CpuSlot(0, 0), heap);
  if (shown)
    device->CopyDescriptorsSimple(kBlockSlots, VisibleSlot(kSimpleRegion + kBlockSlots), CpuSlot(shown, 0), heap);
  return kSimpleRegion;
}

std::vector<int> Scene::Loaded() const {
  std::vector<int> numbers;
  for (const auto& p : loaded_) numbers.push_back(p.number);
  return numbers;
}

// The pointer is borrowed: the list keeps the reference, and releasing or evicting the portrait
// drops it.
ID3D12Resource* Scene::Texture(int number) const {
  const Portrait* p = Find(number);
  return p ? p->texture.Get() : nullptr;
}

D3D12_RESOURCE_STATES Scene::State(int number) const {
  const Portrait* p = Find(number);
  return p ? p->state : D3D12_RESOURCE_STATE_COMMON;
}

// Gives the side of the mip the view starts at, 384 for a 1536 portrait, and 0 when nobody is
// shown.
uint32_t Scene::ShownSide() const {
  const Wrestler* w = FindWrestler(shown_);
  if (!w || !Find(shown_)) return 0;
  return std::max(1u, w->size >> DisplayMip(w->size, w->mips));
}

// Several game threads create textures and copy descriptors through the hooked device while the
// worker drains: every record reaches the log exactly once, and every copy of a render view counts.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/observe_support.h"

namespace observe_test {
namespace {

std::string Size(unsigned long long w, unsigned h) { return std::to_string(w) + "x" + std::to_string(h); }

constexpr int kThreads = 8;
constexpr int kTexturesPerThread = 1500;
constexpr int kRendersPerThread = 3;  // render-shaped, among the textures above
constexpr int kCopiesPerTexture = 4;
constexpr int kShownRenders = 4;

TEST_F(ObserveTest, ConcurrentCreationsAndCopiesWhileTheWorkerDrains) {
  LogCapture log;
  // The renders that are drawn, with their views in a CPU-only heap, as a game keeps them.
  ID3D12Resource* shown[kShownRenders];
  for (ID3D12Resource*& r : shown) ASSERT_NE(r = MakeTexture(device_, {1024, 1024, 1, DXGI_FORMAT_BC3_UNORM}), nullptr);
  const ViewHeaps heaps(device_, 64, 64);
  ASSERT_TRUE(heaps.made);
  const UINT increment = heaps.increment;
  const D3D12_CPU_DESCRIPTOR_HANDLE cpu = heaps.cpu, visible = heaps.visible;
  for (int i = 0; i < kShownRenders; ++i)
    device_->CreateShaderResourceView(shown[i], nullptr, {cpu.ptr + (2 * i + 1) * increment});
  ASSERT_EQ(TrackedViewCount(), kShownRenders);
  DrainTexQueue();
  const size_t lines_before = log.Lines().size();

  std::vector<std::string> sizes[kThreads];
  std::vector<ID3D12Resource*> kept[kThreads];  // the renders; the rest are released at once
  int renders_made[kThreads] = {};
  std::atomic<int> running{kThreads};
  std::vector<std::thread> game_threads;
  for (int t = 0; t < kThreads; ++t) {
    game_threads.emplace_back([&, t] {
      for (int i = 0; i < kTexturesPerThread; ++i) {
        bool render = i % (kTexturesPerThread / kRendersPerThread) == 0;
        // Every creation has a size of its own, which names its line in the log.
        UINT side = 1000 + 4 * UINT(t * kRendersPerThread + renders_made[t]);
        TextureShape shape = render ? TextureShape{side, side, 1, DXGI_FORMAT_BC3_UNORM}
                                    : TextureShape{256 + UINT64(i), 256 + UINT(t), 1, DXGI_FORMAT_R8G8B8A8_UNORM};
        ID3D12Resource* texture = MakeTexture(device_, shape);
        sizes[t].push_back(Size(shape.width, shape.height));
        if (!texture) continue;
        if (render) {
          ++renders_made[t];
          kept[t].push_back(texture);
        }
        // Views of the new renders go in slots the copies below never read.
        if (render && texture) device_->CreateShaderResourceView(texture, nullptr, {cpu.ptr + (32 + t) * increment});
        for (int c = 0; c < kCopiesPerTexture; ++c) {
          if (c % 2 == 0) {
            device_->CopyDescriptorsSimple(2 * kShownRenders, visible, cpu, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
          } else {
            D3D12_CPU_DESCRIPTOR_HANDLE src[2] = {cpu, {cpu.ptr + 4 * increment}};
            UINT counts[2] = {4, 4};
            UINT all = 8;
            device_->CopyDescriptors(1, &visible, &all, 2, src, counts, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
          }
        }
        if (!render) texture->Release();
      }
      running.fetch_sub(1);
    });
  }
  // One drain may last the whole run: it goes on while the game threads keep queuing.
  while (running.load() > 0) DrainTexQueue();
  for (std::thread& t : game_threads) t.join();
  DrainTexQueue();

  std::map<std::string, int> logged;
  std::vector<std::string> lines = log.Lines();
  for (size_t i = lines_before; i < lines.size(); ++i) {
    unsigned long long w = 0;
    unsigned h = 0;
    ASSERT_EQ(sscanf(lines[i].c_str(), "TEX CommittedResource %llux%u", &w, &h), 2) << lines[i];
    ++logged[Size(w, h)];
  }
  EXPECT_EQ(lines.size() - lines_before, size_t(kThreads * kTexturesPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& size : sizes[t]) EXPECT_EQ(logged[size], 1) << size;
    ASSERT_EQ(kept[t].size(), size_t(kRendersPerThread));
    for (ID3D12Resource* texture : kept[t]) EXPECT_NE(RenderIdOf(texture), 0u);
  }
  EXPECT_EQ(RenderIdCounter(), uint32_t(kShownRenders + kThreads * kRendersPerThread));
  EXPECT_EQ(TrackedViewCount(), kShownRenders + kThreads);

  const int copies = kThreads * kTexturesPerThread * kCopiesPerTexture;
  EXPECT_EQ(TotalViewCopies(), copies * kShownRenders);
  for (int i = 0; i < kShownRenders; ++i) EXPECT_EQ(ScreenStatsOf(i + 1).copy_count, copies) << i;

  for (int t = 0; t < kThreads; ++t)
    for (ID3D12Resource* texture : kept[t]) texture->Release();
  for (ID3D12Resource* r : shown) r->Release();
}

}  // namespace
}  // namespace observe_test

// The picture code's entry points: the fit, and the mip chain on one thread or in bands.
#include "image/image_fit.h"

#include <cstdlib>

#include "image/fit_bands.h"
#include "image/fit_chain.h"
#include "image/mip_chain_layout.h"

using namespace fit_chain;

uint8_t* FitImage(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H) {
  if (picture == nullptr || w < 1 || h < 1 || W < 1 || H < 1) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(uint64_t(W) * uint64_t(H) * 4)));
  if (out == nullptr) return nullptr;
  Arena arena{};
  static_assert(sizeof(Chain) < 8192, "Chain lives on the stack");
  Chain c;
  c.picture = picture;
  c.picture_width = w;
  c.picture_height = h;
  c.level_count = 1;
  if (!SetUpLevel(&c, 0, W, H, 1, &arena)) {
    arena.FreeAll();
    std::free(out);
    return nullptr;
  }
  c.levels[0].pixel_rows = out;
  c.levels[0].holds_whole_level = true;
  RunFromPicture(&c, 0, 0, H);
  arena.FreeAll();
  return out;
}

uint8_t* EncodeMipChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, Bc3Quality quality) {
  Chain c;
  uint8_t* contents = StartChain(picture, w, h, layout, quality, &c);
  if (contents == nullptr) return nullptr;
  Arena arena{};
  if (!SetUpChain(&c, layout, contents, &arena)) return Fail(contents, &arena);
  RunRoots(&c, 0);
  arena.FreeAll();
  return contents;
}

uint8_t* EncodeMipChainInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, int32_t bands, Bc3Quality quality) {
  return EncodeInBands(picture, w, h, layout, threads, bands, quality);
}

namespace {

// The threads a chain is shared out to, or 1 where the work is too small for more.
int32_t ChainThreads(int32_t w, int32_t h, const TextureLayout& layout, int32_t threads) {
  const int32_t limit = DefaultImageThreads();
  if (threads < 1 || threads > limit) threads = limit;
  uint64_t work = uint64_t(w) * uint64_t(h);
  for (uint32_t i = 0; i < layout.subresource_count && i < kMaxSubresources; ++i)
    work += uint64_t(MipLevelWidth(layout, i)) * uint64_t(MipLevelHeight(layout, i));
  return work < kMinThreadedWork ? 1 : threads;
}

}  // namespace

uint8_t* EncodeMipChainThreads(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, Bc3Quality quality) {
  threads = ChainThreads(w, h, layout, threads);
  if (threads < 2) return EncodeMipChain(picture, w, h, layout, quality);
  // Twice as many bands as threads, so that a thread that starts late or runs slowly holds
  // back less. Where the bands' buffers cannot be had, one thread may still manage.
  uint8_t* contents = EncodeInBands(picture, w, h, layout, threads, 2 * threads, quality);
  return contents != nullptr ? contents : EncodeMipChain(picture, w, h, layout, quality);
}

BandStream* StartMipChainStream(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                                int32_t threads, Bc3Quality quality, PictureGate gate) {
  threads = ChainThreads(w, h, layout, threads);
  if (threads < 2) return nullptr;
  return StartBandStream(picture, w, h, layout, threads, 2 * threads, quality, gate);
}

// The native side of the link benchmark: the threaded encode of each put size into the stand-in's
// 1536 x 1536 render with 11 levels, as the module runs it (EncodeMipChainThreads on the default
// threads). Prints one line per size, "encode WxH MS", the median of five runs after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/image_fit.h"
#include "image/texture_layout.h"

int main() {
  const int sizes[][2] = {{512, 512}, {1024, 1024}, {1536, 1536}, {2048, 2048}, {4096, 4096}, {8192, 2048}};
  TextureLayout layout;
  if (!ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout)) return 1;
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 4);
    uint32_t x = 12345;
    for (uint8_t& b : picture) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    std::vector<double> ms;
    for (int run = 0; run < 6; ++run) {
      const auto start = std::chrono::steady_clock::now();
      uint8_t* contents = EncodeMipChainThreads(picture.data(), w, h, layout, DefaultImageThreads());
      const auto end = std::chrono::steady_clock::now();
      std::free(contents);
      if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("encode %dx%d %.2f\n", w, h, ms[ms.size() / 2]);
  }
  std::printf("threads %d\n", DefaultImageThreads());
  return 0;
}

// libFuzzer target: a keep file's header as read from disk, judged against a layout whose shape
// also comes from the input; a header written for a layout must fit it and no other shape.
#include <cstdint>
#include <cstring>

#include "keep/keep_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kKeepHeaderBytes + 5) return 0;
  uint8_t header[kKeepHeaderBytes];
  std::memcpy(header, data, kKeepHeaderBytes);
  const uint8_t* shape = data + kKeepHeaderBytes;
  const uint64_t w = 1 + (uint32_t{shape[0]} << 8 | shape[1]) % 16384;
  const uint32_t h = 1 + (uint32_t{shape[2]} << 8 | shape[3]) % 16384;
  const uint32_t levels = 1 + shape[4] % 16;
  TextureLayout layout;
  if (!ComputeBc3Layout(w, h, levels, shape[4] & 0x80 ? kFormatBc3UnormSrgb : kFormatBc3Unorm, &layout)) return 0;
  const bool fits = KeepHeaderFits(header, layout);
  uint8_t written[kKeepHeaderBytes];
  EncodeKeepHeader(layout, written);
  if (!KeepHeaderFits(written, layout)) __builtin_trap();
  // Only the header that the layout writes fits it.
  if (fits != (std::memcmp(header, written, kKeepHeaderBytes) == 0)) __builtin_trap();
  return 0;
}

// libFuzzer target: a keep file's header as read from disk, judged against a layout whose shape
// also comes from the input; a header written for a layout must fit it and no other shape. The
// rest of the input is a file's tail: contents and what follows them, judged by the trailer check.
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

  // The bytes after the shape: the first byte splits them into contents and the tail after them.
  const uint8_t* rest = shape + 5;
  const size_t rest_bytes = size - kKeepHeaderBytes - 5;
  if (rest_bytes == 0) return 0;
  const size_t contents_bytes = rest[0] % rest_bytes;
  const uint8_t* contents = rest + 1;
  const uint8_t* tail = contents + contents_bytes;
  const size_t tail_bytes = rest_bytes - 1 - contents_bytes;
  const KeepTrailer judged = CheckKeepTrailer(tail, tail_bytes, contents, contents_bytes);
  uint8_t trailer[kKeepTrailerBytes];
  EncodeKeepTrailer(contents, contents_bytes, trailer);
  // The trailer written for contents matches them, whatever follows it.
  if (CheckKeepTrailer(trailer, sizeof trailer, contents, contents_bytes) != KeepTrailer::kMatches) __builtin_trap();
  // A tail that does not start with the magic, or is too short to hold a trailer, is no trailer.
  const bool has_magic = tail_bytes >= kKeepTrailerBytes && std::memcmp(tail, trailer, 8) == 0;
  if ((judged == KeepTrailer::kAbsent) != !has_magic) __builtin_trap();
  // With the magic, only the contents' own checksum matches.
  if (has_magic && (judged == KeepTrailer::kMatches) != (std::memcmp(tail + 8, trailer + 8, 8) == 0)) __builtin_trap();
  // One changed byte of the contents is caught.
  if (contents_bytes > 0) {
    uint8_t changed[256];
    const size_t n = contents_bytes < sizeof changed ? contents_bytes : sizeof changed;
    std::memcpy(changed, contents, n);
    changed[tail_bytes % n] ^= uint8_t(1 + shape[0] % 255);
    if (n == contents_bytes && CheckKeepTrailer(trailer, sizeof trailer, changed, n) != KeepTrailer::kDiffers)
      __builtin_trap();
  }
  return 0;
}

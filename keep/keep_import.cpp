#include "keep/keep_import.h"

#include <cstring>

#include "image/little_endian.h"
#include "keep/keep_file.h"

namespace {

constexpr uint8_t kChecksumMagic[8] = {'S', 'T', 'K', 'S', 'U', 'M', '1', 0};
constexpr uint64_t kChecksumBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kChecksumPrime = 0x100000001B3ull;
// A side of 16384 has 15 levels down to 1 x 1; more levels than that make no texture.
constexpr uint32_t kMaxSide = 16384;

uint64_t ContentsChecksum(const uint8_t* contents, uint64_t size) {
  uint64_t h = kChecksumBasis;
  for (uint64_t i = 0; i < size; ++i) h = (h ^ contents[i]) * kChecksumPrime;
  return h;
}

uint32_t FullChainLevels(uint64_t width, uint32_t height) {
  uint64_t side = width > height ? width : height;
  uint32_t levels = 1;
  while (side > 1) {
    side >>= 1;
    ++levels;
  }
  return levels;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

KeepImportVerdict CheckKeepHeaderAlone(const uint8_t* header, uint64_t length, TextureLayout* layout) {
  static constexpr uint8_t kHeaderMagic[8] = {'S', 'T', 'K', 'E', 'E', 'P', '1', 0};
  if (!header || length < kKeepHeaderBytes || std::memcmp(header, kHeaderMagic, 8) != 0)
    return KeepImportVerdict::kNoHeader;
  const uint32_t width = GetLe32(header + 8);
  const uint32_t height = GetLe32(header + 12);
  const uint32_t levels = GetLe32(header + 16);
  const uint32_t format = GetLe32(header + 20);
  if ((format != kFormatBc3Unorm && format != kFormatBc3UnormSrgb) || width > kMaxSide || height > kMaxSide ||
      levels > FullChainLevels(width, height) || !ComputeBc3Layout(width, height, levels, format, layout))
    return KeepImportVerdict::kNotARender;
  if (GetLe64(header + 24) != layout->total_size) return KeepImportVerdict::kSizeDiffers;
  if (kKeepHeaderBytes + layout->total_size > kMaxKeepFileBytes) return KeepImportVerdict::kTooLarge;
  return KeepImportVerdict::kFits;
}

KeepImportVerdict CheckKeepImport(const uint8_t* bytes, uint64_t length, KeepImportFile* out) {
  if (length > kMaxKeepFileBytes) return KeepImportVerdict::kTooLarge;
  TextureLayout layout;
  const KeepImportVerdict header = CheckKeepHeaderAlone(bytes, length, &layout);
  if (header != KeepImportVerdict::kFits) return header;
  // Against a size that can be trusted now, so no sum below can wrap.
  const uint64_t size = layout.total_size;
  const uint8_t* contents = bytes + kKeepHeaderBytes;
  bool has_checksum = false;
  if (length == kKeepHeaderBytes + size + kKeepChecksumBytes) {
    const uint8_t* tail = contents + size;
    if (std::memcmp(tail, kChecksumMagic, 8) != 0) return KeepImportVerdict::kLengthDiffers;
    if (GetLe64(tail + 8) != ContentsChecksum(contents, size)) return KeepImportVerdict::kChecksumDiffers;
    has_checksum = true;
  } else if (length != kKeepHeaderBytes + size) {
    return KeepImportVerdict::kLengthDiffers;
  }
  out->layout = layout;
  out->contents = contents;
  out->has_checksum = has_checksum;
  return KeepImportVerdict::kFits;
}

const char* KeepImportReason(KeepImportVerdict verdict) {
  switch (verdict) {
    case KeepImportVerdict::kFits:
      return "fits";
    case KeepImportVerdict::kTooLarge:
      return "The file is larger than a kept render can be (64 MiB).";
    case KeepImportVerdict::kNoHeader:
      return "This is not a kept render: its header is not that of a keep file.";
    case KeepImportVerdict::kNotARender:
      return "The file's header does not describe a render: the format must be BC3 and the sizes sane.";
    case KeepImportVerdict::kSizeDiffers:
      return "The file's header gives a contents size that does not fit its width, height and mip count.";
    case KeepImportVerdict::kLengthDiffers:
      return "The file is cut short or has bytes after its contents.";
    case KeepImportVerdict::kChecksumDiffers:
      return "The file's checksum does not match its contents: it was damaged on the way.";
  }
  return "This is not a kept render.";
}

bool ParseFingerprintText(const char* text, Fingerprint* out) {
  if (!text) return false;
  Fingerprint value = 0;
  for (int i = 0; i < 16; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<Fingerprint>(digit);
  }
  if (text[16] != '\0' || value == 0) return false;
  *out = value;
  return true;
}

void FormatFingerprint(Fingerprint fingerprint, char (&out)[17]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) out[i] = kHex[(fingerprint >> (60 - 4 * i)) & 0xF];
  out[16] = '\0';
}

/*
 * Judges a keep file held in memory, cheap tests first: size limit, header, exact length, then the
 * checksum over all the contents. The layout is computed anew from the header's shape fields, and
 * the stated contents size must equal the computed one before it is used to find the trailer. No
 * pixels are copied: the contents pointer handed out points into the caller's bytes, which must
 * outlive its use. The fingerprint helpers convert between the number and its 16-digit text.
 */
#include "keep/keep_import.h"

#include <cstring>

#include "image/little_endian.h"
#include "keep/keep_file.h"

namespace {

// A side of 16384 has 15 levels down to 1 x 1; more levels than that make no texture.
constexpr uint32_t kMaxSide = 16384;

// Counts the halvings of the longer side, the full size included: 5 x 3 goes 5, 2, 1 and gives 3.
// A side of 0 gives 1.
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
  // The order matters: null and length are ruled out before memcmp reads the first 8 bytes.
  if (!header || length < kKeepHeaderBytes || std::memcmp(header, kHeaderMagic, 8) != 0)
    return KeepImportVerdict::kNoHeader;
  const uint32_t width = GetLe32(header + 8);
  const uint32_t height = GetLe32(header + 12);
  const uint32_t levels = GetLe32(header + 16);
  const uint32_t format = GetLe32(header + 20);
  // The sides and level count are bounded before ComputeBc3Layout sees them. It may fill *layout
  // although a later test refuses the header, so the layout counts only with kFits.
  if ((format != kFormatBc3Unorm && format != kFormatBc3UnormSrgb) || width > kMaxSide || height > kMaxSide ||
      levels > FullChainLevels(width, height) || !ComputeBc3Layout(width, height, levels, format, layout))
    return KeepImportVerdict::kNotARender;
  if (GetLe64(header + 24) != layout->total_size) return KeepImportVerdict::kSizeDiffers;
  // The trailer is left out of this sum because a file may come without one.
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
  // Files of modules before the checksum end with the contents; a trailer that is there must match.
  if (length < kKeepHeaderBytes + size) return KeepImportVerdict::kLengthDiffers;
  const uint8_t* contents = bytes + kKeepHeaderBytes;
  const uint8_t* tail = contents + size;
  // Cannot wrap, as length was just found to be at least header plus contents. For contents of
  // 1024 bytes, lengths 1056 and 1072 go on and 1060 is refused.
  const uint64_t tail_bytes = length - kKeepHeaderBytes - size;
  if (tail_bytes != 0 && tail_bytes != kKeepTrailerBytes) return KeepImportVerdict::kLengthDiffers;
  bool has_checksum = false;
  if (tail_bytes == kKeepTrailerBytes) {
    switch (CheckKeepTrailer(tail, kKeepTrailerBytes, contents, size)) {
      case KeepTrailer::kAbsent:
        // Sixteen bytes without the trailer's magic are just extra bytes after the contents, hence
        // a length verdict.
        return KeepImportVerdict::kLengthDiffers;
      case KeepTrailer::kDiffers:
        return KeepImportVerdict::kChecksumDiffers;
      case KeepTrailer::kMatches:
        has_checksum = true;
        break;
    }
  }
  // *out is written only from here on, so a refused file leaves it as it was.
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
  // Reached only by a value outside the enumerators, since each of them returns above.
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
  // Index 16 can be read because the 16 characters before it were digits, not the terminator.
  if (text[16] != '\0' || value == 0) return false;
  *out = value;
  return true;
}

// Inverse of ParseFingerprintText for nonzero values; leading zeros are kept, so 0x2F gives
// fourteen zeros and 2F.
void FormatFingerprint(Fingerprint fingerprint, char (&out)[17]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) out[i] = kHex[(fingerprint >> (60 - 4 * i)) & 0xF];
  out[16] = '\0';
}

/*
 * Writes and checks the fixed header and the checksum trailer, and builds and parses the store's
 * paths. Each encoder and its check use the same magic and offsets, so the two must change
 * together. Paths grow in the caller's arrays through Append, with a running length handed from
 * step to step.
 */
#include "keep/keep_file.h"

#include <cstring>
#include <cwchar>

#include "image/little_endian.h"

namespace {

constexpr uint8_t kMagic[8] = {'S', 'T', 'K', 'E', 'E', 'P', '1', 0};
constexpr uint8_t kTrailerMagic[8] = {'S', 'T', 'K', 'S', 'U', 'M', '1', 0};
constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

uint64_t ContentsChecksum(const uint8_t* contents, uint64_t size) {
  // With size 0 the loop does not run and the offset basis itself is the checksum.
  uint64_t h = kFnvOffsetBasis;
  for (uint64_t i = 0; i < size; ++i) h = (h ^ contents[i]) * kFnvPrime;
  return h;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// Case-insensitive for ASCII letters, as the file system compares names.
bool SameName(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t x = *a >= L'A' && *a <= L'Z' ? wchar_t(*a - L'A' + L'a') : *a;
    wchar_t y = *b >= L'A' && *b <= L'Z' ? wchar_t(*b - L'A' + L'a') : *b;
    if (x != y) return false;
    if (x == L'\0') return true;
  }
}

// Appends text at *length; false, leaving out cut short but terminated, when it does not fit.
bool Append(wchar_t (&out)[kKeepPathChars], size_t* length, const wchar_t* text) {
  size_t add = std::wcslen(text);
  // The >= keeps a place for the terminator: with a limit of 16 and 10 characters in place, 5 more
  // fit and 6 do not.
  if (*length + add >= kKeepPathChars) return false;
  std::wmemcpy(out + *length, text, add + 1);
  *length += add;
  return true;
}

bool Folder(const wchar_t* module_dir, wchar_t (&out)[kKeepPathChars], size_t* length) {
  out[0] = L'\0';
  *length = 0;
  return Append(out, length, module_dir) && Append(out, length, L"\\Sabletint_keep");
}

}  // namespace

void EncodeKeepHeader(const TextureLayout& layout, uint8_t (&out)[kKeepHeaderBytes]) {
  std::memcpy(out, kMagic, 8);
  PutLe32(out + 8, uint32_t(layout.width));
  PutLe32(out + 12, layout.height);
  PutLe32(out + 16, layout.subresource_count);
  PutLe32(out + 20, layout.format);
  PutLe64(out + 24, layout.total_size);
}

bool KeepHeaderFits(const uint8_t (&header)[kKeepHeaderBytes], const TextureLayout& layout) {
  // Width is cut to 32 bits here just as the encoder cuts it, so the two sides compare alike.
  return std::memcmp(header, kMagic, 8) == 0 && GetLe32(header + 8) == uint32_t(layout.width) &&
         GetLe32(header + 12) == layout.height && GetLe32(header + 16) == layout.subresource_count &&
         GetLe32(header + 20) == layout.format && GetLe64(header + 24) == layout.total_size;
}

void EncodeKeepTrailer(const uint8_t* contents, uint64_t size, uint8_t (&out)[kKeepTrailerBytes]) {
  std::memcpy(out, kTrailerMagic, 8);
  PutLe64(out + 8, ContentsChecksum(contents, size));
}

KeepTrailer CheckKeepTrailer(const uint8_t* tail, size_t tail_bytes, const uint8_t* contents, uint64_t size) {
  // The count is tested first, so the magic is not compared beyond the bytes present.
  if (tail_bytes < kKeepTrailerBytes || std::memcmp(tail, kTrailerMagic, 8) != 0) return KeepTrailer::kAbsent;
  return GetLe64(tail + 8) == ContentsChecksum(contents, size) ? KeepTrailer::kMatches : KeepTrailer::kDiffers;
}

bool KeepFolderPath(const wchar_t* module_dir, wchar_t (&out)[kKeepPathChars]) {
  size_t length;
  return Folder(module_dir, out, &length);
}

bool KeepFilePaths(const wchar_t* module_dir, Fingerprint fingerprint, wchar_t (&file)[kKeepPathChars],
                   wchar_t (&temporary)[kKeepPathChars]) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  // Exactly full in the end: 1 backslash, 16 digits, 4 characters of extension and the terminator
  // make 22.
  wchar_t name[22] = L"\\";
  // Highest digit first, by shifts of 60 down to 0, so leading zeros stay: 0x1A becomes fourteen
  // zeros and 1A.
  for (int i = 0; i < 16; ++i) name[1 + i] = kHex[(fingerprint >> (60 - 4 * i)) & 0xF];
  std::wmemcpy(name + 17, L".bin", 5);
  size_t length;
  bool fits = Folder(module_dir, file, &length) && Append(file, &length, name);
  // The whole array is copied, so length counts for temporary as well and the next Append
  // continues from it.
  std::wmemcpy(temporary, file, kKeepPathChars);
  fits = fits && Append(temporary, &length, L".tmp");
  if (!fits) {
    // Both are emptied, so a path cut short cannot be mistaken for a usable one.
    file[0] = L'\0';
    temporary[0] = L'\0';
  }
  return fits;
}

bool ParseKeepFileName(const wchar_t* name, Fingerprint* out, const wchar_t* suffix) {
  Fingerprint value = 0;
  for (int i = 0; i < 16; ++i) {
    // A name shorter than 16 characters stops here: its terminator is no digit, so nothing past it
    // is read.
    const int digit = HexDigit(name[i]);
    if (digit < 0) return false;
    value = value << 4 | Fingerprint(digit);
  }
  wchar_t rest[16];
  // With 4 characters of extension, 10 of suffix and the terminator, rest uses at most 15 of its
  // 16 places.
  if (std::wcslen(suffix) > 10) return false;
  std::wmemcpy(rest, L".bin", 4);
  std::wmemcpy(rest + 4, suffix, std::wcslen(suffix) + 1);
  if (value == 0 || !SameName(name + 16, rest)) return false;
  *out = value;
  return true;
}

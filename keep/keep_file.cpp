#include "keep/keep_file.h"

#include <cstring>
#include <cwchar>

#include "image/little_endian.h"

namespace {

constexpr uint8_t kMagic[8] = {'S', 'T', 'K', 'E', 'E', 'P', '1', 0};

// Appends text at *length; false, leaving out cut short but terminated, when it does not fit.
bool Append(wchar_t (&out)[kKeepPathChars], size_t* length, const wchar_t* text) {
  size_t add = std::wcslen(text);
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
  return std::memcmp(header, kMagic, 8) == 0 && GetLe32(header + 8) == uint32_t(layout.width) &&
         GetLe32(header + 12) == layout.height && GetLe32(header + 16) == layout.subresource_count &&
         GetLe32(header + 20) == layout.format && GetLe64(header + 24) == layout.total_size;
}

bool KeepFolderPath(const wchar_t* module_dir, wchar_t (&out)[kKeepPathChars]) {
  size_t length;
  return Folder(module_dir, out, &length);
}

bool KeepFilePaths(const wchar_t* module_dir, Fingerprint fingerprint, wchar_t (&file)[kKeepPathChars],
                   wchar_t (&temporary)[kKeepPathChars]) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  wchar_t name[22] = L"\\";
  for (int i = 0; i < 16; ++i) name[1 + i] = kHex[(fingerprint >> (60 - 4 * i)) & 0xF];
  std::wmemcpy(name + 17, L".bin", 5);
  size_t length;
  bool fits = Folder(module_dir, file, &length) && Append(file, &length, name);
  std::wmemcpy(temporary, file, kKeepPathChars);
  fits = fits && Append(temporary, &length, L".tmp");
  if (!fits) {
    file[0] = L'\0';
    temporary[0] = L'\0';
  }
  return fits;
}

bool ParseKeepFileName(const wchar_t* name, Fingerprint* out) {
  unsigned long long value = 0;
  if (std::swscanf(name, L"%16llX.bin", &value) < 1 || value == 0) return false;
  *out = value;
  return true;
}

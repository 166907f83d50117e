// libFuzzer target: the names found in the keep folder, as wide text, read for their fingerprint;
// only the name a fingerprint's file gets is read, and it reads back as that fingerprint.
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "keep/keep_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A directory entry's name: at most 259 characters and a NUL; each input byte pair one character.
  wchar_t name[kPathChars];
  size_t n = 0;
  for (; n + 1 < kPathChars && 2 * n + 1 < size; ++n)
    name[n] = static_cast<wchar_t>(data[2 * n] | data[2 * n + 1] << 8);
  name[n] = L'\0';
  Fingerprint fingerprint = 0;
  const bool parsed = ParseKeepFileName(name, &fingerprint);
  if (parsed && fingerprint == 0) __builtin_trap();
  // Listed exactly when the name is the one the store gives: 16 hex digits and ".bin". The name
  // ends at its first NUL, which need not be the input's last character.
  bool digits = std::wcslen(name) == 20;
  Fingerprint value = 0;
  for (size_t i = 0; digits && i < 16; ++i) {
    digits = std::iswxdigit(name[i]) && name[i] < 128;
    if (digits)
      value = value << 4 | static_cast<Fingerprint>(std::wcstoull(std::wstring(1, name[i]).c_str(), nullptr, 16));
  }
  const bool dot_bin = digits && name[16] == L'.' && std::towlower(name[17]) == L'b' &&
                       std::towlower(name[18]) == L'i' && std::towlower(name[19]) == L'n';
  if (parsed != (dot_bin && value != 0)) __builtin_trap();
  if (parsed && fingerprint != value) __builtin_trap();

  if (size >= 8) {
    Fingerprint chosen = 0;
    std::memcpy(&chosen, data, sizeof chosen);
    wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
    if (chosen && KeepFilePaths(L"C:\\game", chosen, file, temporary)) {
      const wchar_t* base = std::wcsrchr(file, L'\\') + 1;
      Fingerprint back = 0;
      if (!ParseKeepFileName(base, &back) || back != chosen) __builtin_trap();
      if (std::wcslen(temporary) != std::wcslen(file) + 4) __builtin_trap();
    }
  }
  return 0;
}

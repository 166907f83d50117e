// libFuzzer target: the names found in the keep folder, as wide text, read for their fingerprint;
// the name a fingerprint's file gets must read back as that fingerprint.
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
  // A name that starts with more than 16 hex digits stands for its first 16.
  size_t digits = 0;
  Fingerprint first16 = 0;
  while (digits < n && std::iswxdigit(name[digits])) {
    if (digits < 16)
      first16 =
          first16 << 4 | static_cast<Fingerprint>(std::wcstoull(std::wstring(1, name[digits]).c_str(), nullptr, 16));
    ++digits;
  }
  if (digits > 16 && first16 != 0 && (!parsed || fingerprint != first16)) __builtin_trap();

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

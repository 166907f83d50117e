// libFuzzer target: what the page sends about kept renders. The first byte picks the half: a
// request's text, whose fingerprint field must name a file by exactly the 16 digits it held, or the
// bytes of a keep file sent in, which are taken only when they are exactly a file the store writes.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "keep/keep_file.h"
#include "keep/keep_import.h"
#include "link/keep_request_fields.h"
#include "link/message_fields.h"

namespace {

void Request(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Fingerprint fingerprint = 0;
  if (ReadFingerprintField(text.c_str(), &fingerprint)) {
    char value[64] = {};
    if (!ReadStringField(text.c_str(), "fp", value, sizeof value)) __builtin_trap();
    char name[17];
    FormatFingerprint(fingerprint, name);
    if (fingerprint == 0 || std::strlen(value) != 16) __builtin_trap();
    for (int i = 0; i < 16; ++i)
      if (std::toupper(static_cast<unsigned char>(value[i])) != name[i]) __builtin_trap();
    wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
    if (!KeepFilePaths(L"C:\\game", fingerprint, file, temporary)) __builtin_trap();
    // Nothing of the page's text but the digits reaches the path.
    if (std::wcslen(file) != std::wcslen(L"C:\\game\\Sabletint_keep\\") + 20) __builtin_trap();
  }
  ReadFlagField(text.c_str(), "replace");
  ReadFlagField(text.c_str(), "top");
}

void Upload(const uint8_t* data, size_t size) {
  KeepImportFile file;
  if (CheckKeepImport(data, size, &file) != KeepImportVerdict::kFits) return;
  const uint64_t whole = kKeepHeaderBytes + file.layout.total_size + (file.has_checksum ? kKeepTrailerBytes : 0);
  if (whole != size || file.contents != data + kKeepHeaderBytes) __builtin_trap();
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(file.layout, header);
  // The header the store writes for the taken layout is the one that came in.
  if (std::memcmp(header, data, kKeepHeaderBytes) != 0 || !KeepHeaderFits(header, file.layout)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    Upload(data + 1, size - 1);
  else
    Request(data + 1, size - 1);
  return 0;
}

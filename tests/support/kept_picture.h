#pragma once
// The stand-in's portraits as the game uploads them, and a keep file that holds one portrait's
// picture under the fingerprint of another's, as the module would have saved it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image/texture_layout.h"
#include "keep/fingerprint.h"
#include "keep/keep_file.h"
#include "standin/roster.h"
#include "tests/support/run_folder.h"

// The portrait as the game uploads it, in the placed-footprint form of its layout.
inline std::vector<uint8_t> PortraitContents(int number, const TextureLayout& layout) {
  const std::vector<PackedMip> mips = DrawPortrait(*FindWrestler(number));
  std::vector<uint8_t> contents(layout.total_size, 0);
  for (uint32_t i = 0; i < layout.subresource_count; ++i)
    for (uint32_t r = 0; r < mips[i].rows; ++r)
      std::copy_n(mips[i].bytes.data() + uint64_t(r) * mips[i].row_bytes, mips[i].row_bytes,
                  contents.data() + layout.footprints[i].offset + uint64_t(r) * layout.footprints[i].row_pitch);
  return contents;
}

// The stand-in's digest reply for a level of a portrait: FNV-1a over its packed rows.
inline std::string DigestReply(int number, int mip = 0) {
  const PackedMip level = DrawPortrait(*FindWrestler(number))[mip];
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : level.bytes) hash = (hash ^ b) * 0x100000001B3ull;
  char text[32];
  snprintf(text, sizeof text, "ok %016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The fingerprint as the keep file's name and the module's log lines write it.
inline std::string FingerprintHex(Fingerprint fingerprint) {
  char hex[17];
  snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(fingerprint));
  return hex;
}
// The keep file of the fingerprint, relative to the game folder.
inline std::wstring KeepFileName(const std::string& hex) {
  return L"Sabletint_keep\\" + std::wstring(hex.begin(), hex.end()) + L".bin";
}

// The folder's keep folder made with a keep file in it that holds portrait `kept`'s picture under
// the fingerprint of portrait `game`'s own pixels (both 1536 x 1536 with 11 levels); the
// fingerprint in *hex.
inline void PlaceKeepFile(const RunFolder& folder, int game, int kept, std::string* hex) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout));
  const std::vector<uint8_t> game_pixels = PortraitContents(game, layout);
  const std::vector<uint8_t> kept_pixels = PortraitContents(kept, layout);
  const Fingerprint fingerprint = ComputeFingerprint(game_pixels.data(), layout);
  ASSERT_NE(fingerprint, 0u);
  *hex = FingerprintHex(fingerprint);
  ASSERT_TRUE(CreateDirectoryW(folder.Path(L"Sabletint_keep").c_str(), nullptr));
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  folder.Write(KeepFileName(*hex), std::string(reinterpret_cast<char*>(header), sizeof header) +
                                       std::string(kept_pixels.begin(), kept_pixels.end()));
}

// A real run: a keep file saved under the fingerprint of a portrait's own pixels lies in the keep
// folder of a fresh game folder; when the stand-in game loads that portrait, the module puts the
// kept picture in, and F7 brings the game's own back and forgets the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/texture_layout.h"
#include "keep/fingerprint.h"
#include "keep/keep_file.h"
#include "standin/roster.h"
#include "tests/run/run_folder.h"

namespace {

// The portrait as the game uploads it, in the placed-footprint form of its layout.
std::vector<uint8_t> PortraitContents(int number, const TextureLayout& layout) {
  const std::vector<PackedMip> mips = DrawPortrait(*FindWrestler(number));
  std::vector<uint8_t> contents(layout.total_size, 0);
  for (uint32_t i = 0; i < layout.subresource_count; ++i)
    for (uint32_t r = 0; r < mips[i].rows; ++r)
      std::copy_n(mips[i].bytes.data() + uint64_t(r) * mips[i].row_bytes, mips[i].row_bytes,
                  contents.data() + layout.footprints[i].offset + uint64_t(r) * layout.footprints[i].row_pitch);
  return contents;
}

// The stand-in's digest reply for a level of a portrait: FNV-1a over its packed rows.
std::string DigestReply(int number, int mip = 0) {
  const PackedMip level = DrawPortrait(*FindWrestler(number))[mip];
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : level.bytes) hash = (hash ^ b) * 0x100000001B3ull;
  char text[32];
  snprintf(text, sizeof text, "ok %016llx", static_cast<unsigned long long>(hash));
  return text;
}

TEST(KeepStandin, APortraitLoadedAgainGetsTheKeptPictureAndF7TakesItOff) {
  constexpr int kShown = 4, kKept = 7;  // both 1536 x 1536 with 11 levels
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout));
  const std::vector<uint8_t> game = PortraitContents(kShown, layout);
  const std::vector<uint8_t> kept = PortraitContents(kKept, layout);
  const Fingerprint fingerprint = ComputeFingerprint(game.data(), layout);
  ASSERT_NE(fingerprint, 0u);
  char hex[17];
  snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(fingerprint));

  RunFolder folder;
  ASSERT_TRUE(CreateDirectoryW(folder.Path(L"Sabletint_keep").c_str(), nullptr));
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  const std::wstring name = L"Sabletint_keep\\" + std::wstring(hex, hex + 16) + L".bin";
  folder.Write(name, std::string(reinterpret_cast<char*>(header), sizeof header) + std::string(kept.begin(), kept.end()));

  StandinProcess standin;
  ASSERT_TRUE(standin.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog("ready. F9 = mark", 60000)) << "the module never installed its hooks";
  EXPECT_TRUE(folder.WaitForLog("keep: 1 saved render(s) will be put back when the game loads them"));

  ASSERT_EQ(standin.Command("show " + std::to_string(kShown)), "ok");
  EXPECT_TRUE(folder.WaitForLog("keep: put your saved render back on render #1"));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown)), DigestReply(kKept));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown) + " 2"), DigestReply(kKept, 2))
      << "the lower levels are the kept picture's too";
  ASSERT_NE(DigestReply(kKept, 2), DigestReply(kShown, 2));
  // The put-back's backup writes no dump.
  EXPECT_TRUE(folder.Read(L"Sabletint_dump_1.dds").empty());

  EXPECT_EQ(standin.Command("export restore"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F7: restored 1 of 1 changed render(s)"));
  EXPECT_TRUE(folder.WaitForLog(std::string("keep: forgot the saved render ") + hex));
  EXPECT_EQ(standin.Command("digest " + std::to_string(kShown)), DigestReply(kShown));
  EXPECT_EQ(GetFileAttributesW(folder.Path(name).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(standin.Quit(), 0);
  RemoveDirectoryW(folder.Path(L"Sabletint_keep").c_str());
}

}  // namespace

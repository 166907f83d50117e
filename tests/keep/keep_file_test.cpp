// The keep file's header and names: bytes on disk, what a read header must match, and the paths
// with their length limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/texture_layout.h"
#include "keep/keep_file.h"

namespace {

// Pins the on-disk form of a kept render to literal bytes and names; a change to either would
// leave files already saved unfound or refused. The header cases encode a layout from this helper
// and compare it with fixed bytes or with other layouts. The name cases go both ways, from
// fingerprint to path and from a listed name back to the fingerprint. The trailer case recomputes
// the checksum itself. A layout that fails here is reported but does not stop the test that asked
// for it.
TextureLayout Bc3(uint64_t side, uint32_t mips) {
  TextureLayout layout;
  EXPECT_TRUE(ComputeBc3Layout(side, uint32_t(side), mips, kFormatBc3Unorm, &layout));
  return layout;
}

TEST(KeepHeader, BytesOnDisk) {
  TextureLayout layout = Bc3(1536, 11);
  // Widened after the layout is computed, so the total size stays that of a 1536 side; 0x100000600
  // cut to 32 bits is 0x600, which is 1536 again.
  layout.width = 0x100000600ull;  // only the low 32 bits are kept
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  const uint8_t expected[kKeepHeaderBytes] = {
      'S',  'T',  'K',  'E',  'E',  'P',  '1',  0,      // magic
      0x00, 0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,   // width 1536, height 1536
      11,   0,    0,    0,    77,   0,    0,    0,      // subresources, format
      0x10, 0x1A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00};  // 3152400 bytes
  // The last level is one 16-byte block whose row is not padded to the 256-byte pitch: it starts
  // at 3152384, and 3152384 + 16 = 3152400, or 0x301A10 as stored.
  EXPECT_EQ(layout.total_size, 3152400u);
  EXPECT_EQ(std::memcmp(header, expected, kKeepHeaderBytes), 0);
}

TEST(KeepHeader, FitsOnlyTheSameShapeAndSize) {
  const TextureLayout layout = Bc3(1536, 11);
  uint8_t good[kKeepHeaderBytes];
  EncodeKeepHeader(layout, good);
  EXPECT_TRUE(KeepHeaderFits(good, layout));
  struct Case {
    const char* what;
    size_t offset;
  };
  // One changed byte in each field, the magic's zero byte included.
  const Case cases[] = {{"magic", 0},          {"magic's zero", 7},       {"width", 8},
                        {"height", 12},        {"subresource count", 16}, {"format", 20},
                        {"contents size", 24}, {"size's high word", 31}};
  for (const Case& c : cases) {
    uint8_t bad[kKeepHeaderBytes];
    std::memcpy(bad, good, sizeof bad);
    // Flipping the low bit turns width 1536 into 1537 and format 77 into 76; at offset 31 only the
    // top byte of the 64-bit size changes, which a 32-bit comparison would miss.
    bad[c.offset] ^= 0x01;
    EXPECT_FALSE(KeepHeaderFits(bad, layout)) << c.what;
  }
  EXPECT_FALSE(KeepHeaderFits(good, Bc3(1536, 10)));
  TextureLayout srgb = layout;
  srgb.format = kFormatBc3UnormSrgb;
  EXPECT_FALSE(KeepHeaderFits(good, srgb));
}

TEST(KeepPaths, NamesAndTheTemporaryName) {
  wchar_t folder[kKeepPathChars], file[kKeepPathChars], temporary[kKeepPathChars];
  ASSERT_TRUE(KeepFolderPath(L"C:\\Game", folder));
  EXPECT_EQ(std::wstring(folder), L"C:\\Game\\Sabletint_keep");
  ASSERT_TRUE(KeepFilePaths(L"C:\\Game", 0xABC, file, temporary));
  EXPECT_EQ(std::wstring(file), L"C:\\Game\\Sabletint_keep\\0000000000000ABC.bin");
  EXPECT_EQ(std::wstring(temporary), L"C:\\Game\\Sabletint_keep\\0000000000000ABC.bin.tmp");
  ASSERT_TRUE(KeepFilePaths(L"C:\\Game", 0xFEDCBA9876543210ull, file, temporary));
  EXPECT_EQ(std::wstring(file), L"C:\\Game\\Sabletint_keep\\FEDCBA9876543210.bin");
}

TEST(KeepPaths, TheTemporaryPathMustFit) {
  // "\Sabletint_keep\" + 16 digits + ".bin.tmp" is 40 characters; 259 is the most a path may hold.
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  // 216 letters after the 3 characters of the drive make a folder of 219, and 219 + 40 = 259.
  const std::wstring fits = L"C:\\" + std::wstring(259 - 40 - 3, L'd');
  ASSERT_TRUE(KeepFilePaths(fits.c_str(), 1, file, temporary));
  EXPECT_EQ(std::wcslen(temporary), 259u);
  const std::wstring longer = fits + L"d";
  // One more letter makes the temporary path 260 characters. The final path, 4 shorter at 256,
  // would still fit, but the call fails as a whole and empties both buffers, which held the paths
  // from the call above.
  EXPECT_FALSE(KeepFilePaths(longer.c_str(), 1, file, temporary));
  EXPECT_EQ(file[0], L'\0');
  EXPECT_EQ(temporary[0], L'\0');
  wchar_t folder[kKeepPathChars];
  EXPECT_FALSE(KeepFolderPath(std::wstring(250, L'd').c_str(), folder));
}

TEST(KeepNames, ListedNamesGiveTheirNumber) {
  struct Case {
    const wchar_t* name;
    bool listed;
    uint64_t fingerprint;
  };
  // Some refused names have 16 characters before .bin but start with a sign or a space, which a
  // number parser such as wcstoull would accept, so a length check alone does not refuse them.
  // Sixteen zeros are well formed but give 0, the value ComputeFingerprint returns when there is
  // no fingerprint.
  const Case cases[] = {
      {L"0000000000000ABC.bin", true, 0xABC},
      {L"0000000000000abc.BIN", true, 0xABC},  // the file system compares names without case
      {L"FFFFFFFFFFFFFFFF.bin", true, 0xFFFFFFFFFFFFFFFFull},
      // Only the name the store gives: any other would be counted or deleted but never put back.
      {L"ABC.bin", false, 0},
      {L"0123456789ABCDEF7.bin", false, 0},
      {L"0123456789ABCDEF012.bin", false, 0},
      {L"0000000000000ABCxyz.bin", false, 0},
      {L"0000000000000ABC.bin.tmp", false, 0},
      {L"0000000000000ABC.binx", false, 0},
      {L"-000000000000001.bin", false, 0},
      {L"-1.bin", false, 0},
      {L" 000000000000ABC.bin", false, 0},
      {L"12x.bin", false, 0},
      {L"0000000000000000.bin", false, 0},
      {L"0.bin", false, 0},
      {L"zebra.bin", false, 0},
      {L".bin", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t got = 77;
    EXPECT_EQ(ParseKeepFileName(c.name, &got), c.listed) << std::string(c.name, c.name + std::wcslen(c.name));
    if (c.listed) {
      EXPECT_EQ(got, c.fingerprint);
    }
  }
}

// The last argument is what must follow .bin. With it a finished file's name is refused, just as a
// temporary name is refused without it, so neither kind passes for the other.
TEST(KeepNames, AnUnfinishedSavesNameGivesItsNumber) {
  Fingerprint got = 0;
  EXPECT_TRUE(ParseKeepFileName(L"0000000000000ABC.bin.tmp", &got, L".tmp"));
  EXPECT_EQ(got, 0xABCu);
  EXPECT_FALSE(ParseKeepFileName(L"0000000000000ABC.bin", &got, L".tmp"));
  EXPECT_FALSE(ParseKeepFileName(L"ABC.bin.tmp", &got, L".tmp"));
}

TEST(KeepTrailer, TheChecksumFollowsTheContentsAndCatchesAnyChange) {
  std::vector<uint8_t> contents(4096);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 37 + 11);
  uint8_t trailer[kKeepTrailerBytes];
  EncodeKeepTrailer(contents.data(), contents.size(), trailer);
  // The length is given so that the string keeps the magic's zero byte; built from the pointer
  // alone it would end after 7 characters.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(trailer), 8), std::string("STKSUM1\0", 8));
  // FNV-1a 64 of the contents, little-endian; of no bytes, its offset basis.
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : contents) h = (h ^ b) * 0x100000001B3ull;
  uint64_t stored = 0;
  // Goes from byte 15 down to byte 8, so the last byte stored becomes the highest of the number.
  for (int i = 7; i >= 0; --i) stored = stored << 8 | trailer[8 + i];
  EXPECT_EQ(stored, h);
  uint8_t empty[kKeepTrailerBytes];
  EncodeKeepTrailer(nullptr, 0, empty);
  EXPECT_EQ(empty[8], 0x25);
  EXPECT_EQ(empty[15], 0xCB);

  EXPECT_EQ(CheckKeepTrailer(trailer, sizeof trailer, contents.data(), contents.size()), KeepTrailer::kMatches);
  // Longer tails: what follows the trailer is not looked at.
  uint8_t longer[kKeepTrailerBytes + 3] = {};
  std::memcpy(longer, trailer, sizeof trailer);
  EXPECT_EQ(CheckKeepTrailer(longer, sizeof longer, contents.data(), contents.size()), KeepTrailer::kMatches);
  // Files written before the checksum: nothing, or anything but the magic, after the contents.
  EXPECT_EQ(CheckKeepTrailer(trailer, 0, contents.data(), contents.size()), KeepTrailer::kAbsent);
  // One byte short of a whole trailer counts as absent, not as different, so a cut trailer leaves
  // the contents unchecked rather than refused.
  EXPECT_EQ(CheckKeepTrailer(trailer, 15, contents.data(), contents.size()), KeepTrailer::kAbsent);
  uint8_t other[kKeepTrailerBytes];
  std::memcpy(other, trailer, sizeof other);
  other[6] = '2';
  EXPECT_EQ(CheckKeepTrailer(other, sizeof other, contents.data(), contents.size()), KeepTrailer::kAbsent);

  for (size_t at : {size_t(0), size_t(1000), contents.size() - 1}) {
    std::vector<uint8_t> changed = contents;
    changed[at] ^= 0x10;
    EXPECT_EQ(CheckKeepTrailer(trailer, sizeof trailer, changed.data(), changed.size()), KeepTrailer::kDiffers) << at;
  }
  // Copied afresh because the magic was changed above; with it still wrong the result would be
  // kAbsent and the changed sum would not show.
  std::memcpy(other, trailer, sizeof other);
  other[15] ^= 1;
  EXPECT_EQ(CheckKeepTrailer(other, sizeof other, contents.data(), contents.size()), KeepTrailer::kDiffers);
}

}  // namespace

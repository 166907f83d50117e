// The keep file's header and names: bytes on disk, what a read header must match, and the paths
// with their length limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "image/texture_layout.h"
#include "keep/keep_file.h"

namespace {

TextureLayout Bc3(uint64_t side, uint32_t mips) {
  TextureLayout layout;
  EXPECT_TRUE(ComputeBc3Layout(side, uint32_t(side), mips, kFormatBc3Unorm, &layout));
  return layout;
}

TEST(KeepHeader, BytesOnDisk) {
  TextureLayout layout = Bc3(1536, 11);
  layout.width = 0x100000600ull;  // only the low 32 bits are kept
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  const uint8_t expected[kKeepHeaderBytes] = {
      'S',  'T',  'K',  'E',  'E',  'P',  '1',  0,      // magic
      0x00, 0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,   // width 1536, height 1536
      11,   0,    0,    0,    77,   0,    0,    0,      // subresources, format
      0x10, 0x1A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00};  // 3152400 bytes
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
  const std::wstring fits = L"C:\\" + std::wstring(259 - 40 - 3, L'd');
  ASSERT_TRUE(KeepFilePaths(fits.c_str(), 1, file, temporary));
  EXPECT_EQ(std::wcslen(temporary), 259u);
  const std::wstring longer = fits + L"d";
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
  const Case cases[] = {
      {L"0000000000000ABC.bin", true, 0xABC},
      {L"ABC.bin", true, 0xABC},  // whose keep file would be named with 13 zeros in front
      {L"abc.bin", true, 0xABC},
      {L"FFFFFFFFFFFFFFFF.bin", true, 0xFFFFFFFFFFFFFFFFull},
      {L"0123456789ABCDEF7.bin", true, 0x0123456789ABCDEFull},  // 16 characters at most
      {L"12x.bin", true, 0x12},                                 // what follows the number is not looked at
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

}  // namespace

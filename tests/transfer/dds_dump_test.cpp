// The DDS container: the dump file of a backup beside the module and the single-level image of
// the target reply, byte by byte.
#include "tests/support/transfer_support.h"

namespace transfer_test {
namespace {

using DdsDumpTest = TransferTest;

uint32_t Word(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

struct HeadWord {
  size_t offset;
  uint32_t dump;
  uint32_t top_level;
};

// Every word of the head that is not zero, for a 1536 x 1536 render with 11 levels in format 78.
const HeadWord kHead[] = {
    {0, 0x20534444, 0x20534444},  // "DDS "
    {4, 124, 124},
    {8, 0x000A1007, 0x00081007},
    {12, 1536, 1536},
    {16, 1536, 1536},
    {20, 2359296, 2359296},
    {28, 11, 1},
    {76, 32, 32},
    {80, 4, 4},
    {84, 0x30315844, 0x30315844},  // "DX10"
    {108, 0x00401008, 0x00001000},
    {128, 78, 77},
    {132, 3, 3},
    {140, 1, 1},
};

void ExpectHead(const std::string& bytes, bool dump) {
  ASSERT_GE(bytes.size(), kDdsHeadBytes);
  for (size_t offset = 0; offset < kDdsHeadBytes; offset += 4) {
    uint32_t expected = 0;
    for (const HeadWord& w : kHead)
      if (w.offset == offset) expected = dump ? w.dump : w.top_level;
    EXPECT_EQ(Word(bytes, offset), expected) << "at offset " << offset;
  }
}

TEST_F(DdsDumpTest, DumpHoldsEveryLevelPackedAfterTheHead) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3UnormSrgb, &layout));
  const Bytes contents = RandomContents(layout, 21);
  WriteDumpFile(contents.data(), layout);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"saved the original render to Sabletint_dump_1.dds"});
  EXPECT_EQ(DumpCounter(), 1);

  const std::string file = File(L"Sabletint_dump_1.dds");
  ASSERT_EQ(file.size(), 3145924u);
  ExpectHead(file, true);
  const Bytes packed = Packed(contents.data(), layout);
  ASSERT_EQ(packed.size(), 3145776u);
  EXPECT_TRUE(std::memcmp(file.data() + kDdsHeadBytes, packed.data(), packed.size()) == 0);

  WriteDumpFile(contents.data(), layout);
  EXPECT_TRUE(FileExists(L"Sabletint_dump_2.dds"));
}

TEST_F(DdsDumpTest, TopLevelImageSaysBc3UnormWhateverTheFormat) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1536, 1536, 11, kFormatBc3UnormSrgb, &layout));
  const Bytes contents = RandomContents(layout, 22);
  uint64_t size = 0;
  uint8_t* image = BuildTopLevelDds(contents.data(), layout, &size);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(size, 2359444u);
  const std::string bytes(reinterpret_cast<char*>(image), size);
  std::free(image);
  ExpectHead(bytes, false);
  const Bytes packed = Packed(contents.data(), layout);
  EXPECT_TRUE(std::memcmp(bytes.data() + kDdsHeadBytes, packed.data(), 2359296) == 0);
}

TEST_F(DdsDumpTest, AFileThatCannotBeOpenedUsesUpItsNumberSilently) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout));
  const Bytes contents = RandomContents(layout, 23);
  // A folder of the dump's name cannot be opened as a file.
  CreateDirectoryW(Path(L"Sabletint_dump_1.dds").c_str(), nullptr);
  WriteDumpFile(contents.data(), layout);
  RemoveDirectoryW(Path(L"Sabletint_dump_1.dds").c_str());
  WriteDumpFile(contents.data(), layout);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"saved the original render to Sabletint_dump_2.dds"});
  EXPECT_FALSE(FileExists(L"Sabletint_dump_1.dds"));
  const std::string file = File(L"Sabletint_dump_2.dds");
  ASSERT_EQ(file.size(), DdsHeadBytes(false) + 1024u * 1024u);
  EXPECT_EQ(Word(file, 28), 1u);
}

// Format 77 is what the legacy header's "DXT5" stands for, which every DDS reader knows (Debian
// 12's ImageMagick opens no DX10 file): the dump uses it, as sabletint-encode's output does.
TEST_F(DdsDumpTest, AFormat77DumpHasTheLegacyHeadEveryReaderKnows) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1024, 1024, 11, kFormatBc3Unorm, &layout));
  const Bytes contents = RandomContents(layout, 24);
  WriteDumpFile(contents.data(), layout);
  const std::string file = File(L"Sabletint_dump_1.dds");
  const Bytes packed = Packed(contents.data(), layout);
  ASSERT_EQ(file.size(), DdsHeadBytes(false) + packed.size());
  EXPECT_EQ(Word(file, 84), 0x35545844u);  // "DXT5"
  DdsInfo info;
  ASSERT_TRUE(ParseDds(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &info));
  EXPECT_EQ(info.format, kFormatBc3Unorm);
  EXPECT_EQ(info.mip_levels, 11u);
  EXPECT_EQ(info.data_offset, DdsHeadBytes(false));
  EXPECT_TRUE(std::memcmp(file.data() + info.data_offset, packed.data(), packed.size()) == 0);
}

// Whether the name opens (Wine answers no attributes for a device behind a link).
bool Opens(const std::wstring& name) {
  FILE* f = _wfopen(name.c_str(), L"rb");
  if (f) fclose(f);
  return f != nullptr;
}

// Runs a Linux program on the Linux path of a Windows name (Wine runs Linux programs).
bool RunLinux(const std::string& program, const std::wstring& name) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  char* path = unix_name(name.c_str());
  if (!path) return false;
  std::string command = program + " " + path;
  HeapFree(GetProcessHeap(), 0, path);
  std::wstring wide(command.begin(), command.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return false;
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

// Makes name a symbolic link to Linux's /dev/full (Wine's CreateSymbolicLinkW makes nothing).
bool LinkToFullDevice(const std::wstring& name) {
  if (!RunLinux("/bin/ln -sf /dev/full", name)) return false;
  // Wine may answer the wait before the Linux program has run.
  for (int i = 0; i < 100; ++i) {
    if (Opens(name)) return true;
    Sleep(50);
  }
  return false;
}

// A full disk: the dump's name leads to a device that takes no byte.
TEST_F(DdsDumpTest, ADumpWhoseWritesFailIsRemovedAndReportedAsNotSaved) {
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout));
  const Bytes contents = RandomContents(layout, 24);
  const std::wstring name = Path(L"Sabletint_dump_1.dds");
  ASSERT_TRUE(LinkToFullDevice(name));
  FILE* probe = _wfopen(name.c_str(), L"wb");
  ASSERT_NE(probe, nullptr);
  const bool probe_failed =
      std::fwrite(contents.data(), 1, contents.size(), probe) != contents.size() || std::fclose(probe) != 0;
  ASSERT_TRUE(probe_failed) << "the link does not lead to a full device here";

  WriteDumpFile(contents.data(), layout);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"could not save the original render to Sabletint_dump_1.dds"});
  EXPECT_EQ(DumpCounter(), 1);
  // Wine cannot delete a link to a device (a partial file on a full disk it can); the case's
  // folder must be empty for its removal.
  RunLinux("/bin/rm -f", name);
  for (int i = 0; i < 100 && Opens(name); ++i) Sleep(50);
}

}  // namespace
}  // namespace transfer_test

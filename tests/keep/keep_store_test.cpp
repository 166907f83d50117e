// Keep files and their index on the real file system: what a save writes and replaces, what a
// load lists, what a forget deletes, and the failures that leave older files as they were.
#include "tests/keep/keep_support.h"

namespace keep_test {
namespace {

using KeepStoreTest = KeepTest;

// The two saves use the same fingerprint with different contents, so the byte-for-byte checks
// prove that the second save replaced the first and added no second index entry.
TEST_F(KeepStoreTest, SaveWritesHeaderAndContentsAndASecondSaveReplacesThem) {
  const TextureLayout layout = [] {
    TextureLayout l;
    ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &l);
    return l;
  }();
  const Bytes first = RandomContents(layout, 1);
  const Bytes second = RandomContents(layout, 2);
  ASSERT_TRUE(SaveKeepFile(0xABC, layout, first.data()));
  // With the trailer flag set, KeepBytes expects header, contents block and checksum in that
  // order, and nothing after them.
  EXPECT_EQ(File(KeepName(0xABC)), KeepBytes(layout, first, true));
  ASSERT_TRUE(SaveKeepFile(0xABC, layout, second.data()));
  EXPECT_EQ(File(KeepName(0xABC)), KeepBytes(layout, second, true));
  EXPECT_FALSE(FileExists(KeepName(0xABC, L".tmp")));
  EXPECT_EQ(KeepIndexCount(), 1);
  EXPECT_EQ(KeepIndexAt(0), 0xABCu);
  EXPECT_TRUE(LogLines().empty());

  // A later start lists what was saved.
  ResetKeepStoreForTest();
  // The reset empties only what is held in memory. The file stays on disk, so listing it again
  // shows that the folder alone is enough to rebuild the index.
  EXPECT_FALSE(KeepIndexLoaded());
  EnsureKeepIndexLoaded();
  EXPECT_EQ(KeepIndexCount(), 1);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"keep: 1 saved render(s) will be put back when the game loads them"});
}

TEST_F(KeepStoreTest, LoadListsEachNumberedNameOnceAndReadsTheFolderOnce) {
  // Only ABC and DE, written with all 16 digits, qualify. ABC.bin has the same value as the first
  // name but is too short, zero is no valid fingerprint, and the .tmp file counts as an unfinished
  // save.
  for (const wchar_t* name : {L"0000000000000ABC.bin", L"ABC.bin", L"00000000000000DE.bin", L"00000000000000FF.bin.tmp",
                              L"zebra.bin", L"0000000000000000.bin", L"0000000000000123.txt"})
    WriteRaw(std::wstring(L"Sabletint_keep\\") + name, "x");
  EnsureKeepIndexLoaded();
  ASSERT_EQ(KeepIndexCount(), 2);
  EXPECT_TRUE(KeepIndexHas(0xABC));
  EXPECT_TRUE(KeepIndexHas(0xDE));
  EXPECT_FALSE(KeepIndexHas(0));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"keep: cleaned up 1 unfinished save(s)",
                                      "keep: 2 saved render(s) will be put back when the game loads them"}));

  // This file appears after the load. The second call must neither read the folder again nor log
  // again, so the count stays at 2.
  WriteRaw(KeepName(0x77), "x");
  EnsureKeepIndexLoaded();
  EXPECT_EQ(KeepIndexCount(), 2);
  EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(KeepStoreTest, NoFolderListsNothingQuietlyAndFingerprintZeroIsNeverKept) {
  // A missing keep folder is a normal first start: the index counts as loaded, is empty, and no
  // line is logged.
  EnsureKeepIndexLoaded();
  EXPECT_TRUE(KeepIndexLoaded());
  EXPECT_EQ(KeepIndexCount(), 0);
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes contents = RandomContents(layout, 3);
  // Zero is refused on both paths without a log line, and the save creates no file under the
  // all-zero name.
  EXPECT_FALSE(SaveKeepFile(0, layout, contents.data()));
  ForgetKeepFile(0);
  EXPECT_FALSE(FileExists(KeepName(0)));
  EXPECT_EQ(KeepIndexCount(), 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(KeepStoreTest, ForgetDeletesListedFilesOnly) {
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes contents = RandomContents(layout, 4);
  // The saves fill positions 0, 1 and 2 in this order, and the position check after the first
  // forget relies on it.
  for (Fingerprint f : {Fingerprint(0x11), Fingerprint(0x22), Fingerprint(0x33)})
    ASSERT_TRUE(SaveKeepFile(f, layout, contents.data()));
  ForgetKeepFile(0x11);
  EXPECT_FALSE(FileExists(KeepName(0x11)));
  ASSERT_EQ(KeepIndexCount(), 2);
  EXPECT_EQ(KeepIndexAt(0), 0x33u);  // the last entry moves into the freed position
  EXPECT_EQ(LogLines(), std::vector<std::string>{"keep: forgot the saved render 0000000000000011"});

  // Not listed: the file stays and nothing is said.
  WriteRaw(KeepName(0x44), "x");
  // A forget goes by the index, not by the folder. This file was written behind the store's back,
  // so it must survive even though its name is well formed.
  ForgetKeepFile(0x44);
  EXPECT_TRUE(FileExists(KeepName(0x44)));
  EXPECT_EQ(LogLines().size(), 1u);

  // Listed but already gone: it still leaves the index.
  DeleteFileW(Path(KeepName(0x22)).c_str());
  ForgetKeepFile(0x22);
  EXPECT_FALSE(KeepIndexHas(0x22));

  // Forgetting the last one until none is left, as the link's restore does.
  ASSERT_TRUE(SaveKeepFile(0x55, layout, contents.data()));
  while (KeepIndexCount() > 0) ForgetKeepFile(KeepIndexAt(KeepIndexCount() - 1));
  // The loop above ends only because each forget shortens the index. A file that cannot be deleted
  // stays listed, and the loop would then never finish.
  EXPECT_FALSE(FileExists(KeepName(0x33)));
  EXPECT_FALSE(FileExists(KeepName(0x55)));
}

TEST_F(KeepStoreTest, FailedSavesLeaveTheOlderFileAndNoTemporary) {
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes older = RandomContents(layout, 5);
  const Bytes newer = RandomContents(layout, 6);
  ASSERT_TRUE(SaveKeepFile(0xA1, layout, older.data()));

  // A directory in the way of the temporary name: it cannot be opened.
  ASSERT_TRUE(CreateDirectoryW(Path(KeepName(0xA1, L".tmp")).c_str(), nullptr));
  // The save fails before anything touches the finished file, so the older contents must still be
  // there complete with their trailer.
  EXPECT_FALSE(SaveKeepFile(0xA1, layout, newer.data()));
  EXPECT_EQ(File(KeepName(0xA1)), KeepBytes(layout, older, true));
  RemoveDirectoryW(Path(KeepName(0xA1, L".tmp")).c_str());

  // A directory in the way of the keep file's name: the move fails.
  ASSERT_TRUE(CreateDirectoryW(Path(KeepName(0xB2)).c_str(), nullptr));
  EXPECT_FALSE(SaveKeepFile(0xB2, layout, newer.data()));
  // FileExists is true for directories too, so this check covers the temporary name whatever might
  // lie there. The failed move has to clean up after itself.
  EXPECT_FALSE(FileExists(KeepName(0xB2, L".tmp")));
  EXPECT_FALSE(KeepIndexHas(0xB2));
  RemoveDirectoryW(Path(KeepName(0xB2)).c_str());

  // The two messages tell the stages apart: the first save could not open its temporary file, the
  // second wrote it but could not move it into place.
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"keep: could not write the saved render", "keep: could not save the render"}));
  EXPECT_EQ(KeepIndexCount(), 1);
}

TEST_F(KeepStoreTest, AModuleFolderTooDeepForTheTemporaryNameKeepsNothing) {
  // 219 characters of folder leave exactly room for the keep file's name but not for ".tmp".
  const std::wstring deep = Path(std::wstring(259 - 36 - folder_->Dir().size() - 1, L'd'));
  // The 36 characters are a separator, 15 for the keep folder and its backslash, 16 digits and 4
  // for ".bin". 223 + 36 = 259, the longest path that fits in MAX_PATH with its terminator; ".tmp"
  // would make it 263.
  ASSERT_EQ(deep.size() + 36, 259u);
  // From here until ModuleDir is set back, use EXPECT and not ASSERT: an early return would leave
  // the module folder pointing at the deep path.
  wcsncpy(ModuleDir, deep.c_str(), 259);
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes contents = RandomContents(layout, 7);
  EXPECT_FALSE(SaveKeepFile(0xC3, layout, contents.data()));
  EXPECT_EQ(KeepIndexCount(), 0);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"keep: could not write the saved render"});
  wcsncpy(ModuleDir, folder_->Dir().c_str(), 259);
}

TEST_F(KeepStoreTest, AFullIndexListsTheFirst1024AndRefusesToSaveWhatItCannotList) {
  CreateDirectoryW(keep_folder_.c_str(), nullptr);
  // Counting starts at 1 because zero is never listed, and runs one past the limit, so 1025 files
  // compete for 1024 places.
  for (int i = 1; i <= kMaxKeptFingerprints + 1; ++i) {
    // The files stay empty: listing goes by the name alone and does not look at the contents.
    HANDLE f = CreateFileW(Path(KeepName(Fingerprint(i))).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
  }
  EnsureKeepIndexLoaded();
  EXPECT_EQ(KeepIndexCount(), kMaxKeptFingerprints);
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"keep: 1024 saved render(s) will be put back when the game loads them"});

  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes contents = RandomContents(layout, 8);
  // A file on disk that the store does not list would come back after the restore that forgets it.
  EXPECT_FALSE(SaveKeepFile(0xF00D, layout, contents.data()));
  EXPECT_FALSE(FileExists(KeepName(0xF00D)));
  EXPECT_FALSE(FileExists(KeepName(0xF00D, L".tmp")));
  EXPECT_EQ(LogLines().back(), "keep: 1024 saved renders are listed already, the render was not saved");
  // A listed one is replaced as ever.
  const Fingerprint listed = KeepIndexAt(7);
  // Replacing needs no new index place, so a full index must not block it.
  EXPECT_TRUE(SaveKeepFile(listed, layout, contents.data()));
  EXPECT_EQ(File(KeepName(listed)), KeepBytes(layout, contents, true));
  EXPECT_EQ(KeepIndexCount(), kMaxKeptFingerprints);
}

TEST_F(KeepStoreTest, OnlyTheStoresOwnNamesAreListedAndUnfinishedSavesAreCleanedAtLoad) {
  struct Case {
    const wchar_t* name;
    // Also decides the file's fate at the end: listed files are deleted by the forgets, the others
    // must still exist.
    bool listed;
  };
  // Lower-case digits and an upper-case extension are accepted. The refused names each break the
  // form of exactly 16 hex digits plus ".bin": trailing letters, a sign, too many digits, too few,
  // or a further extension.
  const Case cases[] = {
      {L"00000000000000A1.bin", true},
      {L"00000000000000b2.BIN", true},
      {L"00000000000000C3xyz.bin", false},
      {L"-1.bin", false},
      {L"00000000000000000D4.bin", false},   // 19 digits
      {L"000000000000000000E5.bin", false},  // 20 digits
      {L"F6.bin", false},
      {L"00000000000000F7.bin.bak", false},
  };
  for (const Case& c : cases) WriteRaw(std::wstring(L"Sabletint_keep\\") + c.name, "x");
  // A directory with a perfectly formed name must be neither listed nor removed.
  ASSERT_TRUE(CreateDirectoryW(Path(KeepName(0xD8)).c_str(), nullptr));
  // A kill between the write and the move leaves the temporary file; one of another name is not ours.
  WriteRaw(KeepName(0xA1, L".tmp"), "half");
  // This temporary file has no finished file beside it, while 0xA1 has one. Both are cleaned up,
  // and the finished 0xA1 stays listed.
  WriteRaw(KeepName(0x99, L".tmp"), "half");
  WriteRaw(L"Sabletint_keep\\notes.bin.tmp", "x");
  EnsureKeepIndexLoaded();
  EXPECT_EQ(KeepIndexCount(), 2);
  EXPECT_TRUE(KeepIndexHas(0xA1));
  EXPECT_TRUE(KeepIndexHas(0xB2));
  EXPECT_FALSE(FileExists(KeepName(0xA1, L".tmp")));
  EXPECT_FALSE(FileExists(KeepName(0x99, L".tmp")));
  EXPECT_TRUE(FileExists(L"Sabletint_keep\\notes.bin.tmp"));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"keep: cleaned up 2 unfinished save(s)",
                                      "keep: 2 saved render(s) will be put back when the game loads them"}));
  // Forgetting every listed one, as the link's restore does, deletes none of the others.
  while (KeepIndexCount() > 0) ForgetKeepFile(KeepIndexAt(KeepIndexCount() - 1));
  for (const Case& c : cases)
    EXPECT_EQ(FileExists(std::wstring(L"Sabletint_keep\\") + c.name), !c.listed)
        << std::string(c.name, c.name + wcslen(c.name));
  EXPECT_TRUE(FileExists(KeepName(0xD8)));
}

// Another program holds the keep file open without sharing its deletion: the forget fails.
TEST_F(KeepStoreTest, AForgetThatCannotDeleteTheFileKeepsItListedAndSaysSo) {
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes contents = RandomContents(layout, 9);
  ASSERT_TRUE(SaveKeepFile(0x11, layout, contents.data()));
  // Leaving out FILE_SHARE_DELETE makes Windows refuse the deletion with error 32, a sharing
  // violation, which the log line must report.
  HANDLE held =
      CreateFileW(Path(KeepName(0x11)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ForgetKeepFile(0x11);
  const std::vector<std::string> lines = LogLines();
  CloseHandle(held);
  EXPECT_TRUE(FileExists(KeepName(0x11)));
  EXPECT_TRUE(KeepIndexHas(0x11));
  EXPECT_EQ(lines, std::vector<std::string>{"keep: could not forget the saved render 0000000000000011 (error 32)"});
  // The retry works only because the failed forget left the entry in the index; a fingerprint that
  // is not listed would be ignored.
  ForgetKeepFile(0x11);
  EXPECT_FALSE(FileExists(KeepName(0x11)));
  EXPECT_FALSE(KeepIndexHas(0x11));
}

// The data reaches the disk before the move puts it under the keep file's name.
struct FlushSeen {
  std::wstring name;      // of the file flushed
  // Stays -1 if the flush hook is never called, so a save that skips the flush fails the size
  // check.
  LONGLONG size = -1;     // its size then
  std::string kept_then;  // what the keep file's name held then
};
// These are globals because the hook is a plain function pointer and cannot capture anything from
// the test.
FlushSeen g_flush_seen;
// The hook receives only the handle of the temporary file, so the test has to set the finished
// file's path before it saves.
std::wstring g_keep_file_path;
bool g_flush_fails;

int __stdcall RecordFlush(void* file) {
  wchar_t name[MAX_PATH] = {};
  // This returns a full path with a prefix, which is why the test searches for the end of the name
  // instead of comparing it whole.
  GetFinalPathNameByHandleW(file, name, MAX_PATH, 0);
  g_flush_seen.name = name;
  LARGE_INTEGER size = {};
  // The size counts only bytes already handed to the system. Data still sitting in a buffer of the
  // program would show up here as a file that is too short.
  GetFileSizeEx(file, &size);
  g_flush_seen.size = size.QuadPart;
  FILE* f = _wfopen(g_keep_file_path.c_str(), L"rb");
  g_flush_seen.kept_then.clear();
  if (f) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) g_flush_seen.kept_then.append(buffer, got);
    fclose(f);
  }
  // Reports failure without flushing, as a disk error would, so the save has to give up before the
  // move.
  if (g_flush_fails) return FALSE;
  return FlushFileBuffers(file);
}

TEST_F(KeepStoreTest, SaveFlushesTheTemporaryFileBeforeTheMoveAndAFailedFlushKeepsTheOldFile) {
  TextureLayout layout;
  ComputeBc3Layout(1024, 1024, 1, kFormatBc3Unorm, &layout);
  const Bytes first = RandomContents(layout, 20);
  const Bytes second = RandomContents(layout, 21);
  ASSERT_TRUE(SaveKeepFile(0x5A, layout, first.data()));
  g_keep_file_path = Path(KeepName(0x5A));
  // Cleared after the first save so that everything recorded comes from the second one.
  g_flush_seen = FlushSeen{};
  g_flush_fails = false;
  SetKeepFileFlushForTest(&RecordFlush);
  ASSERT_TRUE(SaveKeepFile(0x5A, layout, second.data()));
  EXPECT_NE(g_flush_seen.name.find(L"\\Sabletint_keep\\000000000000005A.bin.tmp"), std::wstring::npos);
  EXPECT_EQ(g_flush_seen.size, LONGLONG(kKeepHeaderBytes + layout.total_size + kKeepTrailerBytes));
  // At the moment of the flush the finished name must still hold the first contents, which proves
  // that the move comes later.
  EXPECT_EQ(g_flush_seen.kept_then, KeepBytes(layout, first, true));
  EXPECT_EQ(File(KeepName(0x5A)), KeepBytes(layout, second, true));

  g_flush_fails = true;
  EXPECT_FALSE(SaveKeepFile(0x5A, layout, first.data()));
  SetKeepFileFlushForTest(nullptr);
  EXPECT_EQ(File(KeepName(0x5A)), KeepBytes(layout, second, true));
  EXPECT_FALSE(FileExists(KeepName(0x5A, L".tmp")));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"keep: could not save the render"});
}

TEST_F(KeepStoreTest, ARestoredRendersKeepFileGoesOnlyWhenTheWriteBackWorks) {
  transfer_test::FakeDevice fake(device_);
  ID3D12Resource* worked = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  ID3D12Resource* failed = Texture({256, 256, 1, DXGI_FORMAT_BC3_UNORM});
  for (ID3D12Resource* t : {worked, failed}) {
    transfer_test::RegisterThrough(fake, t);
  }
  // Different seeds give the two renders different pixels and so different fingerprints, hence two
  // separate keep files.
  FilledRender(worked, 11);
  FilledRender(failed, 12);
  // No dump files: not what this case is about.
  ASSERT_TRUE(BackUpRender(worked, 1, Layout(worked), BackupDump::kNone));
  ASSERT_TRUE(BackUpRender(failed, 2, Layout(failed), BackupDump::kNone));
  // The fingerprints are copied out before any restore, so the later checks do not depend on the
  // changed entries.
  const Fingerprint worked_print = FindChangedEntry(worked)->fingerprint;
  const Fingerprint failed_print = FindChangedEntry(failed)->fingerprint;
  const Bytes kept = RandomContents(Layout(worked), 13);
  ASSERT_TRUE(SaveKeepFile(worked_print, Layout(worked), kept.data()));
  ASSERT_TRUE(SaveKeepFile(failed_print, Layout(failed), kept.data()));

  ASSERT_TRUE(RestoreChanged(FindChangedIndexOfId(1)));
  EXPECT_FALSE(FileExists(KeepName(worked_print)));
  EXPECT_FALSE(KeepIndexHas(worked_print));
  // Without this, the second restore could reuse a buffer kept from the first and succeed. With
  // none kept and no new ones allowed, it fails with "could not create upload buffer".
  ReleaseKeptTransferBuffersForTest();
  fake.upload_buffers_left = 0;
  EXPECT_FALSE(RestoreChanged(FindChangedIndexOfId(2)));
  fake.upload_buffers_left = 1 << 30;
  EXPECT_TRUE(FileExists(KeepName(failed_print)));
  EXPECT_TRUE(KeepIndexHas(failed_print));
  std::vector<std::string> lines = LogLines();
  char forgot[64];
  snprintf(forgot, sizeof forgot, "keep: forgot the saved render %016llX",
           static_cast<unsigned long long>(worked_print));
  // The order matters: the keep file is forgotten after the render is restored, and the failed
  // restore logs no forget at all.
  EXPECT_EQ(lines, (std::vector<std::string>{"restored render #1", forgot, "could not create upload buffer",
                                             "could not restore render #2"}));
  // Clears the transfer state and the registry while the fake device they were used with still
  // exists; it is destroyed when this body ends, before TearDown runs.
  transfer_test::ResetTransfer();
  ResetRenderRegistryForTest();
}

}  // namespace
}  // namespace keep_test

// The link's put and restore against renders on the real runtime, over a real socket: a put into a
// render the game released writes nothing, and a restore during a GPU stall loses no backup and
// forgets only the keep files of renders it restored.
#include <gtest/gtest.h>

#include <string>

#include "keep/keep_store.h"
#include "tests/link/link_server.h"
#include "tests/support/link_client.h"
#include "tests/support/transfer_support.h"

namespace link_write_test {
namespace {

using transfer_test::Bytes;
using transfer_test::CountLines;

class LinkWriteTest : public transfer_test::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ResetKeepStoreForTest();
    const int port = link_test::TestServerPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client_.Upgrade(port));
  }
  void TearDown() override {
    // The server has seen the close before the tables are emptied under it.
    client_.Close();
    for (int i = 0; i < 200 && CountLines(LogLines(), "link: disconnected") == 0; ++i) Sleep(10);
    ResetKeepStoreForTest();
    TransferTest::TearDown();
  }
  std::string Put(RenderId id, int side, bool keep) {
    client_.SendText(R"({"op":"put","id":)" + std::to_string(id) + ",\"w\":" + std::to_string(side) +
                     ",\"h\":" + std::to_string(side) + (keep ? ",\"keep\":1}" : "}"));
    std::string pixels(static_cast<size_t>(side) * side * 4, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7 + id);
    client_.SendFrame(2, pixels);
    return client_.ReadText();
  }
  std::string Ask(const std::string& text) {
    client_.SendText(text);
    return client_.ReadText();
  }

  static std::wstring KeepName(Fingerprint fingerprint) {
    wchar_t name[64];
    _snwprintf(name, 64, L"Sabletint_keep\\%016llX.bin", static_cast<unsigned long long>(fingerprint));
    return name;
  }
  // Keep files of earlier runs, empty, numbered from first on.
  void EarlierKeepFiles(Fingerprint first, int count) {
    CreateDirectoryW(Path(L"Sabletint_keep").c_str(), nullptr);
    for (int i = 0; i < count; ++i) {
      HANDLE f = CreateFileW(Path(KeepName(first + i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      ASSERT_NE(f, INVALID_HANDLE_VALUE);
      CloseHandle(f);
    }
  }
  int KeepFilesOnDisk() {
    int n = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(Path(L"Sabletint_keep\\*.bin").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do n += !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    while (FindNextFileW(find, &found));
    FindClose(find);
    return n;
  }
  // The bytes of the module folder's files, the keep folder's included.
  uint64_t FolderBytes(const std::wstring& folder) {
    uint64_t bytes = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        bytes += FolderBytes(folder + L"\\" + name);
      else
        bytes += (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return bytes;
  }

  link_test::LinkClient client_;
};

TEST_F(LinkWriteTest, APutIntoARenderTheGameReleasedWritesNothing) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  const Bytes original = FilledRender(render, 1);
  GameReleases(render);  // the registry's reference keeps it alive
  const std::string reply = Put(id, 8, false);
  const std::string refused = R"({"op":"put","ok":false,"id":)" + std::to_string(id) + ",";
  EXPECT_EQ(reply.substr(0, refused.size()), refused) << reply;
  // The reply words the reason as the log does, for the page to show.
  EXPECT_NE(reply.find(",\"reason\":\"render #" + std::to_string(id) +
                       " was released by the game, not written\",\"released\":true}"),
            std::string::npos)
      << reply;
  EXPECT_EQ(CountLines(LogLines(), "render #" + std::to_string(id) + " was released by the game, not written"), 1);
  EXPECT_EQ(Contents(render), original);
}

TEST_F(LinkWriteTest, ARestoreDuringAStallCountsWhatItRestoredAndKeepsWhatIsLeft) {
  // A keep file of an earlier run, and two renders put with keep.
  CreateDirectoryW(Path(L"Sabletint_keep").c_str(), nullptr);
  FILE* earlier = _wfopen(Path(L"Sabletint_keep\\00000000000000AB.bin").c_str(), L"wb");
  ASSERT_NE(earlier, nullptr);
  fclose(earlier);
  RenderId ids[2];
  ID3D12Resource* renders[2];
  Bytes originals[2];
  for (int i = 0; i < 2; ++i) {
    renders[i] = Render(&ids[i], 1, 1024);
    originals[i] = FilledRender(renders[i], 10 + i);
    ASSERT_NE(Put(ids[i], 16, true).find(R"("ok":true)"), std::string::npos);
  }
  ASSERT_EQ(KeepIndexCount(), 3);

  CopyChannelObjects* channel = CopyChannelForTest();
  transfer_test::SlowQueue slow(channel->queue);
  channel->queue = slow.AsQueue();
  SetCopyWaitForTest(100);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":0,"forgot":1})");
  EXPECT_EQ(CountLines(LogLines(), "link: restored 0 render(s), forgot 1 kept render(s)"), 1);
  EXPECT_EQ(ChangedCount(), 2);
  EXPECT_EQ(KeepIndexCount(), 2);

  slow.Finish();
  channel->queue = slow.real;
  observe_test::g_now += 100;
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":2,"forgot":2})");
  EXPECT_EQ(ChangedCount(), 0);
  EXPECT_EQ(KeepIndexCount(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Contents(renders[i]), originals[i]) << i;
}

// F8 puts the pattern on B, then the player puts a picture on B with keep: B is the player's now.
// The next press steps on to A without putting B's game pixels back or forgetting its keep file.
TEST_F(LinkWriteTest, APutIntoTheSwapTestsRenderTakesItOutOfTheSwapTest) {
  RenderId a_id = 0, b_id = 0;
  ID3D12Resource* a = Render(&a_id, 1, 1024);
  ID3D12Resource* b = Render(&b_id, 1, 1024);
  FilledRender(a, 30);
  const Bytes b_game = FilledRender(b, 31);
  observe_test::g_now = 100000;
  SwapTest();
  ASSERT_EQ(SwapRenderForTest(), b_id);
  ASSERT_NE(Put(b_id, 16, true).find(R"("kept":true)"), std::string::npos);
  const Bytes put = Contents(b);
  ASSERT_NE(put, b_game);
  observe_test::g_now = 101000;
  SwapTest();
  EXPECT_EQ(SwapRenderForTest(), a_id);
  EXPECT_EQ(Contents(b), put);
  EXPECT_EQ(KeepIndexCount(), 1);
  const ChangedEntry* b_entry = ChangedEntryAt(FindChangedIndexOfId(b_id));
  ASSERT_NE(b_entry, nullptr);
  EXPECT_TRUE(FileExists(KeepName(b_entry->fingerprint)));
  EXPECT_EQ(CountLines(LogLines(), "restored render #" + std::to_string(b_id)), 0);
  // The pattern on A is still the swap test's: the press after puts A back.
  observe_test::g_now = 102000;
  SwapTest();
  EXPECT_EQ(CountLines(LogLines(), "restored render #" + std::to_string(a_id)), 1);
}

// Another program holds the keep file open without sharing its deletion: the restore says that it
// could not forget it, and it stays listed for the next restore.
TEST_F(LinkWriteTest, ARestoreThatCannotDeleteAKeepFileSaysSo) {
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  const Bytes original = FilledRender(render, 40);
  ASSERT_NE(Put(id, 16, true).find(R"("kept":true)"), std::string::npos);
  const Fingerprint fingerprint = ChangedEntryAt(0)->fingerprint;
  HANDLE held = CreateFileW(Path(KeepName(fingerprint)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":0,"notForgotten":1})");
  EXPECT_EQ(Contents(render), original);
  EXPECT_EQ(CountLines(LogLines(), "link: restored 1 render(s), forgot 0 kept render(s)"), 1);
  EXPECT_EQ(CountLines(LogLines(), "link: 1 kept render(s) could not be forgotten"), 1);
  char forgot[64];
  snprintf(forgot, sizeof forgot, "keep: forgot the saved render %016llX",
           static_cast<unsigned long long>(fingerprint));
  EXPECT_EQ(CountLines(LogLines(), forgot), 0);
  EXPECT_NE(Ask(R"({"op":"hello"})").find(R"("kept":1,"scene":)"), std::string::npos);
  CloseHandle(held);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":0,"forgot":1})");
  EXPECT_FALSE(FileExists(KeepName(fingerprint)));
}

// More keep files of earlier runs than the index lists: a put's keep file is listed or refused,
// and a restore forgets this run's files, not the first 1024 the listing gave, unless asked for all.
TEST_F(LinkWriteTest, AFolderFullerThanTheIndexLosesNothingUnasked) {
  ASSERT_NO_FATAL_FAILURE(EarlierKeepFiles(0x1000, kMaxKeptFingerprints + 76));
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  FilledRender(render, 50);
  std::string reply = Put(id, 16, true);
  EXPECT_NE(reply.find(R"("ok":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("kept":false,"keptTotal":1024,"keepError":"1024 renders are kept already.)"),
            std::string::npos)
      << reply;
  Fingerprint fingerprint = ChangedEntryAt(0)->fingerprint;
  EXPECT_FALSE(FileExists(KeepName(fingerprint)));
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":0,"left":1024})");
  EXPECT_EQ(KeepFilesOnDisk(), kMaxKeptFingerprints + 76);

  // With room in the index, the put's keep file is listed; the restore forgets it alone.
  ForgetKeepFile(KeepIndexAt(0));
  reply = Put(id, 16, true);
  EXPECT_NE(reply.find(R"("kept":true,"keptTotal":1024})"), std::string::npos) << reply;
  fingerprint = ChangedEntryAt(0)->fingerprint;
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":1,"left":1023})");
  EXPECT_FALSE(FileExists(KeepName(fingerprint)));
  EXPECT_EQ(KeepFilesOnDisk(), kMaxKeptFingerprints + 75);

  // Asked for everything: every keep file of the folder, listed or not.
  EXPECT_EQ(Ask(R"({"op":"restore","all":1})"),
            "{\"op\":\"restore\",\"count\":0,\"forgot\":" + std::to_string(kMaxKeptFingerprints + 75) + "}");
  EXPECT_EQ(KeepFilesOnDisk(), 0);
  EXPECT_NE(Ask(R"({"op":"hello"})").find(R"("kept":0,"scene":)"), std::string::npos);
  EXPECT_NE(Put(id, 16, true).find(R"("kept":true,"keptTotal":1})"), std::string::npos);
  EXPECT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":1})");
}

// The keep file reaches the disk before the dump: at the keep file's flush no dump exists yet.
bool g_dump_at_flush;
std::wstring g_dump_path;
int __stdcall NoteDumpAtFlush(void* file) {
  g_dump_at_flush = GetFileAttributesW(g_dump_path.c_str()) != INVALID_FILE_ATTRIBUTES;
  return FlushFileBuffers(file);
}

// 100 rounds of a put and a restore of one render make one dump, numbered after the dumps an
// earlier run left, which stay as they were; the keep save of a put goes before its dump.
TEST_F(LinkWriteTest, PutsAndRestoresDumpEachOriginalOnceAndKeepEarlierRunsDumps) {
  FILE* earlier = _wfopen(Path(L"Sabletint_dump_3.dds").c_str(), L"wb");
  ASSERT_NE(earlier, nullptr);
  fputs("an earlier run's dump", earlier);
  fclose(earlier);
  RenderId id = 0;
  ID3D12Resource* render = Render(&id, 1, 1024);
  const Bytes original = FilledRender(render, 60);
  g_dump_path = Path(L"Sabletint_dump_4.dds");
  g_dump_at_flush = true;
  SetKeepFileFlushForTest(&NoteDumpAtFlush);
  ASSERT_NE(Put(id, 16, true).find(R"("kept":true)"), std::string::npos);
  SetKeepFileFlushForTest(nullptr);
  EXPECT_FALSE(g_dump_at_flush);
  ASSERT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":1})");

  const uint64_t before = FolderBytes(folder_->Dir());
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_NE(Put(id, 16, false).find(R"("ok":true)"), std::string::npos);
    ASSERT_EQ(Ask(R"({"op":"restore"})"), R"({"op":"restore","count":1,"forgot":0})");
  }
  const uint64_t grown = FolderBytes(folder_->Dir()) - before;
  std::printf("the module folder grew by %llu bytes over %d put/restore rounds\n",
              static_cast<unsigned long long>(grown), kRounds);
  EXPECT_EQ(grown, 0u);
  EXPECT_EQ(File(L"Sabletint_dump_3.dds"), "an earlier run's dump");
  EXPECT_TRUE(FileExists(L"Sabletint_dump_4.dds"));
  EXPECT_FALSE(FileExists(L"Sabletint_dump_5.dds"));
  EXPECT_FALSE(FileExists(L"Sabletint_dump_1.dds"));
  EXPECT_EQ(CountLines(LogLines(), "saved the original render to Sabletint_dump_4.dds"), 1);
  EXPECT_EQ(Contents(render), original);
}

}  // namespace
}  // namespace link_write_test

// A real run of the requests on kept renders: a picture kept in game A is listed, read (top level
// and whole file) and sent into game B with an empty keep folder, where it lands in the loaded
// render at once and again after B starts over; bad files are refused one by one on the same
// connection; one render is restored with or without its keep file, and one keep file forgotten.
// winsock2.h, for the link client, before anything brings in windows.h.
#include <winsock2.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "image/little_endian.h"
#include "keep/keep_store.h"
#include "tests/support/kept_picture.h"
#include "tests/support/link_client.h"
#include "tests/support/run_folder.h"

namespace {

using link_test::Frame;
using link_test::LinkClient;

constexpr int kPortrait = 4;  // 1536 x 1536 with 11 levels
const std::string kShow = "show " + std::to_string(kPortrait);
const std::string kDigest = "digest " + std::to_string(kPortrait);

std::string Match(const std::string& text, const std::string& pattern, int group = 1) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return "";
  return match[group];
}

struct Game {
  RunFolder folder;
  StandinProcess standin;
  LinkClient page;

  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartWithHooks(folder, standin));
    const int port = folder.WaitForLinkPort();
    ASSERT_GE(port, 47820);
    ASSERT_TRUE(page.Upgrade(port, "http://localhost:8000"));
  }
  // Shows the portrait and gives its render id, from the target reply.
  std::string ShowPortrait() {
    EXPECT_EQ(standin.Command(kShow), "ok");
    EXPECT_EQ(standin.Command("wait 300"), "ok");
    page.SendText(R"({"op":"target"})");
    const std::string id = Match(page.ReadText(), R"("id":(\d+))");
    EXPECT_EQ(page.ReadFrame().opcode, 2);
    return id;
  }
  std::string Request(const std::string& text) {
    page.SendText(text);
    return page.ReadText();
  }
  std::string Upload(const std::string& header, const std::string& file) {
    page.SendText(header);
    page.SendFrame(2, file);
    return page.ReadText();
  }
};

std::string LogText(const RunFolder& folder) {
  std::string text;
  for (const std::string& line : folder.LogLines()) text += line + "\n";
  return text;
}

std::string Picture() {
  const int side = 128;
  std::string picture(static_cast<size_t>(side) * side * 4, '\0');
  for (size_t i = 0; i < picture.size(); i += 4) {
    picture[i] = static_cast<char>(i / 4 % side * 2);
    picture[i + 2] = static_cast<char>(i / 4 / side * 2);
    picture[i + 3] = static_cast<char>(255);
  }
  return picture;
}

TEST(KeepRequestsStandin, AKeptPictureGoesFromGameAToGameBAndIsUndoneThere) {
  std::string file, fp, kept_digest, kept_digest_mip4, original_digest;
  {
    Game a;
    ASSERT_NO_FATAL_FAILURE(a.Start());
    EXPECT_EQ(a.Request(R"({"op":"kept"})"),
              R"({"op":"kept","count":0,"limit":1024,"largestFile":67108864,"files":[],"loaded":[]})")
        << "listed before the game has a render";
    const std::string id = a.ShowPortrait();
    ASSERT_FALSE(id.empty());
    original_digest = a.standin.Command(kDigest);
    a.page.SendText(R"({"op":"put","id":)" + id + R"(,"w":128,"h":128,"keep":1})");
    a.page.SendFrame(2, Picture());
    ASSERT_NE(a.page.ReadText().find(R"("kept":true,"keptTotal":1})"), std::string::npos);
    kept_digest = a.standin.Command(kDigest);
    kept_digest_mip4 = a.standin.Command(kDigest + " 4");
    ASSERT_NE(kept_digest, original_digest);

    const std::string list = a.Request(R"({"op":"kept"})");
    fp = Match(list, R"re("fp":"([0-9A-F]{16})")re");
    ASSERT_FALSE(fp.empty()) << list;
    EXPECT_NE(list.find(R"({"fp":")" + fp +
                        R"(","w":1536,"h":1536,"mips":11,"format":77,"bytes":3152448,)"
                        R"("onDisk":true,"render":)" +
                        id + R"(,"inPlace":true})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"({"id":)" + id + R"(,"w":1536,"h":1536,"fp":")" + fp + R"(","changed":true})"),
              std::string::npos)
        << list;

    // The top level, as the target's image is.
    const std::string top = a.Request(R"({"op":"keptFile","fp":")" + fp + R"(","top":1})");
    EXPECT_EQ(top, R"({"op":"keptFile","ok":true,"fp":")" + fp +
                       R"(","w":1536,"h":1536,"mips":11,"format":77,"top":true,"bytes":2359444})");
    Frame dds = a.page.ReadFrame();
    ASSERT_EQ(dds.payload.size(), 2359444u);
    EXPECT_EQ(dds.payload.substr(0, 4), "DDS ");
    // The whole file, as it lies in A's keep folder.
    EXPECT_NE(a.Request(R"({"op":"keptFile","fp":")" + fp + R"("})").find(R"("top":false,"bytes":3152448})"),
              std::string::npos);
    file = a.page.ReadFrame().payload;
    EXPECT_EQ(file, a.folder.Read(KeepFileName(fp)));
    EXPECT_EQ(dds.payload.substr(148, 6144), file.substr(32, 6144)) << "the top level's first row";
    EXPECT_EQ(a.standin.Quit(), 0);
  }
  ASSERT_EQ(file.size(), 32u + 3152400u + 16u) << "header, contents and checksum trailer";

  Game b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  const std::string id = b.ShowPortrait();
  ASSERT_EQ(b.standin.Command(kDigest), original_digest);
  const std::string header = R"({"op":"keep","fp":")" + fp + R"("})";

  // Bad entries, each refused with its reason, the connection going on.
  std::string spoiled = file;
  spoiled[6] = '2';
  std::string cut = file.substr(0, file.size() - 1);
  std::string damaged = file;
  damaged[100] ^= 1;
  const struct {
    std::string header, bytes, reason;
  } refusals[] = {
      {R"({"op":"keep","fp":"..\\..\\Sabletint"})", file, "16 hexadecimal digits"},
      {R"({"op":"keep","fp":")" + fp + R"(0"})", file, "16 hexadecimal digits"},
      {R"({"op":"keep","fp":"0000000000000000"})", file, "16 hexadecimal digits"},
      {R"({"op":"keep"})", file, "16 hexadecimal digits"},
      {header, spoiled, "not that of a keep file"},
      {header, cut, "cut short"},
      {header, damaged, "checksum does not match"},
      {header, file + std::string(16, 'x'), "bytes after its contents"},
  };
  for (const auto& r : refusals) {
    const std::string reply = b.Upload(r.header, r.bytes);
    EXPECT_NE(reply.find(R"("ok":false)"), std::string::npos) << r.header << " " << reply;
    EXPECT_NE(reply.find(r.reason), std::string::npos) << r.header << " " << reply;
  }
  EXPECT_NE(b.Request(R"({"op":"kept"})").find(R"("count":0,)"), std::string::npos) << "nothing went in";
  EXPECT_EQ(b.standin.Command(kDigest), original_digest);

  // The good one lands in the loaded render at once.
  EXPECT_EQ(b.Upload(header, file),
            R"({"op":"keep","ok":true,"fp":")" + fp + R"(","replaced":false,"render":)" + id + R"(,"keptTotal":1})");
  EXPECT_EQ(b.standin.Command(kDigest), kept_digest);
  EXPECT_EQ(b.standin.Command(kDigest + " 4"), kept_digest_mip4);
  EXPECT_EQ(b.folder.Read(KeepFileName(fp)), file);
  EXPECT_NE(b.Upload(header, file).find("here already"), std::string::npos) << "never replaced unasked";
  EXPECT_NE(b.Upload(R"({"op":"keep","fp":")" + fp + R"(","replace":1})", file).find(R"("replaced":true)"),
            std::string::npos);

  // Undo this render only, keeping its file; then forget the file without touching the game.
  EXPECT_EQ(b.Request(R"({"op":"restoreOne","id":)" + id + "}"),
            R"({"op":"restoreOne","ok":true,"id":)" + id + R"(,"forgot":false,"keptTotal":1})");
  EXPECT_EQ(b.standin.Command(kDigest), original_digest);
  EXPECT_NE(b.Request(R"({"op":"restoreOne","id":)" + id + "}").find("has not been changed"), std::string::npos);
  EXPECT_EQ(b.standin.Quit(), 0);

  // B again: its keep folder puts the picture back when the portrait loads. The last run's log goes
  // first, so that its lines are not taken for the new run's.
  ASSERT_TRUE(DeleteFileW(b.folder.Path(L"Sabletint_probe.log").c_str()));
  StandinProcess again;
  ASSERT_NO_FATAL_FAILURE(StartWithHooks(b.folder, again));
  ASSERT_EQ(again.Command(kShow), "ok");
  ASSERT_TRUE(b.folder.WaitForLog("keep: put your saved render back on render #1")) << LogText(b.folder);
  EXPECT_EQ(again.Command(kDigest), kept_digest);
  LinkClient page;
  ASSERT_TRUE(page.Upgrade(b.folder.WaitForLinkPort(), "http://localhost:8000"));
  page.SendText(R"({"op":"forget","fp":")" + fp + R"("})");
  EXPECT_EQ(page.ReadText(), R"({"op":"forget","ok":true,"fp":")" + fp + R"(","keptTotal":0})");
  EXPECT_EQ(again.Command(kDigest), kept_digest) << "a forget leaves the game as it is";
  EXPECT_EQ(GetFileAttributesW(b.folder.Path(KeepFileName(fp)).c_str()), INVALID_FILE_ATTRIBUTES);
  page.SendText(R"({"op":"forget","fp":")" + fp + R"("})");
  EXPECT_NE(page.ReadText().find("not kept here"), std::string::npos);
  // With its keep file asked to go as well, after a put with keep.
  page.SendText(R"({"op":"target"})");
  const std::string id2 = Match(page.ReadText(), R"("id":(\d+))");
  page.ReadFrame();
  page.SendText(R"({"op":"put","id":)" + id2 + R"(,"w":128,"h":128,"keep":1})");
  page.SendFrame(2, Picture());
  EXPECT_NE(page.ReadText().find(R"("keptTotal":1})"), std::string::npos);
  page.SendText(R"({"op":"restoreOne","id":)" + id2 + R"(,"forget":1})");
  EXPECT_EQ(page.ReadText(), R"({"op":"restoreOne","ok":true,"id":)" + id2 + R"(,"forgot":true,"keptTotal":0})");
  EXPECT_EQ(again.Command(kDigest), original_digest);
  EXPECT_EQ(again.Quit(), 0);
}

// A small keep file as the store writes it: 4 x 4, one level, its one block all `fill`.
std::string SmallKeepFile(char fill) {
  TextureLayout layout;
  EXPECT_TRUE(ComputeBc3Layout(4, 4, 1, kFormatBc3Unorm, &layout));
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + std::string(layout.total_size, fill);
}

TEST(KeepRequestsStandin, AFullIndexRefusesANewFileAndStillTakesAReplacement) {
  Game game;
  ASSERT_TRUE(CreateDirectoryW(game.folder.Path(L"Sabletint_keep").c_str(), nullptr));
  for (int i = 1; i <= kMaxKeptFingerprints; ++i)
    game.folder.Write(KeepFileName(FingerprintHex(i)), SmallKeepFile('a'));
  ASSERT_NO_FATAL_FAILURE(game.Start());
  const std::string added = game.Upload(R"({"op":"keep","fp":"ABCDEF0123456789"})", SmallKeepFile('b'));
  EXPECT_NE(added.find(R"("ok":false)"), std::string::npos) << added;
  EXPECT_NE(added.find("lists 1024 renders, the most it can"), std::string::npos) << added;
  EXPECT_EQ(GetFileAttributesW(game.folder.Path(KeepFileName("ABCDEF0123456789")).c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string hex = FingerprintHex(7);
  EXPECT_NE(
      game.Upload(R"({"op":"keep","fp":")" + hex + R"(","replace":1})", SmallKeepFile('c')).find(R"("replaced":true)"),
      std::string::npos);
  EXPECT_EQ(game.folder.Read(KeepFileName(hex)).substr(0, SmallKeepFile('c').size()), SmallKeepFile('c'));
  const std::string list = game.Request(R"({"op":"kept"})");
  EXPECT_EQ(list.find(R"({"op":"kept","count":1024,"limit":1024,)"), 0u) << list.substr(0, 200);
  EXPECT_EQ(game.standin.Quit(), 0);
}

}  // namespace

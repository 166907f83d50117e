// The frames the stand-in draws, read back from the GPU: the shown portrait is drawn from the
// descriptor that the frame's copies put into the shader-visible heap, so what the module's
// descriptor hooks pass on decides what the player sees. Compared with the portrait's own pixels,
// decoded here on the CPU, without the module and with it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "image/bc3_decode.h"
#include "standin/roster.h"
#include "tests/support/run_folder.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr int kWidth = 800, kHeight = 600, kLeft = 24, kTop = 44, kView = 512;
constexpr uint32_t kBackground = 0x181A20;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB, top-down
  uint32_t At(int x, int y) const { return rgb[size_t(y) * width + x]; }
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The next frame drawn through the named copy method ("simple" or "copies"). Empty when this
// runtime draws no frames; *reply tells why.
Picture Grab(StandinProcess& game, const std::string& kind, std::string* reply) {
  const TempFolder folder(L"sabletint-frame-");
  const std::wstring path = folder.Path(std::wstring(kind.begin(), kind.end()) + L".ppm");
  *reply = game.Command("grab " + kind + " " + Narrow(path));
  Picture picture;
  if (reply->rfind("ok ", 0) != 0) return picture;
  std::ifstream in(path.c_str(), std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> picture.width >> picture.height >> max;
  in.get();
  std::vector<uint8_t> bytes(size_t(picture.width) * picture.height * 3);
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  const bool whole = magic == "P6" && max == 255 && bool(in);
  in.close();
  if (!whole) return Picture();
  picture.rgb.resize(size_t(picture.width) * picture.height);
  for (size_t i = 0; i < picture.rgb.size(); ++i)
    picture.rgb[i] = uint32_t(bytes[i * 3]) << 16 | uint32_t(bytes[i * 3 + 1]) << 8 | bytes[i * 3 + 2];
  return picture;
}

// The 512 x 512 square as the portrait's own pixels make it: the level that fits the square (2 of
// a full 1536 chain, the only one otherwise), nearest texel, over a 16-pixel checkerboard.
std::vector<uint32_t> ExpectedSquare(int number) {
  const Wrestler& w = *FindWrestler(number);
  const std::vector<PackedMip> mips = DrawPortrait(w);
  int mip = 0;
  while (mip + 1 < w.mips && (w.size >> mip) > uint32_t(kView)) ++mip;
  const PackedMip& level = mips[mip];
  const uint32_t side = w.size >> mip, blocks = level.row_bytes / 16;
  std::vector<uint32_t> square(size_t(kView) * kView);
  uint8_t block[64];
  for (int y = 0; y < kView; ++y)
    for (int x = 0; x < kView; ++x) {
      uint32_t tx = uint32_t(x) * side / kView, ty = uint32_t(y) * side / kView;
      DecodeBc3Block(&level.bytes[(size_t(ty / 4) * blocks + tx / 4) * 16], block);
      const uint8_t* p = &block[((ty % 4) * 4 + tx % 4) * 4];
      double checker = ((x / 16 + y / 16) % 2) ? 80 : 48, a = p[3] / 255.0;
      uint32_t rgb = 0;
      for (int c = 0; c < 3; ++c) rgb = rgb << 8 | uint32_t(checker + (p[c] - checker) * a + 0.5);
      square[size_t(y) * kView + x] = rgb;
    }
  return square;
}

bool Close(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// Pixels of the square that differ from the expected ones by more than rounding and the GPU's
// BC3 decoding can explain.
int Mismatches(const Picture& frame, const std::vector<uint32_t>& square) {
  int wrong = 0;
  for (int y = 0; y < kView; ++y)
    for (int x = 0; x < kView; ++x) wrong += !Close(frame.At(kLeft + x, kTop + y), square[size_t(y) * kView + x], 3);
  return wrong;
}

std::vector<uint32_t> PlainSquare() { return std::vector<uint32_t>(size_t(kView) * kView, kBackground); }

// Both copy methods' frames show the square as expected (each frame draws from the region its
// own copies filled).
void ExpectFramesShow(StandinProcess& game, const std::vector<uint32_t>& square, const std::string& what) {
  for (const char* kind : {"simple", "copies"}) {
    std::string reply;
    Picture frame = Grab(game, kind, &reply);
    ASSERT_EQ(frame.width, kWidth) << reply;
    ASSERT_EQ(frame.height, kHeight);
    EXPECT_EQ(reply, std::string("ok 800x600 ") + kind);
    EXPECT_EQ(Mismatches(frame, square), 0) << what << ", frame copied with " << kind;
    EXPECT_EQ(frame.At(10, 10), kBackground);
  }
}

// This runtime's frames, or a skip that says why there are none.
#define SKIP_UNLESS_FRAMES_DRAWN(game)                                                   \
  do {                                                                                   \
    std::string reply;                                                                   \
    if (Grab(game, "any", &reply).rgb.empty() &&                                         \
        reply.find("does not draw from descriptor tables") != std::string::npos)         \
      GTEST_SKIP() << "this runtime draws no frames, so they cannot be read: " << reply; \
  } while (0)

TEST(StandinFrames, ShowTheShownPortraitFromTheCopiedDescriptors) {
  StandinProcess game;
  ASSERT_TRUE(game.Start(BesideThisProgram(L"standin.exe"), L"--no-module"));
  SKIP_UNLESS_FRAMES_DRAWN(game);
  ExpectFramesShow(game, PlainSquare(), "nothing shown");
  for (int number : {1, 11, 12}) {
    ASSERT_EQ(game.Command("show " + std::to_string(number)), "ok");
    ExpectFramesShow(game, ExpectedSquare(number), "wrestler " + std::to_string(number));
  }
  // Two wrestlers differ where the test looks, so a frame of the wrong one fails.
  std::string reply;
  EXPECT_GT(Mismatches(Grab(game, "simple", &reply), ExpectedSquare(1)), 10000) << reply;
  ASSERT_EQ(game.Command("hide"), "ok");
  ExpectFramesShow(game, PlainSquare(), "hidden");
  EXPECT_EQ(game.Quit(), 0);
}

// With the module's hooks between the game and the device, the frames are the same; the module's
// swap test shows on screen and its restore takes it off.
TEST(StandinFrames, WithTheModuleShowWhatTheGameAndTheModuleWrote) {
  RunFolder folder;
  StandinProcess game;
  ASSERT_TRUE(game.Start(folder.Standin()));
  SKIP_UNLESS_FRAMES_DRAWN(game);
  ASSERT_TRUE(folder.WaitForLog("ready. F9 = mark", 60000)) << "the module never installed its hooks";
  // Shown only now, so every copy and view of it went through the hooks.
  ASSERT_EQ(game.Command("show 3"), "ok");
  ExpectFramesShow(game, ExpectedSquare(3), "wrestler 3 with the module");
  ASSERT_EQ(game.Command("wait 300"), "ok");

  EXPECT_EQ(game.Command("export swap"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F8: test pattern on render #1")) << [&] {
    std::string log;
    for (const std::string& line : folder.LogLines()) log += line + "\n";
    return log;
  }();
  std::string reply;
  EXPECT_GT(Mismatches(Grab(game, "simple", &reply), ExpectedSquare(3)), 10000) << "the test pattern is not on screen";
  EXPECT_EQ(game.Command("export restore"), "ok 0");
  ASSERT_TRUE(folder.WaitForLog("F7: restored 1 of 1 changed render(s)"));
  ExpectFramesShow(game, ExpectedSquare(3), "wrestler 3 restored");
  EXPECT_EQ(game.Quit(), 0);
}

}  // namespace

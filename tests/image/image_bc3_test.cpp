/*
 * Checks BC3 blocks against fixed expected bytes and values, then a whole mip chain against its
 * source picture. A block is 16 RGBA pixels, 64 bytes, and encodes to 16 bytes: two alpha
 * endpoints, six bytes of 3-bit alpha indices, two 5:6:5 colours and four bytes of 2-bit colour
 * indices. The fixed-byte encoder cases go through the reference encoder and each available
 * instruction set, which must all agree. The last test joins encoder and decoder and bounds the
 * error between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/bc3_decode.h"
#include "image/bc3_encode.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "tests/image/test_isa.h"

namespace {

struct Px {
  uint8_t r, g, b, a;
};

void Fill(uint8_t in[64], Px p) {
  for (int i = 0; i < 16; ++i) std::memcpy(in + 4 * i, &p, 4);
}

void Set(uint8_t in[64], int i, Px p) { std::memcpy(in + 4 * i, &p, 4); }

// Every encoder path gives the expected bytes.
void ExpectEncodes(const uint8_t in[64], const std::vector<uint8_t>& want) {
  uint8_t out[16];
  EncodeBc3BlockReference(in, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), want) << "reference";
  for (ImageIsa isa : AvailableIsas()) {
    IsaScope scope(isa);
    EncodeBc3Block(in, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), want) << IsaName(isa);
  }
}

// Pixel 0 sits in the lowest two bits: an index byte of 0x50 reads 0, 0, 1, 1 along its row. The
// cast keeps a last byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t ColourIndex(const uint8_t out[16], int i) {
  const uint32_t bits = out[12] | out[13] << 8 | out[14] << 16 | uint32_t(out[15]) << 24;
  return (bits >> (2 * i)) & 3;
}

uint16_t Colour(const uint8_t out[16], int k) { return uint16_t(out[8 + 2 * k] | out[9 + 2 * k] << 8); }

TEST(Bc3Encode, ExampleBlocks) {
  uint8_t in[64];
  // In 5:6:5 the colour rounds to (24, 25, 6), which is 0xC326, stored low byte first; both
  // endpoints are alike and the indices are 0.
  Fill(in, {200, 100, 50, 255});
  ExpectEncodes(in, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x26, 0xC3, 0x26, 0xC3, 0, 0, 0, 0});

  for (int i = 0; i < 16; ++i) Set(in, i, (i % 4) < 2 ? Px{255, 0, 0, 255} : Px{0, 255, 0, 255});
  ExpectEncodes(in, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x80, 0xE8, 0x60, 0x17, 0x50, 0x50, 0x50, 0x50});

  // Read in threes from the lowest bit, the alpha indices are 1 for pixel 0, 0 for pixel 1 and 4
  // for the fourteen others.
  Fill(in, {0, 0, 0, 127});
  Set(in, 0, {0, 0, 0, 0});
  Set(in, 1, {0, 0, 0, 255});
  ExpectEncodes(in, {0xFF, 0x00, 0x01, 0x49, 0x92, 0x24, 0x49, 0x92, 0, 0, 0, 0, 0, 0, 0, 0});

  // No pixel reaches alpha 8, so the colour half is all zeros although the pixels are white.
  Fill(in, {255, 255, 255, 7});
  ExpectEncodes(in, {0x07, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// A pixel of alpha 7 lies outside the colour box yet gets its nearest index; one of 8 widens it.
TEST(Bc3Encode, VisibilityStartsAtAlphaEight) {
  uint8_t in[64], out7[16], out8[16];
  for (int i = 0; i < 16; ++i) Set(in, i, i < 8 ? Px{0, 0, 0, 255} : Px{160, 160, 160, 255});
  Set(in, 15, {255, 255, 255, 7});
  EncodeBc3Block(in, out7);
  Set(in, 15, {255, 255, 255, 8});
  EncodeBc3Block(in, out8);
  EXPECT_LT(Colour(out7, 0), Colour(out8, 0));
  EXPECT_EQ(ColourIndex(out7, 15), ColourIndex(out7, 14));  // the bright end
  EXPECT_NE(ColourIndex(out7, 15), ColourIndex(out7, 0));

  // All visible pixels alike: the invisible one does not matter at all.
  for (int i = 0; i < 15; ++i) Set(in, i, {90, 30, 200, 255});
  Set(in, 15, {255, 0, 0, 7});
  EncodeBc3Block(in, out7);
  EXPECT_EQ(Colour(out7, 0), Colour(out7, 1));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ColourIndex(out7, i), 0u);
}

TEST(Bc3Encode, OneVisibleColourAmongInvisibleOthers) {
  std::mt19937 rng(7);
  uint8_t in[64], out[16];
  for (int i = 0; i < 64; ++i) in[i] = uint8_t(rng());
  // The remainder by 8 keeps these alphas at 0 to 7, all invisible; pixel 9, at 40, counts as
  // visible just like the opaque pixel 5.
  for (int i = 0; i < 16; ++i) in[4 * i + 3] = uint8_t(rng() % 8);
  Set(in, 5, {10, 200, 30, 255});
  Set(in, 9, {10, 200, 30, 40});
  // The lambda also leaves the reference bytes in out, which the checks after this call read.
  ExpectEncodes(in, [&] {
    EncodeBc3BlockReference(in, out);
    return std::vector<uint8_t>(out, out + 16);
  }());
  EXPECT_EQ(Colour(out, 0), Colour(out, 1));
  EXPECT_EQ(std::vector<uint8_t>(out + 12, out + 16), std::vector<uint8_t>(4, 0));
}

TEST(Bc3Decode, PalettesOfBothModes) {
  struct Case {
    std::vector<uint8_t> block;
    int pixel;
    Px want;
  };
  // In the first block 0xF800, red, is above 0x001F, blue, so index 2 is two thirds red: 510 / 3 =
  // 170 and 255 / 3 = 85. The others swap the colours: index 2 becomes 255 / 2, cut to 127, and
  // index 3 is black, whose alpha still comes from the alpha half.
  const std::vector<Case> cases = {
      // Eight-value alpha (255 > 0) and four colours: index 4 of alpha is (4*255 + 3*0) / 7.
      {{0xFF, 0x00, 0x04, 0, 0, 0, 0, 0, 0x00, 0xF8, 0x1F, 0x00, 0x02, 0, 0, 0}, 0, {170, 0, 85, 145}},
      // Six-value alpha (0 <= 255): index 6 is 0, index 7 is 255; three colours: index 2 the mean.
      {{0x00, 0xFF, 0x06, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0x02, 0, 0, 0}, 0, {127, 0, 127, 0}},
      {{0x00, 0xFF, 0x07, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0x03, 0, 0, 0}, 0, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    DecodeBc3Block(c.block.data(), out);
    const Px got{out[4 * c.pixel], out[4 * c.pixel + 1], out[4 * c.pixel + 2], out[4 * c.pixel + 3]};
    EXPECT_EQ(got.r, c.want.r);
    EXPECT_EQ(got.g, c.want.g);
    EXPECT_EQ(got.b, c.want.b);
    EXPECT_EQ(got.a, c.want.a);
  }
}

TEST(Bc3Decode, ExampleBlockDecodesToItsEndpoints) {
  uint8_t in[64], enc[16], dec[64];
  for (int i = 0; i < 16; ++i) Set(in, i, (i % 4) < 2 ? Px{255, 0, 0, 255} : Px{0, 255, 0, 255});
  EncodeBc3Block(in, enc);
  // Widening to eight bits repeats the top bits: red 29 gives 29 * 8 + 7 = 239 and green 4 gives 4
  // * 4 + 0 = 16.
  DecodeBc3Block(enc, dec);
  // E880 is (29, 4, 0) and 1760 is (2, 59, 0) in 5:6:5.
  EXPECT_EQ(std::vector<uint8_t>(dec, dec + 4), (std::vector<uint8_t>{239, 16, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(dec + 8, dec + 12), (std::vector<uint8_t>{16, 239, 0, 255}));
}

// A picture whose colours vary smoothly along one line survives encoding and decoding within a
// small error, on the full-size level and the next.
TEST(Bc3RoundTrip, SmoothPictureStaysClose) {
  const int n = 256;
  std::vector<uint8_t> pic(size_t(n) * n * 4);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Runs from 0 to 255 over the diagonal, which keeps the other channels in range: green 64 to
      // 191, alpha 128 to 191, so every pixel is visible.
      const int t = (x + y) / 2;
      uint8_t* p = &pic[(size_t(y) * n + x) * 4];
      p[0] = uint8_t(t);
      p[1] = uint8_t(64 + t / 2);
      p[2] = uint8_t(255 - t);
      p[3] = uint8_t(128 + t / 4);
    }
  TextureLayout layout;
  ASSERT_TRUE(ComputeBc3Layout(n, n, 2, kFormatBc3Unorm, &layout));
  uint8_t* contents = EncodeMipChain(pic.data(), n, n, layout);
  ASSERT_NE(contents, nullptr);
  for (uint32_t level = 0; level < layout.subresource_count; ++level) {
    const int m = n >> level;
    uint8_t* fitted = FitImage(pic.data(), n, n, m, m);
    ASSERT_NE(fitted, nullptr);
    int worst = 0;
    for (int by = 0; by < m / 4; ++by)
      for (int bx = 0; bx < m / 4; ++bx) {
        uint8_t dec[64];
        DecodeBc3Block(contents + layout.footprints[level].offset + size_t(by) * layout.footprints[level].row_pitch +
                           16 * bx,
                       dec);
        for (int i = 0; i < 64; ++i) {
          // In a decoded block i / 16 is the row, (i / 4) % 4 the column and i % 4 the channel:
          // byte 39 is row 2, column 1, alpha.
          const int want = fitted[(size_t(by * 4 + i / 16) * m + bx * 4 + (i / 4) % 4) * 4 + i % 4];
          worst = std::max(worst, std::abs(want - int(dec[i])));
        }
      }
    EXPECT_LE(worst, 6) << "level " << level;
    std::free(fitted);
  }
  std::free(contents);
}

}  // namespace

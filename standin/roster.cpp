#include "standin/roster.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// Most use the 1536 x 1536 shape with a full chain; 11 and 12 the one-mip shape the module also
// accepts for other sizes.
const Wrestler kRoster[] = {
    {1, "Iron Vale", 0x1F4E9C, 0xF2C14E, 0x0B1D3A, 1536, 11},
    {2, "Nova Crane", 0xB3202A, 0xF5F5F5, 0x3A0A0E, 1536, 11},
    {3, "Brick Malone", 0x2E8B3E, 0xFFD23F, 0x0F2E14, 1536, 11},
    {4, "Silk Orozco", 0x6A2C91, 0x7FE3D6, 0x22102F, 1536, 11},
    {5, "Rook Dunmore", 0xE07A1F, 0x1B1B1B, 0x4A2408, 1536, 11},
    {6, "Tessa Storm", 0x0F8C8C, 0xFF6FA8, 0x053030, 1536, 11},
    {7, "Gordo Baptiste", 0x8C6A3F, 0x9FD3FF, 0x2E2214, 1536, 11},
    {8, "Kaito Reyes", 0xD4D4D4, 0xC0262E, 0x3C3C3C, 1536, 11},
    {9, "Mara Blackwood", 0x232323, 0xE8E04A, 0x5A5A5A, 1536, 11},
    {10, "Duke Hollander", 0x3FA7E0, 0x7A1F4F, 0x0E3550, 1536, 11},
    {11, "Vera Kingsley", 0xF0D040, 0x2040A0, 0x5A4A0A, 2048, 1},
    {12, "Otis Ferro", 0x9A1C7C, 0x9AE35A, 0x33082A, 1024, 1},
    {13, "Lena Quist", 0x56C271, 0x4A2A8A, 0x143D20, 1536, 11},
    {14, "Sol Amadi", 0xC9502D, 0xFFF2C0, 0x40160A, 1536, 11},
};

// 5 x 7 digit glyphs, one row per byte, bit 4 the leftmost column.
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

struct Rgba {
  uint32_t rgb;
  uint8_t alpha;
};

bool InEllipse(double u, double v, double cu, double cv, double ru, double rv) {
  double du = (u - cu) / ru, dv = (v - cv) / rv;
  return du * du + dv * dv <= 1.0;
}

// The number, large, on a plate across the chest: digits of height 0.30 of the portrait.
bool NumberPixel(const std::string& digits, double u, double v, bool* on_plate) {
  const double cell = 0.30 / 7, gap = cell;
  const double width = digits.size() * 5 * cell + (digits.size() - 1) * gap;
  const double left = 0.5 - width / 2, top = 0.56;
  *on_plate = u >= left - cell && u < left + width + cell && v >= top - cell && v < top + 8 * cell;
  if (!*on_plate) return false;
  for (size_t i = 0; i < digits.size(); ++i) {
    double x0 = left + i * (5 * cell + gap);
    int col = static_cast<int>(std::floor((u - x0) / cell));
    int row = static_cast<int>(std::floor((v - top) / cell));
    if (col < 0 || col > 4 || row < 0 || row > 6) continue;
    if (kDigits[digits[i] - '0'][row] & (0x10 >> col)) return true;
  }
  return false;
}

// The drawing at (u, v) in [0, 1): a disc with a ring (transparent outside it, as a cut-out render
// is), a head-and-shoulders figure, and the number on a plate.
Rgba Sample(const Wrestler& w, double u, double v) {
  double du = u - 0.5, dv = v - 0.5;
  double d = std::sqrt(du * du + dv * dv);
  if (d > 0.49) return {0, 0};
  if (d > 0.45) return {w.accent, 255};
  bool on_plate = false;
  if (NumberPixel(std::to_string(w.number), u, v, &on_plate)) return {0xFFFFFF, 255};
  if (on_plate) return {w.accent, 255};
  if (InEllipse(u, v, 0.5, 0.31, 0.13, 0.14) || InEllipse(u, v, 0.5, 0.80, 0.30, 0.27)) return {w.figure, 255};
  // Diagonal stripes give each background some texture at every mip level.
  bool stripe = static_cast<int>(std::floor((u + v) * 12)) % 2 == 0;
  uint32_t bg = w.background;
  if (stripe) {
    uint32_t r = (bg >> 16) & 0xFF, g = (bg >> 8) & 0xFF, b = bg & 0xFF;
    bg = ((r * 7 / 8) << 16) | ((g * 7 / 8) << 8) | (b * 7 / 8);
  }
  return {bg, 255};
}

uint16_t Rgb565(uint32_t rgb) {
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return static_cast<uint16_t>((((r * 31 + 127) / 255) << 11) | (((g * 63 + 127) / 255) << 5) | ((b * 31 + 127) / 255));
}

// A solid block: both alpha endpoints and both colours equal, every index 0.
void SolidBlock(Rgba c, uint8_t out[16]) {
  std::fill(out, out + 16, 0);
  out[0] = out[1] = c.alpha;
  uint16_t colour = c.alpha ? Rgb565(c.rgb) : 0;
  out[8] = out[10] = static_cast<uint8_t>(colour & 0xFF);
  out[9] = out[11] = static_cast<uint8_t>(colour >> 8);
}

}  // namespace

int WrestlerCount() { return static_cast<int>(sizeof kRoster / sizeof kRoster[0]); }

const Wrestler* FindWrestler(int number) {
  if (number < 1 || number > WrestlerCount()) return nullptr;
  return &kRoster[number - 1];
}

std::vector<PackedMip> DrawPortrait(const Wrestler& w) {
  std::vector<PackedMip> mips(w.mips);
  for (uint32_t level = 0; level < w.mips; ++level) {
    uint32_t side = std::max(1u, w.size >> level);
    uint32_t blocks = (side + 3) / 4;
    PackedMip& mip = mips[level];
    mip.row_bytes = blocks * 16;
    mip.rows = blocks;
    mip.bytes.resize(size_t(blocks) * blocks * 16);
    for (uint32_t by = 0; by < blocks; ++by) {
      // Sample at the centre of the texels the block really covers (levels below 4 x 4 cover fewer).
      double v = (by * 4 + std::min(4u, side - by * 4) / 2.0) / side;
      for (uint32_t bx = 0; bx < blocks; ++bx) {
        double u = (bx * 4 + std::min(4u, side - bx * 4) / 2.0) / side;
        SolidBlock(Sample(w, u, v), &mip.bytes[(size_t(by) * blocks + bx) * 16]);
      }
    }
  }
  return mips;
}

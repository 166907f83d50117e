// The wrestlers and their portraits. A portrait is purely a function of the wrestler's number:
// the module later keys files on these bytes, so no clock and no randomness may enter.
#pragma once
#include <cstdint>
#include <vector>

#include "standin/gpu.h"

struct Wrestler {
  int number;  // 1-based, as the commands name it
  const char* name;
  uint32_t background;  // 0xRRGGBB
  uint32_t figure;
  uint32_t accent;  // ring and number plate
  uint32_t size;    // square side in texels
  uint16_t mips;
};

int WrestlerCount();
// Null for numbers outside 1..WrestlerCount().
const Wrestler* FindWrestler(int number);

// Every mip level of the portrait as BC3 blocks, mip 0 first, each level the same drawing at its size.
std::vector<PackedMip> DrawPortrait(const Wrestler& wrestler);

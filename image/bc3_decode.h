// Standard BC3 (DXT5) block decoding, for tests, the stand-in's display and the tool.
#pragma once
#include <cstdint>

// Decodes one 16-byte BC3 block into 16 RGBA pixels (row-major, 4 bytes each). Alpha uses the
// 8-value palette when alpha0 > alpha1, else the 6-value palette with 0 and 255; colour uses
// four colours when color0 > color1, else three colours and black. Alpha comes from the alpha part alone.
void DecodeBc3Block(const uint8_t in[16], uint8_t out_rgba[64]);

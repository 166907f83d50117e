#pragma once
// Little-endian fields at any alignment, the byte order of the file formats and the link's
// headers, whatever the host's.
#include <cstdint>

inline void PutLe16(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
inline void PutLe64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t* at) {
  return at[0] | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
inline uint64_t GetLe64(const uint8_t* at) { return GetLe32(at) | uint64_t(GetLe32(at + 4)) << 32; }

/*
 * Hashes a buffer in one call: whole 64-byte blocks are compressed in place, then a padded copy of
 * the remainder, all updating one five-word state that becomes the digest.
 */
#include "link/sha1.h"

#include <cstring>

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

void Compress(uint32_t (&h)[5], const uint8_t* block) {
  uint32_t w[80];
  // Shifts give big-endian words on any host, and block needs no alignment.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    // From e upward, so each variable takes its neighbour's old value.
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void Sha1(const void* data, size_t size, uint8_t (&digest)[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  size_t whole = size / 64 * 64;
  for (size_t at = 0; at < whole; at += 64) Compress(h, bytes + at);

  // The tail, the 0x80 marker and the 64-bit bit length take one or two final blocks.
  uint8_t tail[128] = {};
  size_t rest = size - whole;
  // Skipped at zero, so empty input may come with a null pointer.
  if (rest) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // Marker and length need 9 bytes: a rest of 55 fills 64 exactly, 56 takes a second block.
  size_t tail_size = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  // Lowest byte last.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tail_size; at += 64) Compress(h, tail + at);

  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
}

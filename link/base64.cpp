/*
 * Packs each group of up to three bytes into 24 bits and writes four characters, once the size
 * checks have passed.
 */
#include "link/base64.h"

size_t Base64Encode(const uint8_t* data, size_t size, char* out, size_t out_size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Keeps the length computed next from wrapping around.
  if (size > (SIZE_MAX - 1) / 4 * 3 - 3) return 0;
  size_t length = (size + 2) / 3 * 4;
  // Equal is too small: 4 bytes give 8 characters, and the NUL needs a ninth.
  if (out_size <= length) return 0;
  size_t o = 0;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) v |= data[i + 2];
    out[o++] = kAlphabet[v >> 18 & 63];
    out[o++] = kAlphabet[v >> 12 & 63];
    // A last group of one byte ends in two '='.
    out[o++] = i + 1 < size ? kAlphabet[v >> 6 & 63] : '=';
    out[o++] = i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

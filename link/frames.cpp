// The frame head, read and written: free of platform calls.
#include "link/frames.h"

#include <cstring>

// Sizes, parses, builds and unmasks WebSocket frames in plain memory, keeping no state between
// calls. A reader takes a head's first two bytes, asks FrameHeadRestBytes how many more belong to
// it, and calls ParseFrameHead only once they are all there, since the parser checks no bounds.
// HeldFramesClose follows the same order over bytes already received.
size_t FrameHeadRestBytes(const uint8_t (&first)[2]) {
  size_t rest = (first[1] & 0x80) ? 4 : 0;
  uint8_t code = first[1] & 0x7F;
  if (code == 126) rest += 2;
  if (code == 127) rest += 8;
  return rest;
}

void ParseFrameHead(const uint8_t* bytes, FrameHead* out) {
  out->fin = (bytes[0] & 0x80) != 0;
  out->opcode = bytes[0] & 0x0F;
  out->masked = (bytes[1] & 0x80) != 0;
  uint8_t code = bytes[1] & 0x7F;
  size_t at = 2;
  if (code == 126) {
    out->length = uint64_t{bytes[2]} << 8 | bytes[3];
    at = 4;
  } else if (code == 127) {
    out->length = 0;
    for (int i = 0; i < 8; ++i) out->length = out->length << 8 | bytes[2 + i];
    at = 10;
  } else {
    out->length = code;
  }
  // at is now just past the length field, at 2, 4 or 10, where the key of a masked frame begins.
  for (int i = 0; i < 4; ++i) out->mask[i] = out->masked ? bytes[at + i] : 0;
}

bool HeldFramesClose(const uint8_t* bytes, size_t n) {
  size_t at = 0;
  while (n - at >= 2) {
    const uint8_t first[2] = {bytes[at], bytes[at + 1]};
    const size_t head = 2 + FrameHeadRestBytes(first);
    if (n - at < head) return false;
    FrameHead frame;
    ParseFrameHead(bytes + at, &frame);
    // A close counts as soon as its head is whole, even if its payload is not.
    if (frame.opcode == kOpcodeClose) return true;
    // Compared by subtraction, because a 64-bit length from the peer could wrap if added to at;
    // this also keeps at <= n.
    if (frame.length > n - at - head) return false;
    at += head + static_cast<size_t>(frame.length);
  }
  return false;
}

size_t BuildFrameHead(int opcode, uint64_t length, uint8_t (&head)[10]) {
  head[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (length < 126) {
    head[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length < 65536) {
    head[1] = 126;
    head[2] = static_cast<uint8_t>(length >> 8);
    head[3] = static_cast<uint8_t>(length);
    return 4;
  }
  head[1] = 127;
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

void UnmaskPayload(uint8_t* payload, uint64_t length, const uint8_t (&mask)[4], uint64_t phase) {
  // The key in a local word, turned so that its first byte meets payload[0]: nothing the loop
  // writes can change it, so the loop goes a word (or a vector) at a time.
  uint8_t turned[8];
  // With phase 5, turned[0] is mask[1]. Eight is a multiple of the key's four bytes, so the same
  // word fits at every step and the tail can go on with i & 7.
  for (int i = 0; i < 8; ++i) turned[i] = mask[(phase + static_cast<uint64_t>(i)) & 3];
  uint64_t key;
  std::memcpy(&key, turned, sizeof key);
  uint64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, payload + i, sizeof word);
    word ^= key;
    std::memcpy(payload + i, &word, sizeof word);
  }
  for (; i < length; ++i) payload[i] ^= turned[i & 7];
}

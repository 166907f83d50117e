/*
 * Builds the list of messages a byte stream should yield. Each turn parses one frame, unmasks its
 * payload and joins it to the message under way, which a final frame completes. A cut-off or
 * forbidden frame ends the reading with the messages completed so far.
 */
#include "fuzz/frame_rules.h"

#include <cstring>

#include "link/frames.h"

std::vector<Expected> ReadByRules(const uint8_t* data, size_t size) {
  std::vector<Expected> out;
  std::vector<uint8_t> message;
  uint64_t total = 0;
  int kind = 0;
  size_t at = 0;
  for (;;) {
    // `at` never passes `size`, so this subtraction cannot wrap.
    if (size - at < 2) return out;
    const uint8_t b0 = data[at], b1 = data[at + 1];
    at += 2;
    uint64_t length = b1 & 0x7F;
    size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (size - at < extra) return out;
    if (extra) {
      length = 0;
      // Big-endian: bytes 01 00 give 256.
      for (size_t i = 0; i < extra; ++i) length = length << 8 | data[at + i];
      at += extra;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (b1 & 0x80) {
      if (size - at < 4) return out;
      std::memcpy(mask, data + at, 4);
      at += 4;
    }
    // A client masks every frame, sets no reserved bit, uses opcodes 0-2 and 8-10 only, and sends
    // control frames whole and of at most 125 bytes, which do not count towards the message.
    const int opcode = b0 & 0x0F;
    if (!(b1 & 0x80) || (b0 & 0x70) || (opcode > 2 && opcode < 8) || opcode > 10) return out;
    if (opcode >= 8 && (!(b0 & 0x80) || length > 125)) return out;
    // The length is tested alone first, so a huge 64-bit value cannot wrap the sum.
    if (opcode < 8 && (length > kMaxMessageBytes || total + length > kMaxMessageBytes)) return out;
    if (size - at < length) return out;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    if (opcode >= 8) {
      if (opcode == 8) return out;
      // A control frame between fragments leaves the message under way untouched.
      continue;
    }
    if (opcode != 0) kind = opcode;
    message.insert(message.end(), payload.begin(), payload.end());
    total += length;
    if (b0 & 0x80) {
      if (kind == 0) return out;
      out.push_back({kind, message});
      message.clear();
      total = 0;
      kind = 0;
    }
  }
}

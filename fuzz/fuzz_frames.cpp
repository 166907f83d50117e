// libFuzzer target: frames as the peer sends them, read through ReadMessage on a stand-in socket
// that hands the input out in pieces of varying size, message after message until the end. Checks
// each message against an independent reading of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/socket_standin.h"
#include "link/frames.h"

namespace {

// The same stream read by the rules alone, byte by byte: the messages ReadMessage must hand out.
struct Expected {
  int kind;
  std::vector<uint8_t> payload;
};

std::vector<Expected> ReadByRules(const uint8_t* data, size_t size) {
  std::vector<Expected> out;
  std::vector<uint8_t> message;
  uint64_t total = 0;
  int kind = 0;
  size_t at = 0;
  for (;;) {
    if (size - at < 2) return out;
    const uint8_t b0 = data[at], b1 = data[at + 1];
    at += 2;
    uint64_t length = b1 & 0x7F;
    size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (size - at < extra) return out;
    if (extra) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | data[at + i];
      at += extra;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (b1 & 0x80) {
      if (size - at < 4) return out;
      std::memcpy(mask, data + at, 4);
      at += 4;
    }
    if (length > kMaxMessageBytes || total + length > kMaxMessageBytes) return out;
    if (size - at < length) return out;
    std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    const int opcode = b0 & 0x0F;
    if (opcode >= 8) {
      if (opcode == 8) return out;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = uint32_t{data[0]} << 8 | data[1];
  data += 2;
  size -= 2;
  // The head parser on its own, on the input's first bytes.
  if (size >= 2) {
    const uint8_t first[2] = {data[0], data[1]};
    const size_t rest = FrameHeadRestBytes(first);
    if (rest > 12) __builtin_trap();
    if (size >= 2 + rest) {
      FrameHead head;
      ParseFrameHead(data, &head);
      if (head.opcode != (data[0] & 0x0F) || head.masked != ((data[1] & 0x80) != 0)) __builtin_trap();
    }
  }
  const std::vector<Expected> expected = ReadByRules(data, size);
  fuzz_socket::Feed(data, size, seed);
  StartConnectionSends();
  size_t index = 0;
  ReceiveBlock block;
  for (;;) {
    uint64_t length = 0;
    const int kind = ReadMessage(0, &block, &length);
    const uint8_t* message = block.data;
    if (kind == 0) {
      if (index != expected.size()) __builtin_trap();
      break;
    }
    if (index >= expected.size() || kind != expected[index].kind || length != expected[index].payload.size() ||
        (length && std::memcmp(message, expected[index].payload.data(), length) != 0) || message[length] != 0)
      __builtin_trap();
    ++index;
  }
  FreeReceiveBlock(&block);
  return 0;
}

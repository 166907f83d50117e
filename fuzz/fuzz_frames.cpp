// libFuzzer target: frames as the peer sends them, read through ReadMessage on a stand-in socket
// that hands the input out in pieces of varying size, message after message until the end. Checks
// each message against an independent reading of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/frame_rules.h"
#include "fuzz/socket_standin.h"
#include "link/frame_io.h"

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
  // The look for a close behind a message: what a prefix of the bytes shows, the whole shows too.
  if (HeldFramesClose(data, size / 2) && !HeldFramesClose(data, size)) __builtin_trap();
  const std::vector<Expected> expected = ReadByRules(data, size);
  fuzz_socket::Feed(data, size, seed);
  StartConnectionSends();
  // Both ways of calling the socket: waiting by select before each receive, and receiving first.
  if (seed & 2) UseNonBlockingCalls(0);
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

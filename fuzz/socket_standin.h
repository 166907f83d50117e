#pragma once
// The fuzzer's side of the socket stand-in: what recv hands out and what send has taken.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_socket {

// recv hands out the bytes in pieces whose sizes come from chunk_seed (1 to 64 KiB, so that heads
// and payloads split at every place), then reports the end of the connection.
void Feed(const uint8_t* data, size_t size, uint32_t chunk_seed);
// Everything send took since the last Feed.
const std::vector<uint8_t>& Sent();

}  // namespace fuzz_socket

// A message's payload left masked as it arrives and unmasked in pieces by whichever threads read it
// first: every byte comes out as the one-byte-at-a-time rule says, exactly once, however the frames
// fall, however the reads and the arrival interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "link/late_unmask.h"

namespace {

struct Framed {
  std::vector<uint8_t> plain, wire;  // the payload, and as it came over the wire
  std::vector<uint64_t> starts;      // each frame's first byte
  std::vector<std::array<uint8_t, 4>> masks;
};

// A payload of `size` bytes in frames of the given sizes (the last one takes the rest), each with
// a key of its own.
Framed Frame(uint64_t size, const std::vector<uint64_t>& frames, uint32_t seed) {
  std::mt19937 rng(seed);
  Framed f;
  f.plain.resize(size);
  for (auto& b : f.plain) b = uint8_t(rng());
  f.wire = f.plain;
  uint64_t at = 0;
  for (size_t i = 0; i <= frames.size(); ++i) {
    const uint64_t n = i < frames.size() ? std::min(frames[i], size - at) : size - at;
    std::array<uint8_t, 4> key;
    for (auto& k : key) k = uint8_t(rng() | 1);
    f.starts.push_back(at);
    f.masks.push_back(key);
    for (uint64_t j = 0; j < n; ++j) f.wire[at + j] ^= key[j & 3];
    at += n;
  }
  return f;
}

// The bytes arrive in pieces, frame by frame as a receiver adds them; `readers` threads settle
// prefixes of what has arrived and check them; the receiver settles the whole at the end, as
// ReadMessage does, unmasking itself whatever came after the frames ran out.
void Receive(const Framed& f, int readers, uint32_t seed) {
  std::vector<uint8_t> place(f.wire.size(), 0xEE);
  auto late = std::make_unique<LateUnmask>();
  late->Begin(place.data(), place.size());
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> over{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed * 31 + t);
      while (!over.load()) {
        const uint64_t n = arrived.load();
        if (n == 0) continue;
        const uint64_t bytes = 1 + rng() % n;
        late->Settle(bytes);
        const uint64_t at = rng() % bytes;
        if (place[at] != f.plain[at]) ++wrong;
      }
    });
  std::mt19937 rng(seed);
  uint64_t late_until = UINT64_MAX;  // from here on unmasked on arrival
  for (size_t i = 0; i < f.starts.size(); ++i) {
    const uint64_t from = f.starts[i], to = i + 1 < f.starts.size() ? f.starts[i + 1] : f.wire.size();
    uint8_t key[4] = {f.masks[i][0], f.masks[i][1], f.masks[i][2], f.masks[i][3]};
    if (late_until == UINT64_MAX && !late->AddFrame(from, key)) {
      late->Settle(from);
      late_until = from;
    }
    for (uint64_t at = from; at < to;) {
      const uint64_t n = std::min<uint64_t>(to - at, 1 + rng() % 300000);
      std::copy(f.wire.begin() + at, f.wire.begin() + at + n, place.begin() + at);
      if (at >= late_until) UnmaskPayload(place.data() + at, n, key, at - from);
      at += n;
      arrived.store(at);
    }
  }
  late->Settle(place.size());
  over = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(place == f.plain) << "frames " << f.starts.size() << ", readers " << readers;
}

TEST(LateUnmask, EveryByteComesOutOnceWhateverTheFramesAndReaders) {
  const uint64_t piece = kLateUnmaskPieceBytes;
  const struct {
    uint64_t size;
    std::vector<uint64_t> frames;
  } cases[] = {
      {1, {}},
      {piece - 1, {}},
      {piece * 5 + 3, {}},                          // one frame over several pieces
      {piece * 3, {piece, 0, 0, piece - 1, 1}},     // frames without payload, and one byte long
      {piece * 2 + 77, {3, 131072, 131072, 5}},     // frames across piece edges, as a browser's
      {1000000, std::vector<uint64_t>(999, 1000)},  // many small frames
  };
  uint32_t seed = 1;
  for (const auto& c : cases)
    for (int readers : {0, 1, 4}) Receive(Frame(c.size, c.frames, seed), readers, seed), ++seed;
}

// Past the most frames that can wait, the receiver unmasks as bytes arrive and no reader's
// settle touches those bytes again.
TEST(LateUnmask, FramesPastTheMostAreUnmaskedOnArrivalAndNotTwice) {
  const uint64_t frames = uint64_t(kLateUnmaskMostFrames) + 50;
  Receive(Frame(frames * 100, std::vector<uint64_t>(frames - 1, 100), 7), 3, 7);
  Receive(Frame(frames * 100 + kLateUnmaskPieceBytes, std::vector<uint64_t>(frames - 1, 100), 8), 0, 8);
}

}  // namespace

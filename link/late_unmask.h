#pragma once
// A message's payload left masked as it arrives, and unmasked later, in pieces, by whichever
// threads read it first: the receiving thread then only receives, and the unmasking of a large
// message is shared by the threads that encode it. Free of platform calls.
#include <atomic>
#include <cstdint>

#include "link/frames.h"

// The payload is unmasked in pieces of this many bytes, each by one thread at a time.
inline constexpr uint64_t kLateUnmaskPieceBytes = 262144;
// The frames of one message whose unmasking may wait; a message in more frames has the rest
// unmasked as they arrive (a browser's frames are about 128 KiB: 512 of them for the largest).
inline constexpr int32_t kLateUnmaskMostFrames = 4096;

class LateUnmask {
 public:
  // A new message at data, of at most `most` payload bytes (at most kMaxMessageBytes). Not while
  // any Settle of the last message may still run.
  void Begin(uint8_t* data, uint64_t most);
  // The next frame's payload starts at message byte `at`, masked with `mask`; false when no more
  // frames can wait (the bytes of this frame and any later one must then be unmasked as they
  // arrive, after Settle of everything before `at`). Called by the receiving thread alone, before
  // any byte of the frame is in place.
  bool AddFrame(uint64_t at, const uint8_t (&mask)[4]);
  // Whether any frame of this message has been added: its bytes then wait for Settle.
  bool Waiting() const { return frames_.load(std::memory_order_relaxed) > 0; }
  // The first `bytes` of the message, all in place already, are unmasked when it returns (done by
  // this thread or by another). Any thread, at the same time as the receive and as other Settles.
  void Settle(uint64_t bytes);

 private:
  struct Frame {
    uint64_t at;
    uint8_t mask[4];
  };
  struct Piece {
    std::atomic<uint32_t> done{0};  // bytes from the piece's start unmasked (release)
    std::atomic<bool> busy{false};  // a thread is unmasking it
  };
  static constexpr uint64_t kMostPieces = kMaxMessageBytes / kLateUnmaskPieceBytes + 1;

  // Unmasks message bytes [from, to), which lie in frames already added.
  void Unmask(uint64_t from, uint64_t to) const;
  // Brings the piece to `want` bytes done; false when another thread holds it and try_only.
  bool Advance(uint64_t piece, uint32_t want, bool try_only);

  uint8_t* data_ = nullptr;
  uint64_t most_ = 0;
  // Bytes from here on were unmasked as they arrived (the frames ran out).
  std::atomic<uint64_t> limit_{0};
  std::atomic<int32_t> frames_{0};
  Frame frame_[kLateUnmaskMostFrames];
  Piece piece_[kMostPieces];
};

// Handed to a watched message's reader: settle(context, bytes) makes the first `bytes` of the
// message final (see LateUnmask::Settle). The fields are null when the bytes arrive unmasked.
struct PayloadSettle {
  void (*settle)(void* context, uint64_t bytes) = nullptr;
  void* context = nullptr;
};

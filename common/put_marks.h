#pragma once
// Points in a put's life, for the link benchmark, which times the stages between them. In the game
// no hook is set and each mark costs a load and a branch.
#include <cstdint>

enum class PutMark : uint8_t {
  kPixelsBegin,   // the head of the pixels' first frame is read: a stream starts on them
  kReceiveBegin,  // around each recv call of a connection (outside a put too)
  kReceiveEnd,
  kUnmaskBegin,  // around each unmasking of received bytes
  kUnmaskEnd,
  kRowsBegin,  // around each report of arrived rows to the stream
  kRowsEnd,
  kPutBegin,    // the pixels are whole, the put is handled
  kBandsBegin,  // waiting for the stream's last bands (or encoding, without a stream)
  kBandsEnd,
  kWriteBegin,    // the write into the render
  kUploadMapped,  // the upload buffer is mapped
  kUploadFilled,  // the contents are in it, unmapped
  kUploadSubmitted,
  kUploadFenced,  // the GPU has passed the copy
  kWriteEnd,
  kReplyBegin,
  kReplyEnd,
  kCount
};

// Called on the thread that reaches the mark; null in the game. Defined here, so that every
// program built from the marked files (the module, the benchmarks, the fuzz targets) has it.
using PutMarkHook = void (*)(PutMark mark);
inline PutMarkHook g_put_mark_hook = nullptr;

inline void MarkPut(PutMark mark) {
  if (g_put_mark_hook) g_put_mark_hook(mark);
}

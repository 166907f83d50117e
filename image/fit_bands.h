#pragma once
// The chain cut into bands of rows that run at the same time on the worker pool's threads.
#include <cstdint>

#include "image/bc3_encode.h"
#include "image/texture_layout.h"

// Below this much work (picture pixels read plus pixels fitted) one thread is quicker than
// handing the work out.
inline constexpr uint64_t kMinThreadedWork = uint64_t(1) << 17;

// EncodeMipChain's contents, made by up to `bands` bands (fewer where the layout allows no more) on
// up to `threads` threads; nullptr where memory could not be had.
uint8_t* EncodeInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                       int32_t bands, Bc3Quality quality);

// The same contents, made while the picture is still arriving row by row into its final place:
// each band is handed to the worker pool once the rows it reads are all in place. Start it with the
// picture's place (nothing of it is read yet), tell it as rows arrive, and finish it once all are
// there; or cancel it, which waits for any band still running and frees everything, so the
// picture's memory may be reused after either. nullptr where memory could not be had.
// A picture whose rows may arrive in place before they are final (still masked as they came over
// the wire): ready(context, bytes) is called before a band reads the picture, with the bytes it
// reads from the picture's start, all of them in place; when it returns they are final. It may
// run on several threads at once. Null fields: rows are final once in place.
struct PictureGate {
  void (*ready)(void* context, uint64_t bytes) = nullptr;
  void* context = nullptr;
};
struct BandStream;
BandStream* StartBandStream(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout, int32_t threads,
                            int32_t bands, Bc3Quality quality, PictureGate gate = {});
// Rows 0 .. rows - 1 of the picture are in place. With wake false, the pool's waiting threads are
// woken for the bands this lets go only at the next BandStreamWake (or the finish).
void BandStreamRows(BandStream* stream, int32_t rows, bool wake = true);
void BandStreamWake(BandStream* stream);
// Every row is in place: runs what is left, on the calling thread too, and returns the contents.
uint8_t* FinishBandStream(BandStream* stream);
void CancelBandStream(BandStream* stream);

#pragma once
// The two requests that move pictures: the target reply with the render's top mip as a DDS image,
// and the put that writes a new picture into a render.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"
#include "image/image_fit.h"
#include "link/frame_io.h"
#include "link/link_socket.h"

inline constexpr int64_t kMaxPutSide = 8192;

// Answers "target" (fresh true: a fresh pick) or "next" (the next candidate of the pick) named
// `name`: the target reply and the DDS image of the picked render's top mip, or an error reply.
// Called with no lock held: it takes the ActionLock for the pick and the read-back and lets it go
// before the sends.
void ServeTarget(LinkSocket socket, const char* name, bool fresh);

// A put whose pixels are fitted and encoded while they arrive. PreparePutStream, given the put's
// header, looks the render up, describes it and sets the block's watch, which starts the encode
// when the pixels begin and hands it each row as it arrives; HandlePut takes up what it made when
// the render's layout is still the same, and EndPutStream drops whatever is left (it must run
// before the block is read into again). The contents are exactly those made from the whole picture.
struct PutStream {
  MessageWatch watch;
  TextureLayout layout;
  int32_t w = 0, h = 0;
  Bc3Quality quality = Bc3Quality::kExact;
  const uint8_t* pixels = nullptr;  // where they arrive
  BandStream* bands = nullptr;
};
void PreparePutStream(PutStream* stream, ReceiveBlock* block, const char* header);
void EndPutStream(PutStream* stream, ReceiveBlock* block);

// Carries out one put and replies. Called with no lock held: it takes the ActionLock for the work
// and lets it go before the reply goes out. block is the connection's, the pixels' own: a page that
// left after sending them (PeerLeftAfterMessage) gets nothing written, up to the write itself.
// With a stream, the contents it made from these very pixels are taken up in place of encoding them.
void HandlePut(LinkSocket socket, ReceiveBlock* block, const char* header, const uint8_t* pixels, uint64_t pixel_bytes,
               PutStream* stream = nullptr);

#pragma once
// The two requests that move pictures: the target reply with the render's top mip as a DDS image,
// and the put that writes a new picture into a render.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"
#include "link/frame_io.h"
#include "link/link_socket.h"

inline constexpr int64_t kMaxPutSide = 8192;

// Answers "target" (fresh true: a fresh pick) or "next" (the next candidate of the pick) named
// `name`: the target reply and the DDS image of the picked render's top mip, or an error reply.
// Called with no lock held: it takes the ActionLock for the pick and the read-back and lets it go
// before the sends.
void ServeTarget(LinkSocket socket, const char* name, bool fresh);

// Carries out one put and replies. Called with no lock held: it takes the ActionLock for the work
// and lets it go before the reply goes out. block is the connection's, the pixels' own: a page that
// left after sending them (PeerLeftAfterMessage) gets nothing written, up to the write itself.
void HandlePut(LinkSocket socket, ReceiveBlock* block, const char* header, const uint8_t* pixels, uint64_t pixel_bytes);

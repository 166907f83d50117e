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

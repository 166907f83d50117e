// Fitting a picture to a texture's mip sizes and encoding the whole BC3 mip chain.
//
// A picture is w x h pixels, rows from the top, 4 bytes a pixel (red, green, blue, alpha), rows
// without gaps. Results are allocated with malloc and freed by the caller with free; nullptr
// means the memory could not be had. Nothing here throws, and the picture is never changed.
#pragma once
#include <cstdint>

#include "image/bc3_encode.h"
#include "image/fit_bands.h"
#include "image/texture_layout.h"
#include "image/worker_pool.h"

// Fits the picture to W x H with an alpha-weighted box filter: each target pixel averages the
// source box [x*w/W, (x+1)*w/W) x [y*h/H, (y+1)*h/H) (edges from double-precision products,
// truncated; at least one pixel wide, clipped to the picture), colour weighted by alpha and
// rounded half up, alpha a plain mean rounded half up. A fully transparent box gives 0, 0, 0, 0.
// All sizes at least 1; returns W * H * 4 bytes.
uint8_t* FitImage(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H);

// The complete contents of a BC3 texture of the given layout (total_size bytes, zero where no
// block lies): each subresource's level is fitted from the full picture, cut into 4 x 4 blocks
// with the level's last row and column repeated, and encoded where the footprint places it by
// the encoder of the quality asked for. Returns nullptr also for a layout whose blocks would not
// fit in its total size.
uint8_t* EncodeMipChain(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                        Bc3Quality quality = Bc3Quality::kExact);

// Straightforward versions of both, in double precision, one level after the other: the
// definition that the fast routines above reproduce byte for byte.
uint8_t* FitImageReference(const uint8_t* picture, int32_t w, int32_t h, int32_t W, int32_t H);
uint8_t* EncodeMipChainReference(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout);

// EncodeMipChain on up to `threads` threads (at most DefaultImageThreads(); 0 or less means
// exactly that many), with the same bytes as a result. The top level and the levels summed from
// it are cut into bands of rows, each band reading its share of the picture once; the threads
// are the process's worker pool, started on first use. Small puts run on the calling thread.
uint8_t* EncodeMipChainThreads(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, Bc3Quality quality = Bc3Quality::kExact);

// The banded chain with up to `bands` bands (fewer where the layout allows no more) on up to
// `threads` threads, whatever the size of the work: for tests, which cut small pictures too.
uint8_t* EncodeMipChainInBands(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                               int32_t threads, int32_t bands, Bc3Quality quality = Bc3Quality::kExact);

// EncodeMipChainThreads while the picture is still arriving (BandStream, fit_bands.h): the same
// bytes, with the bands read as their rows come in. nullptr where the work is too small to share
// out (or memory could not be had): the caller then encodes once the picture is whole.
BandStream* StartMipChainStream(const uint8_t* picture, int32_t w, int32_t h, const TextureLayout& layout,
                                int32_t threads, Bc3Quality quality = Bc3Quality::kExact, PictureGate gate = {});

// Contents handed back once used (freed with free otherwise), so that the next chain of the same
// size reuses them, zeroing only the bytes no block covers: under Wine the first touch of fresh
// memory costs more than the work done in it (about 2 ms for the 3.1 MB of a 1536/11 render), and
// zeroing the whole block took 0.2-0.6 ms of the link thread before a put's first recv. One block
// is kept; what it replaces is freed.
void RecycleContents(uint8_t* contents, uint64_t size);

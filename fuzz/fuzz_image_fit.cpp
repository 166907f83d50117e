// libFuzzer target: the fast fit and chain against the straightforward ones on arbitrary small
// pictures and sizes, the chain also in bands made while the picture arrives in pieces (masked in
// frames, as the link receives it, or not) and into contents used before, under the sanitizers
// (the fuzz preset; script/fuzz runs it):
//   build/fuzz/bin/fuzz_image_fit -max_total_time=60
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/image_dispatch.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"
#include "link/late_unmask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t w = 1 + data[0] % 96, h = 1 + data[1] % 96;
  const int32_t W = 1 + data[2] % 128, H = 1 + data[3] % 128;
  SetImageIsa(ImageIsa(data[4] % 3));
  const bool masked = data[4] & 0x80;
  const bool chain = data[5] & 1;
  const bool streamed = data[5] & 2;
  const int32_t bands = 1 + (data[5] >> 2) % 16, threads = 1 + (data[5] >> 6);
  data += 6;
  size -= 6;
  uint8_t* pic = static_cast<uint8_t*>(std::malloc(size_t(w) * h * 4));
  for (size_t i = 0; i < size_t(w) * h * 4; ++i) pic[i] = size ? data[i % size] : uint8_t(i);
  if (chain) {
    TextureLayout t;
    int levels = 1;
    while ((W >> levels) > 0 || (H >> levels) > 0) ++levels;
    if (ComputeBc3Layout(uint64_t(W), uint32_t(H), uint32_t(levels), kFormatBc3Unorm, &t)) {
      uint8_t* a = nullptr;
      if (streamed) {
        // The rows arrive in pieces whose sizes the input gives; the rows still to come hold other
        // bytes, which a band that read them too early would encode.
        // Masked, each piece is a frame with a key of its own, unmasked by the bands that read it
        // and the rest at the end, as the link does.
        const size_t n = size_t(w) * h * 4;
        uint8_t* arriving = static_cast<uint8_t*>(std::malloc(n));
        std::memset(arriving, 0xC3, n);
        LateUnmask* late = masked ? new LateUnmask : nullptr;
        PictureGate gate;
        if (late) {
          late->Begin(arriving, n);
          gate = PictureGate{[](void* c, uint64_t bytes) { static_cast<LateUnmask*>(c)->Settle(bytes); }, late};
        }
        BandStream* s = StartBandStream(arriving, w, h, t, threads, bands, Bc3Quality::kExact, gate);
        if (!s) __builtin_trap();
        bool waiting = late != nullptr;  // past the frames that can wait, pieces arrive unmasked
        for (size_t at = 0, k = 0; at < n; ++k) {
          const size_t piece = std::min(n - at, size ? 1 + size_t(data[k % size]) * 7 : n);
          std::memcpy(arriving + at, pic + at, piece);
          if (waiting) {
            const uint8_t key[4] = {uint8_t(k | 1), uint8_t(k * 7), uint8_t(k >> 3), 0x5A};
            if (late->AddFrame(at, key))
              for (size_t i = 0; i < piece; ++i) arriving[at + i] ^= key[i & 3];
            else
              late->Settle(at), waiting = false;
          }
          at += piece;
          BandStreamRows(s, int32_t(at / (size_t(w) * 4)));
        }
        if (late) late->Settle(n);
        a = FinishBandStream(s);
        if (std::memcmp(arriving, pic, n) != 0) __builtin_trap();
        delete late;
        std::free(arriving);
      } else {
        a = EncodeMipChain(pic, w, h, t);
      }
      uint8_t* b = EncodeMipChainReference(pic, w, h, t);
      if (!a || !b || std::memcmp(a, b, size_t(t.total_size)) != 0) __builtin_trap();
      // Handed back as a put does: a later input of the same size gets these contents, the blocks
      // of another picture and layout in them, and must still match.
      RecycleContents(a, t.total_size);
      std::free(b);
    }
  } else {
    uint8_t* a = FitImage(pic, w, h, W, H);
    uint8_t* b = FitImageReference(pic, w, h, W, H);
    if (!a || !b || std::memcmp(a, b, size_t(W) * H * 4) != 0) __builtin_trap();
    std::free(a);
    std::free(b);
  }
  std::free(pic);
  return 0;
}

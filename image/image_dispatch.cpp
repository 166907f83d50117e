/*
 * Keeps one process-wide instruction-set level, starting at the widest the processor offers and
 * capped at that for every later request.
 */
#include "image/image_dispatch.h"

#include "image/cpu_features.h"

namespace {

ImageIsa BestIsa() {
#if SABLETINT_X64
  return CpuHasAvx2() ? kIsaAvx2 : kIsaSse2;
#else
  return kIsaScalar;
#endif
}

ImageIsa g_isa = BestIsa();

}  // namespace

ImageIsa CurrentImageIsa() { return g_isa; }

ImageIsa SetImageIsa(ImageIsa wanted) {
  const ImageIsa best = BestIsa();
  g_isa = wanted < best ? wanted : best;
  return g_isa;
}

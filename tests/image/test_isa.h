// Runs a check once for every instruction set the image routines can use on this processor.
#pragma once
#include <string>
#include <vector>

#include "image/image_dispatch.h"

inline std::vector<ImageIsa> AvailableIsas() {
  const ImageIsa saved = CurrentImageIsa();
  std::vector<ImageIsa> out;
  for (ImageIsa isa : {kIsaScalar, kIsaSse2, kIsaAvx2})
    if (SetImageIsa(isa) == isa) out.push_back(isa);
  SetImageIsa(saved);
  return out;
}

inline const char* IsaName(ImageIsa isa) { return isa == kIsaScalar ? "scalar" : isa == kIsaSse2 ? "sse2" : "avx2"; }

// Restores the widest instruction set when a test ends, even after a failed assertion.
struct IsaScope {
  explicit IsaScope(ImageIsa isa) { SetImageIsa(isa); }
  ~IsaScope() { SetImageIsa(kIsaAvx2); }
};

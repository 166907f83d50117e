#include "link/keep_access.h"

#include "keep/keep_store.h"

int32_t LinkKeepCount() {
  EnsureKeepIndexLoaded();
  return KeepIndexCount();
}

int32_t LinkForgetAllKept() {
  EnsureKeepIndexLoaded();
  // Bounded by the count at the start and stopped when a forget leaves the count as it was, so a
  // fingerprint the store will not take off cannot keep the link thread (and the lock) forever.
  int32_t forgotten = 0;
  for (int32_t left = KeepIndexCount(); left > 0; --left) {
    const int32_t before = KeepIndexCount();
    if (before <= 0) break;
    ForgetKeepFile(KeepIndexAt(before - 1));
    if (KeepIndexCount() >= before) break;
    ++forgotten;
  }
  return forgotten;
}

bool LinkSaveKept(uint64_t fingerprint, const TextureLayout& layout, const uint8_t* contents) {
  return SaveKeepFile(fingerprint, layout, contents);
}

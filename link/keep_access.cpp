#include "link/keep_access.h"

#include "keep/keep_store.h"
#include "transfer/changed_renders.h"

int32_t LinkKeepCount() {
  EnsureKeepIndexLoaded();
  return KeepIndexCount();
}

int32_t LinkForgetAllKept() {
  EnsureKeepIndexLoaded();
  // From the last position down: a forget moves the last fingerprint into the freed position,
  // which has had its go already. The keep file of a render whose write-back failed stays with its
  // changed entry, for the restore that retries it.
  int32_t forgotten = 0;
  for (int32_t i = KeepIndexCount() - 1; i >= 0; --i) {
    const Fingerprint fingerprint = KeepIndexAt(i);
    if (ChangedEntryHasFingerprint(fingerprint)) continue;
    const int32_t before = KeepIndexCount();
    ForgetKeepFile(fingerprint);
    if (KeepIndexCount() < before) ++forgotten;
  }
  return forgotten;
}

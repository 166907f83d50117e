#include "link/keep_access.h"

#include "keep/keep_store.h"
#include "transfer/changed_renders.h"

int32_t LinkKeepCount() {
  EnsureKeepIndexLoaded();
  return KeepIndexCount();
}

LinkForgetCounts LinkForgetAllKept(bool everything) {
  EnsureKeepIndexLoaded();
  LinkForgetCounts counts = {0, 0, 0, 0};
  const bool earlier_runs_too = everything || !KeepIndexLeftFilesOut();
  // From the last position down: a forget moves the last fingerprint into the freed position,
  // which has had its go already. The keep file of a render whose write-back failed stays with its
  // changed entry, for the restore that retries it.
  for (int32_t i = KeepIndexCount() - 1; i >= 0; --i) {
    const Fingerprint fingerprint = KeepIndexAt(i);
    if (ChangedEntryHasFingerprint(fingerprint)) continue;
    if (!earlier_runs_too && !KeepIndexUsedThisRun(fingerprint)) {
      ++counts.left;
      continue;
    }
    if (ForgetKeepFile(fingerprint))
      ++counts.forgotten;
    else
      ++counts.not_forgotten;
  }
  if (everything && KeepIndexLeftFilesOut()) counts.unlisted_forgotten = ForgetUnlistedKeepFiles(&counts.not_forgotten);
  return counts;
}

#pragma once
// The link's count and forget over the keep store; the forget spares the changed renders' keep
// files. Caller holds the ActionLock for all of it.
#include <cstdint>

// Loads the index from the keep folder if that has not happened in this process; returns its count.
int32_t LinkKeepCount();

// What a restore's forget did: listed files deleted, unlisted files deleted, files it meant to
// delete that stayed, and listed keep files of earlier runs it left because they were not asked for.
struct LinkForgetCounts {
  int32_t forgotten;
  int32_t unlisted_forgotten;
  int32_t not_forgotten;
  int32_t left;
};
// Forgets the listed fingerprints (deleting their keep files) but those of changed renders still
// waiting for their write-back. While the index lists every keep file of the folder, that is all of
// them. When the folder held more than the index could list, the listed ones are merely those the
// listing returned first: then only the files this process saved or put back go, unless
// `everything` asks for every keep file of the folder, listed or not.
LinkForgetCounts LinkForgetAllKept(bool everything);

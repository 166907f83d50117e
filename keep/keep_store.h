#pragma once
// The keep store: keep files beside the module, named by the fingerprint of a render's game
// contents, and the index of the fingerprints that have one. Every routine here is called with the
// ActionLock held; KeepIndexCount and KeepIndexLoaded may also be read without it.
#include <cstdint>

#include "image/texture_layout.h"
#include "keep/fingerprint.h"

inline constexpr int kMaxKeptFingerprints = 1024;

// Reads the keep folder into the index the first time it is called in the process (later calls
// return at once, also when the first read failed); logs "keep: %d saved render(s) will be put
// back when the game loads them" when it found any.
void EnsureKeepIndexLoaded();
bool KeepIndexLoaded();
// Listed fingerprints, never 0; positions 0 to KeepIndexCount() - 1, in no particular order.
int KeepIndexCount();
Fingerprint KeepIndexAt(int index);
bool KeepIndexHas(Fingerprint fingerprint);

// Writes contents (the layout's total size, in its placed-footprint form) to the keep file of the
// fingerprint through a temporary file, replacing an older one, and lists the fingerprint. False
// for fingerprint 0 and on failure, which leaves any older keep file as it was.
bool SaveKeepFile(Fingerprint fingerprint, const TextureLayout& layout, const uint8_t* contents);
// Deletes the keep file of a listed fingerprint and takes it off the index; nothing for 0 or an
// unlisted fingerprint.
void ForgetKeepFile(Fingerprint fingerprint);

// The index lives for the process; tests start each case from an empty, unloaded one.
void ResetKeepStoreForTest();
// The flush of the temporary file's data to the disk before the move (FlushFileBuffers); tests
// look at the file at that moment or make it fail. Null puts FlushFileBuffers back.
using KeepFileFlush = int(__stdcall*)(void* file);
void SetKeepFileFlushForTest(KeepFileFlush flush);

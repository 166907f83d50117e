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
// back when the game loads them" when it found any. Only names the store gives are listed. The
// temporary files of saves that a kill interrupted are deleted ("keep: cleaned up %d unfinished
// save(s)"): no save is under way before the index is loaded.
void EnsureKeepIndexLoaded();
bool KeepIndexLoaded();
// Listed fingerprints, never 0; positions 0 to KeepIndexCount() - 1, in no particular order.
int KeepIndexCount();
Fingerprint KeepIndexAt(int index);
bool KeepIndexHas(Fingerprint fingerprint);
// Whether the index lists as many fingerprints as it can: a fingerprint not listed yet cannot be
// saved, and the folder may hold keep files that the index does not list.
bool KeepIndexFull();
// Whether the load found keep files beyond what the index could list: the index is then not the
// whole folder, and the fingerprints it lists are whichever the folder listing returned first.
bool KeepIndexLeftFilesOut();
// Whether the fingerprint's keep file was saved, or put back into a render, in this process.
bool KeepIndexUsedThisRun(Fingerprint fingerprint);
void MarkKeepFileUsed(Fingerprint fingerprint);

// Writes contents (the layout's total size, in its placed-footprint form) to the keep file of the
// fingerprint through a temporary file, replacing an older one, with the contents' checksum after
// them, and lists the fingerprint. False for fingerprint 0 and on failure, which leaves any older
// keep file as it was. A fingerprint that a full index cannot list is not saved ("keep: %d saved
// renders are listed already, the render was not saved"): a file on disk that the store does not
// list would come back after a restore that was meant to forget it.
bool SaveKeepFile(Fingerprint fingerprint, const TextureLayout& layout, const uint8_t* contents);
// Deletes the keep file of a listed fingerprint and takes it off the index ("keep: forgot the
// saved render %016llX"); true then, and when the file was gone already. When the file cannot be
// deleted it stays listed ("keep: could not forget the saved render %016llX (error %lu)") and the
// result is false. Nothing for 0 or an unlisted fingerprint (false).
bool ForgetKeepFile(Fingerprint fingerprint);
// Deletes every keep file in the folder that the index does not list (a full index lists only
// some); returns how many were deleted, and adds those that could not be to *failed.
int ForgetUnlistedKeepFiles(int* failed);

// The index lives for the process; tests start each case from an empty, unloaded one.
void ResetKeepStoreForTest();
// The flush of the temporary file's data to the disk before the move (FlushFileBuffers); tests
// look at the file at that moment or make it fail. Null puts FlushFileBuffers back.
using KeepFileFlush = int(__stdcall*)(void* file);
void SetKeepFileFlushForTest(KeepFileFlush flush);

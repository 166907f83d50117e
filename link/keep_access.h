#pragma once
// What the link needs of the keep store, in one place. Caller holds the ActionLock for all of it.
#include <cstdint>

#include "image/texture_layout.h"

// Loads the index from the keep folder if that has not happened in this process; returns its count.
int32_t LinkKeepCount();
// Forgets every listed fingerprint (deleting its keep file) but those of changed renders still
// waiting for their write-back; returns how many were forgotten.
int32_t LinkForgetAllKept();
// Saves a keep file of the contents under the fingerprint; true when it was written.
bool LinkSaveKept(uint64_t fingerprint, const TextureLayout& layout, const uint8_t* contents);

#pragma once
// The link's count and forget-all over the keep store; the forget spares the changed renders'
// keep files. Caller holds the ActionLock for all of it.
#include <cstdint>

// Loads the index from the keep folder if that has not happened in this process; returns its count.
int32_t LinkKeepCount();
// Forgets every listed fingerprint (deleting its keep file) but those of changed renders still
// waiting for their write-back; returns how many were forgotten.
int32_t LinkForgetAllKept();

#pragma once
// The keep pass: puts kept pictures back into renders the game loads again.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"
#include "image/texture_layout.h"
#include "keep/keep_store.h"

// Whether the control loop should run the pass this turn: the index is not loaded yet or knows at
// least one fingerprint. Read without a lock.
bool KeepPassWanted();
// Caller holds the ActionLock.
void RunKeepPass();

// Writes the keep file of the fingerprint into the texture, after a backup that makes no dump
// file. True when the kept contents are in the texture now. Caller holds the ActionLock and one
// reference of the texture besides the registry's. A put-back that writes nothing leaves no
// backup of its own behind, unless its upload timed out and may still land.
bool ApplyKeepFile(ID3D12Resource* texture, RenderId id, const TextureLayout& layout, Fingerprint fingerprint);

// The pass's per-render bookkeeping lives for the process; tests start each case from zero.
void ResetKeepPassForTest();

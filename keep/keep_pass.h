#pragma once
// The keep pass: puts kept pictures back into renders the game loads again.

// Whether the control loop should run the pass this turn: the index is not loaded yet or knows at
// least one fingerprint. Read without a lock.
bool KeepPassWanted();
// Caller holds the ActionLock.
void RunKeepPass();

#include <cstdint>

// Deletes the keep file of a listed fingerprint and takes it off the index; nothing for 0 or an
// unlisted fingerprint. Called when a changed render has been written back. Caller holds the
// ActionLock.
void ForgetKeepFile(uint64_t fingerprint);

#pragma once
// The keep pass: puts kept pictures back into renders the game loads again.

// Whether the control loop should run the pass this turn: the index is not loaded yet or knows at
// least one fingerprint. Read without a lock.
bool KeepPassWanted();
// Caller holds the ActionLock.
void RunKeepPass();

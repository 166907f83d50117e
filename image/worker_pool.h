// The picture code's worker threads: started once, on first use, and kept for the life of the
// process, so that a put pays no thread start (costly under Wine). Nothing here throws.
#pragma once
#include <cstdint>

using PoolTask = void (*)(void* context, int32_t task);

// Runs task(context, i) for every i in 0 .. tasks - 1 on at most `threads` threads, the calling
// one included, and returns when all have finished. Tasks are taken in order by whichever thread
// is free. When the pool is busy with another caller's tasks, or has no threads, the calling
// thread runs them all itself, so a call never waits for another call.
void RunPoolTasks(int32_t tasks, int32_t threads, PoolTask task, void* context);

// Half the processors this process may run on (its affinity), at least 1 and at most 16: the
// most threads a put may use while the game runs.
int32_t DefaultImageThreads();

// Threads the pool has started (started on first call; fewer than asked when the system refuses
// some). For the benchmark and the tests.
int32_t PoolWorkerCount();

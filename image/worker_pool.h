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

// A batch whose tasks are let go in order as their input arrives, while the caller does other
// work (receives the picture): the pool's threads run each task once it is released, and the
// caller joins them at the end. When the pool is busy with another caller's tasks, or has no
// threads, nothing runs early and FinishPoolStream runs every task then.
struct PoolStream;
// A stream of `tasks` tasks, none released yet, on up to `threads` threads, the caller's included
// once it finishes the stream; nullptr when no memory could be had.
PoolStream* BeginPoolStream(int32_t tasks, int32_t threads, PoolTask task, void* context);
// Tasks 0 .. released - 1 may run now (a count below the last one given changes nothing). A helper
// still busy takes them as it finishes; waiting ones are woken now, or with wake false at the
// next WakePoolHelpers (a thread that wakes another may lose its processor to it for a while, so
// a caller that is about to wait anyway wakes them then). The last release always wakes them.
void ReleasePoolTasks(PoolStream* stream, int32_t released, bool wake = true);
// Wakes the waiting helpers for the tasks released without a wake-up.
void WakePoolHelpers(PoolStream* stream);
// Releases every task, runs what is left on the calling thread too, waits for all, and frees the
// stream.
void FinishPoolStream(PoolStream* stream);

// Half the processors this process may run on (its affinity), at least 1 and at most 16: the
// most threads a put may use while the game runs.
int32_t DefaultImageThreads();

// Threads the pool has started (started on first call; fewer than asked when the system refuses
// some). For the benchmark and the tests.
int32_t PoolWorkerCount();

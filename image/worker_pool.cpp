#include "image/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "image/cpu_features.h"

namespace {

// The pool's lock and condition. The C++ runtime's on mingw (winpthreads) waits and wakes through
// kernel objects, each a call into the Wine server under Wine: one wake-up of six waiting helpers
// took about 0.8 ms there, against some 35 us with the system's slim lock and condition variable,
// which Wine keeps in the process.
#if defined(_WIN32)
class PoolMutex {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
class PoolCondition {
 public:
  template <class Ready>
  void wait(std::unique_lock<PoolMutex>& lock, Ready ready) {
    while (!ready()) SleepConditionVariableSRW(&condition_, lock.mutex()->native(), INFINITE, 0);
  }
  void notify_one() { WakeConditionVariable(&condition_); }
  void notify_all() { WakeAllConditionVariable(&condition_); }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};
#else
using PoolMutex = std::mutex;
using PoolCondition = std::condition_variable;
#endif

struct Batch {
  PoolTask task;
  void* context;
  int32_t tasks;
  int32_t helpers_wanted = 0;  // threads besides the caller
  std::atomic<int32_t> next{0};
  std::atomic<int32_t> released{0};  // tasks below this may be taken; stored under the pool's mutex
  int32_t helpers_in = 0;            // guarded by the pool's mutex
  int32_t helpers_waiting = 0;       // for tasks to be released; guarded by the pool's mutex
  int32_t unwoken = 0;               // tasks released without a wake-up; guarded by the pool's mutex
};

// Made once and never destroyed: its detached threads wait on its mutex and condition until the
// process ends, so it must outlive every destructor that runs at exit.
struct Pool {
  PoolMutex mutex;
  PoolCondition wake, left, more;
  Batch* current = nullptr;
  uint64_t generation = 0;
  int32_t workers = 0;
};

// The next released task, or -1 when none is released now.
int32_t Claim(Batch* b) {
  int32_t i = b->next.load(std::memory_order_relaxed);
  while (i < b->released.load(std::memory_order_acquire))
    if (b->next.compare_exchange_weak(i, i + 1, std::memory_order_acq_rel)) return i;
  return -1;
}

bool AllTaken(const Batch* b) { return b->next.load(std::memory_order_acquire) >= b->tasks; }

// Runs released tasks until none is left now; a helper (given the pool) waits for more to be
// released until every task is taken.
void RunTasks(Batch* b, Pool* helper_of) {
  for (;;) {
    const int32_t i = Claim(b);
    if (i >= 0) {
      b->task(b->context, i);
      continue;
    }
    if (helper_of == nullptr || AllTaken(b)) return;
    std::unique_lock<PoolMutex> lock(helper_of->mutex);
    ++b->helpers_waiting;
    // `next` is read once: other threads advance it without the lock, and no one wakes this
    // thread when they take the last task. Two reads may see 'not all taken' and then 'none
    // released is left' across such a take, and the helper would sleep with every task taken
    // while FinishPoolStream waits for it to leave. `released` only grows under the lock, with a
    // wake-up after it, so one value of `next` decides: taken to the end, or a task to take, or
    // every released task gone and a release still to come.
    helper_of->more.wait(lock, [b] {
      const int32_t next = b->next.load(std::memory_order_relaxed);
      return next >= b->tasks || next < b->released.load(std::memory_order_relaxed);
    });
    --b->helpers_waiting;
  }
}

void WorkerLoop(Pool* p) {
  uint64_t seen = 0;
  std::unique_lock<PoolMutex> lock(p->mutex);
  for (;;) {
    p->wake.wait(lock, [&] { return p->current != nullptr && p->generation != seen; });
    seen = p->generation;
    Batch* b = p->current;
    if (b->helpers_in >= b->helpers_wanted) continue;
    ++b->helpers_in;
    lock.unlock();
    RunTasks(b, p);
    lock.lock();
    if (--b->helpers_in == 0) p->left.notify_all();
  }
}

Pool* StartPool() {
  Pool* p = new (std::nothrow) Pool;
  if (p == nullptr) return nullptr;
  // The caller of a put is one of its threads.
  const int32_t wanted = DefaultImageThreads() - 1;
  for (int32_t k = 0; k < wanted; ++k) {
    try {
      std::thread(WorkerLoop, p).detach();
      ++p->workers;
    } catch (...) {
      break;
    }
  }
  return p;
}

Pool* GetPool() {
  static Pool* const pool = StartPool();
  return pool;
}

// Makes b the pool's batch when the pool is free; false when it is busy or has no threads.
bool Post(Pool* p, Batch* b, int32_t helpers) {
  if (p == nullptr || p->workers == 0) return false;
  {
    std::lock_guard<PoolMutex> lock(p->mutex);
    if (p->current != nullptr) return false;
    b->helpers_wanted = helpers;
    p->current = b;
    ++p->generation;
  }
  p->wake.notify_all();
  return true;
}

// Every task is taken: waits for the helpers still running theirs, and lets no more join.
void Unpost(Pool* p, Batch* b) {
  std::unique_lock<PoolMutex> lock(p->mutex);
  p->current = nullptr;
  p->left.wait(lock, [&] { return b->helpers_in == 0; });
}

}  // namespace

struct PoolStream {
  Batch batch;
  Pool* pool;
  int32_t threads;
  bool posted;
};

void RunPoolTasks(int32_t tasks, int32_t threads, PoolTask task, void* context) {
  Batch b;
  b.task = task;
  b.context = context;
  b.tasks = tasks;
  b.released.store(tasks, std::memory_order_relaxed);
  Pool* p = tasks > 1 && threads > 1 ? GetPool() : nullptr;
  const bool posted = Post(p, &b, threads - 1 < tasks - 1 ? threads - 1 : tasks - 1);
  RunTasks(&b, nullptr);
  if (posted) Unpost(p, &b);
}

PoolStream* BeginPoolStream(int32_t tasks, int32_t threads, PoolTask task, void* context) {
  PoolStream* s = new (std::nothrow) PoolStream;
  if (s == nullptr) return nullptr;
  s->batch.task = task;
  s->batch.context = context;
  s->batch.tasks = tasks;
  s->threads = threads;
  s->pool = tasks > 0 && threads > 1 ? GetPool() : nullptr;
  // The caller is busy until the end, so a helper may take even the first task.
  s->posted = Post(s->pool, &s->batch, threads - 1 < tasks ? threads - 1 : tasks);
  return s;
}

void ReleasePoolTasks(PoolStream* s, int32_t released, bool wake_now) {
  Batch& b = s->batch;
  if (released > b.tasks) released = b.tasks;
  if (released <= b.released.load(std::memory_order_relaxed)) return;
  if (!s->posted) return b.released.store(released, std::memory_order_relaxed);
  // One helper woken for each task let go, and only those that wait: a helper still running a task
  // takes the next one without a wake-up. Once every task is let go, every waiting helper must
  // wake: it then leaves (all are taken) or takes one, and FinishPoolStream waits for all helpers
  // to leave.
  int32_t wake = 0;
  {
    std::lock_guard<PoolMutex> lock(s->pool->mutex);
    const int32_t before = b.released.load(std::memory_order_relaxed);
    b.released.store(released, std::memory_order_release);
    b.unwoken += released - before;
    if (wake_now || released == b.tasks) {
      wake = released == b.tasks ? b.helpers_waiting : std::min(b.unwoken, b.helpers_waiting);
      b.unwoken = 0;
    }
  }
  if (released == b.tasks)
    s->pool->more.notify_all();
  else
    for (int32_t i = 0; i < wake; ++i) s->pool->more.notify_one();
}

void WakePoolHelpers(PoolStream* s) {
  if (!s->posted) return;
  Batch& b = s->batch;
  int32_t wake;
  {
    std::lock_guard<PoolMutex> lock(s->pool->mutex);
    wake = std::min(b.unwoken, b.helpers_waiting);
    b.unwoken = 0;
  }
  for (int32_t i = 0; i < wake; ++i) s->pool->more.notify_one();
}

namespace {

// The tasks of a stream that ran nothing early, from the first one not taken.
void RunLeft(void* context, int32_t i) {
  Batch* b = static_cast<Batch*>(context);
  b->task(b->context, b->next.load(std::memory_order_relaxed) + i);
}

}  // namespace

void FinishPoolStream(PoolStream* s) {
  Batch& b = s->batch;
  ReleasePoolTasks(s, b.tasks);
  if (s->posted) {
    RunTasks(&b, nullptr);
    Unpost(s->pool, &b);
  } else {
    RunPoolTasks(b.tasks - b.next.load(std::memory_order_relaxed), s->threads, RunLeft, &b);
  }
  delete s;
}

int32_t PoolWorkerCount() {
  Pool* p = GetPool();
  return p ? p->workers : 0;
}

int32_t DefaultImageThreads() {
  const int n = AllowedProcessorCount() / 2;
  return n < 1 ? 1 : n > 16 ? 16 : int32_t(n);
}

#include "image/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "image/cpu_features.h"

namespace {

struct Batch {
  PoolTask task;
  void* context;
  int32_t tasks;
  int32_t helpers_wanted = 0;  // threads besides the caller
  std::atomic<int32_t> next{0};
  int32_t helpers_in = 0;  // guarded by the pool's mutex
};

// Made once and never destroyed: its detached threads wait on its mutex and condition until the
// process ends, so it must outlive every destructor that runs at exit.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake, left;
  Batch* current = nullptr;
  uint64_t generation = 0;
  int32_t workers = 0;
};

void RunTasks(Batch* b) {
  for (int32_t i = b->next.fetch_add(1); i < b->tasks; i = b->next.fetch_add(1)) b->task(b->context, i);
}

void WorkerLoop(Pool* p) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(p->mutex);
  for (;;) {
    p->wake.wait(lock, [&] { return p->current != nullptr && p->generation != seen; });
    seen = p->generation;
    Batch* b = p->current;
    if (b->helpers_in >= b->helpers_wanted) continue;
    ++b->helpers_in;
    lock.unlock();
    RunTasks(b);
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

}  // namespace

void RunPoolTasks(int32_t tasks, int32_t threads, PoolTask task, void* context) {
  Batch b;
  b.task = task;
  b.context = context;
  b.tasks = tasks;
  Pool* p = tasks > 1 && threads > 1 ? GetPool() : nullptr;
  bool posted = false;
  if (p != nullptr && p->workers > 0) {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->current == nullptr) {
      b.helpers_wanted = threads - 1 < tasks - 1 ? threads - 1 : tasks - 1;
      p->current = &b;
      ++p->generation;
      posted = true;
    }
  }
  if (posted) p->wake.notify_all();
  RunTasks(&b);
  if (!posted) return;
  // Every task is taken; wait for the helpers still running theirs, and let no more join.
  std::unique_lock<std::mutex> lock(p->mutex);
  p->current = nullptr;
  p->left.wait(lock, [&] { return b.helpers_in == 0; });
}

int32_t PoolWorkerCount() {
  Pool* p = GetPool();
  return p ? p->workers : 0;
}

int32_t DefaultImageThreads() {
  const int n = AllowedProcessorCount() / 2;
  return n < 1 ? 1 : n > 16 ? 16 : int32_t(n);
}

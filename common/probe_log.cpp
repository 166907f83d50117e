#include "common/probe_log.h"

#include <share.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "common/module_state.h"
#include "common/seams.h"

namespace {

// The log file; none before the worker opens it and after "probe disabled". Callers look at it
// without the lock to return early; it changes only under the lock.
std::atomic<FILE*> g_log_file{nullptr};
// Keeps each line whole when the worker and the link thread log at once. Taken by ProbeLog and
// ProbeLogWrite around one line; nothing else is held with it.
SRWLOCK g_log_lock = SRWLOCK_INIT;

// "[%9.3f] " for a count of milliseconds; returns the length written.
int FormatLogPrefix(uint32_t ms, char* out, size_t size) { return snprintf(out, size, "[%9.3f] ", ms / 1000.0); }

}  // namespace

bool OpenProbeLog(const wchar_t* path) {
  // Text mode: every line end reaches the disk as CR LF.
  FILE* f = _wfsopen(path, L"w", _SH_DENYNO);
  if (!f) return false;
  AcquireSRWLockExclusive(&g_log_lock);
  g_log_file = f;
  ReleaseSRWLockExclusive(&g_log_lock);
  return true;
}

void CloseProbeLog() {
  AcquireSRWLockExclusive(&g_log_lock);
  FILE* f = g_log_file.exchange(nullptr);
  ReleaseSRWLockExclusive(&g_log_lock);
  if (f) fclose(f);
}

uint32_t MsSinceLoad() { return NowTick() - LoadTick; }

void ProbeLog(const char* format, ...) {
  if (!g_log_file) return;
  char prefix[32];
  FormatLogPrefix(MsSinceLoad(), prefix, sizeof prefix);
  va_list args;
  va_start(args, format);
  AcquireSRWLockExclusive(&g_log_lock);
  if (FILE* f = g_log_file.load()) {
    fputs(prefix, f);
    vfprintf(f, format, args);
    fputc('\n', f);
    fflush(f);
  }
  ReleaseSRWLockExclusive(&g_log_lock);
  va_end(args);
}

void ProbeLogWrite(const char* format, ...) {
  if (!g_log_file) return;
  va_list args;
  va_start(args, format);
  AcquireSRWLockExclusive(&g_log_lock);
  if (FILE* f = g_log_file.load()) vfprintf(f, format, args);
  ReleaseSRWLockExclusive(&g_log_lock);
  va_end(args);
}

void ProbeLogFlush() {
  AcquireSRWLockExclusive(&g_log_lock);
  if (FILE* f = g_log_file.load()) fflush(f);
  ReleaseSRWLockExclusive(&g_log_lock);
}

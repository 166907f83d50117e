#include "keep/keep_store.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <io.h>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "keep/keep_file.h"

namespace {

// The fingerprints that have a keep file, never 0, first g_count used; guarded by the ActionLock
// (the control loop reads g_count and g_loaded without it, to decide whether to run the pass).
Fingerprint g_fingerprints[kMaxKeptFingerprints];
std::atomic<int32_t> g_count;
std::atomic<int32_t> g_loaded;
KeepFileFlush g_flush_file = &FlushFileBuffers;

int Find(Fingerprint fingerprint) {
  const int count = g_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i)
    if (g_fingerprints[i] == fingerprint) return i;
  return -1;
}

void Append(Fingerprint fingerprint) {
  const int count = g_count.load(std::memory_order_relaxed);
  if (count >= kMaxKeptFingerprints) return;
  g_fingerprints[count] = fingerprint;
  g_count.store(count + 1, std::memory_order_relaxed);
}

}  // namespace

void EnsureKeepIndexLoaded() {
  if (g_loaded.load(std::memory_order_relaxed)) return;
  // Set first: a folder that cannot be read is not read again on every turn.
  g_loaded.store(1, std::memory_order_relaxed);

  // A folder too deep for its keep files' temporary paths lists nothing: none of them could be
  // saved again or replaced, and the pass would read files the store cannot manage.
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars], pattern[kKeepPathChars];
  if (!KeepFilePaths(ModuleDir, 1, file, temporary) || !KeepFolderPath(ModuleDir, pattern)) return;
  const size_t length = wcslen(pattern);
  if (length + 6 >= kKeepPathChars) return;
  wcscpy(pattern + length, L"\\*.bin");

  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    Fingerprint fingerprint;
    if (g_count.load(std::memory_order_relaxed) >= kMaxKeptFingerprints) continue;
    // Two names can stand for one number ("ABC.bin" and "0000000000000ABC.bin"): listing it twice
    // would count one kept render twice and leave a stale entry after its forget.
    if (ParseKeepFileName(found.cFileName, &fingerprint) && Find(fingerprint) < 0) Append(fingerprint);
  } while (FindNextFileW(find, &found));
  FindClose(find);

  const int count = g_count.load(std::memory_order_relaxed);
  if (count > 0) ProbeLog("keep: %d saved render(s) will be put back when the game loads them", count);
}

bool KeepIndexLoaded() { return g_loaded.load(std::memory_order_relaxed) != 0; }

int KeepIndexCount() { return g_count.load(std::memory_order_relaxed); }

Fingerprint KeepIndexAt(int index) {
  if (index < 0 || index >= g_count.load(std::memory_order_relaxed)) return 0;
  return g_fingerprints[index];
}

bool KeepIndexHas(Fingerprint fingerprint) { return fingerprint != 0 && Find(fingerprint) >= 0; }

bool SaveKeepFile(Fingerprint fingerprint, const TextureLayout& layout, const uint8_t* contents) {
  if (fingerprint == 0) return false;
  EnsureKeepIndexLoaded();
  wchar_t folder[kKeepPathChars], file[kKeepPathChars], temporary[kKeepPathChars];
  if (!contents || !KeepFolderPath(ModuleDir, folder) || !KeepFilePaths(ModuleDir, fingerprint, file, temporary)) {
    ProbeLog("keep: could not write the saved render");
    return false;
  }
  CreateDirectoryW(folder, nullptr);
  FILE* out = _wfopen(temporary, L"wb");
  if (!out) {
    ProbeLog("keep: could not write the saved render");
    return false;
  }
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  const size_t size = static_cast<size_t>(layout.total_size);
  bool written = fwrite(header, sizeof header, 1, out) == 1;
  if (written) written = fwrite(contents, 1, size, out) == size;
  // On the disk before the move: after a power loss the keep file's name must not stand for a
  // file whose data never reached the disk.
  if (written) written = fflush(out) == 0;
  if (written) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
    written = handle != INVALID_HANDLE_VALUE && g_flush_file(handle);
  }
  const bool closed = fclose(out) == 0;
  // The keep file's own name never holds a half-written file: it changes only by this move.
  if (!written || !closed || !MoveFileExW(temporary, file, MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temporary);
    ProbeLog("keep: could not save the render");
    return false;
  }
  // A full index leaves the file on disk unlisted; a later start lists it.
  if (Find(fingerprint) < 0) Append(fingerprint);
  return true;
}

void ForgetKeepFile(Fingerprint fingerprint) {
  if (fingerprint == 0) return;
  EnsureKeepIndexLoaded();
  const int at = Find(fingerprint);
  if (at < 0) return;
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  // A file already gone still leaves the index.
  if (KeepFilePaths(ModuleDir, fingerprint, file, temporary)) DeleteFileW(file);
  const int last = g_count.load(std::memory_order_relaxed) - 1;
  g_fingerprints[at] = g_fingerprints[last];
  g_fingerprints[last] = 0;
  g_count.store(last, std::memory_order_relaxed);
  ProbeLog("keep: forgot the saved render %016llX", static_cast<unsigned long long>(fingerprint));
}

void SetKeepFileFlushForTest(KeepFileFlush flush) { g_flush_file = flush ? flush : &FlushFileBuffers; }

void ResetKeepStoreForTest() {
  for (Fingerprint& f : g_fingerprints) f = 0;
  g_count.store(0, std::memory_order_relaxed);
  g_loaded.store(0, std::memory_order_relaxed);
}

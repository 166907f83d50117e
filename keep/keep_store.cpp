#include "keep/keep_store.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <io.h>
#include <wchar.h>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "keep/keep_file.h"

namespace {

// The fingerprints that have a keep file, never 0, first g_count used, and beside each whether this
// process saved or put back its file; guarded by the ActionLock (the control loop reads g_count
// and g_loaded without it, to decide whether to run the pass).
Fingerprint g_fingerprints[kMaxKeptFingerprints];
bool g_used_this_run[kMaxKeptFingerprints];
std::atomic<int32_t> g_count;
std::atomic<int32_t> g_loaded;
bool g_left_files_out;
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
  g_used_this_run[count] = false;
  g_count.store(count + 1, std::memory_order_relaxed);
}

// Whether a failed DeleteFileW left the file in place (and not merely found it gone).
bool FileStayed() {
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Calls visit(fingerprint, is_temporary) for each file of the keep folder that carries a
// name the store gives, a keep file's or its temporary file's; false when the folder cannot be
// listed. Directories are passed over whatever their name.
template <typename Visit>
bool ForEachKeepFolderFile(Visit&& visit) {
  wchar_t pattern[kKeepPathChars];
  if (!KeepFolderPath(ModuleDir, pattern)) return false;
  const size_t length = wcslen(pattern);
  if (length + 2 >= kKeepPathChars) return false;
  wcscpy(pattern + length, L"\\*");
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    Fingerprint fingerprint;
    if (ParseKeepFileName(found.cFileName, &fingerprint))
      visit(fingerprint, false);
    else if (ParseKeepFileName(found.cFileName, &fingerprint, L".tmp"))
      visit(fingerprint, true);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return true;
}

}  // namespace

void EnsureKeepIndexLoaded() {
  if (g_loaded.load(std::memory_order_relaxed)) return;
  // Set first: a folder that cannot be read is not read again on every turn.
  g_loaded.store(1, std::memory_order_relaxed);

  // A folder too deep for its keep files' temporary paths lists nothing: none of them could be
  // saved again or replaced, and the pass would read files the store cannot manage.
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  if (!KeepFilePaths(ModuleDir, 1, file, temporary)) return;
  int removed = 0;
  ForEachKeepFolderFile([&](Fingerprint fingerprint, bool is_temporary) {
    if (is_temporary) {
      if (KeepFilePaths(ModuleDir, fingerprint, file, temporary) && DeleteFileW(temporary)) ++removed;
      return;
    }
    // The listing may name one file twice (a long and a short name): listed once.
    if (Find(fingerprint) >= 0) return;
    if (KeepIndexFull())
      g_left_files_out = true;
    else
      Append(fingerprint);
  });
  if (removed > 0) ProbeLog("keep: cleaned up %d unfinished save(s)", removed);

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

bool KeepIndexFull() { return g_count.load(std::memory_order_relaxed) >= kMaxKeptFingerprints; }

bool KeepIndexLeftFilesOut() { return g_left_files_out; }

bool KeepIndexUsedThisRun(Fingerprint fingerprint) {
  const int at = fingerprint != 0 ? Find(fingerprint) : -1;
  return at >= 0 && g_used_this_run[at];
}

void MarkKeepFileUsed(Fingerprint fingerprint) {
  const int at = fingerprint != 0 ? Find(fingerprint) : -1;
  if (at >= 0) g_used_this_run[at] = true;
}

bool SaveKeepFile(Fingerprint fingerprint, const TextureLayout& layout, const uint8_t* contents) {
  if (fingerprint == 0) return false;
  EnsureKeepIndexLoaded();
  wchar_t folder[kKeepPathChars], file[kKeepPathChars], temporary[kKeepPathChars];
  if (!contents || !KeepFolderPath(ModuleDir, folder) || !KeepFilePaths(ModuleDir, fingerprint, file, temporary)) {
    ProbeLog("keep: could not write the saved render");
    return false;
  }
  if (Find(fingerprint) < 0 && KeepIndexFull()) {
    ProbeLog("keep: %d saved renders are listed already, the render was not saved", kMaxKeptFingerprints);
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
  uint8_t trailer[kKeepTrailerBytes];
  EncodeKeepTrailer(contents, size, trailer);
  bool written = fwrite(header, sizeof header, 1, out) == 1;
  if (written) written = fwrite(contents, 1, size, out) == size;
  if (written) written = fwrite(trailer, sizeof trailer, 1, out) == 1;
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
  if (Find(fingerprint) < 0) Append(fingerprint);
  MarkKeepFileUsed(fingerprint);
  return true;
}

bool ForgetKeepFile(Fingerprint fingerprint) {
  if (fingerprint == 0) return false;
  EnsureKeepIndexLoaded();
  const int at = Find(fingerprint);
  if (at < 0) return false;
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  // A file already gone still leaves the index; one that stays stays listed, so that the player
  // is told, and a later restore tries again.
  if (KeepFilePaths(ModuleDir, fingerprint, file, temporary) && !DeleteFileW(file) && FileStayed()) {
    ProbeLog("keep: could not forget the saved render %016llX (error %lu)",
             static_cast<unsigned long long>(fingerprint), static_cast<unsigned long>(GetLastError()));
    return false;
  }
  const int last = g_count.load(std::memory_order_relaxed) - 1;
  g_fingerprints[at] = g_fingerprints[last];
  g_used_this_run[at] = g_used_this_run[last];
  g_fingerprints[last] = 0;
  g_used_this_run[last] = false;
  g_count.store(last, std::memory_order_relaxed);
  ProbeLog("keep: forgot the saved render %016llX", static_cast<unsigned long long>(fingerprint));
  return true;
}

int ForgetUnlistedKeepFiles(int* failed) {
  EnsureKeepIndexLoaded();
  int forgotten = 0;
  int stayed = 0;
  ForEachKeepFolderFile([&](Fingerprint fingerprint, bool is_temporary) {
    wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
    if (is_temporary || Find(fingerprint) >= 0 || !KeepFilePaths(ModuleDir, fingerprint, file, temporary)) return;
    if (DeleteFileW(file))
      ++forgotten;
    else if (FileStayed())
      ++stayed;
  });
  *failed += stayed;
  // Every keep file left in the folder is listed now.
  if (stayed == 0) g_left_files_out = false;
  if (forgotten > 0) ProbeLog("keep: forgot %d saved render(s) the index did not list", forgotten);
  return forgotten;
}

void SetKeepFileFlushForTest(KeepFileFlush flush) { g_flush_file = flush ? flush : &FlushFileBuffers; }

void ResetKeepStoreForTest() {
  for (Fingerprint& f : g_fingerprints) f = 0;
  for (bool& used : g_used_this_run) used = false;
  g_count.store(0, std::memory_order_relaxed);
  g_loaded.store(0, std::memory_order_relaxed);
  g_left_files_out = false;
}

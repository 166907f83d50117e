#include "transfer/dds_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/module_state.h"
#include "common/probe_log.h"

namespace {

// The originals dumped in this process, by fingerprint, the oldest overwritten once full; with the
// number of the last dump file made or found. Taken only under the ActionLock (every dump comes
// from a backup).
constexpr int kDumpedRemembered = 256;
uint64_t g_dumped[kDumpedRemembered];
int g_dumped_next;
int32_t g_dump_counter;
bool g_folder_scanned;

// A new run goes on after the highest number an earlier run left, instead of trying each number
// from 1 up.
void SkipEarlierRunsDumps() {
  wchar_t pattern[kPathChars];
  if (!ModuleFilePath(L"Sabletint_dump_*.dds", pattern)) return;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern, &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // As the creation below: only a file with data in it is a dump.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (found.nFileSizeHigh | found.nFileSizeLow) == 0)
      continue;
    const long n = std::wcstol(found.cFileName + 15, nullptr, 10);
    if (n > g_dump_counter && n < INT32_MAX) g_dump_counter = static_cast<int32_t>(n);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

bool Dumped(uint64_t fingerprint) {
  if (fingerprint == 0) return false;
  for (uint64_t f : g_dumped)
    if (f == fingerprint) return true;
  return false;
}

// The next numbered dump file, made new or found empty: never one that holds a dump, an earlier
// run's included. Null (with *n the number tried last, used up) when the name cannot be opened.
FILE* CreateDumpFile(int32_t* n, wchar_t (&path)[kPathChars]) {
  for (int tries = 0; tries < 64; ++tries) {
    *n = ++g_dump_counter;
    wchar_t name[64];
    _snwprintf(name, 64, L"Sabletint_dump_%d.dds", *n);
    name[63] = L'\0';
    if (!ModuleFilePath(name, path)) return nullptr;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A file on the disk with data in it is an earlier dump, and stays; an empty one holds none.
    LARGE_INTEGER size = {};
    if (GetLastError() == ERROR_ALREADY_EXISTS && GetFileType(handle) == FILE_TYPE_DISK &&
        (!GetFileSizeEx(handle, &size) || size.QuadPart != 0)) {
      CloseHandle(handle);
      continue;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      return nullptr;
    }
    FILE* file = _fdopen(fd, "wb");
    if (!file) _close(fd);
    return file;
  }
  return nullptr;
}

uint64_t PackedLevelBytes(const TextureLayout& layout, uint32_t i) {
  return uint64_t(layout.row_counts[i]) * layout.row_sizes[i];
}

// Hands each row of subresource i to sink, without the slack up to the next row pitch.
template <typename Sink>
void ForEachRow(const uint8_t* contents, const TextureLayout& layout, uint32_t i, Sink&& sink) {
  const SubresourceFootprint& f = layout.footprints[i];
  for (uint32_t r = 0; r < layout.row_counts[i]; ++r)
    sink(contents + f.offset + uint64_t(r) * f.row_pitch, static_cast<size_t>(layout.row_sizes[i]));
}

}  // namespace

uint32_t FillDdsHead(const TextureLayout& layout, DdsForm form, uint8_t (&head)[kDdsHeadBytes]) {
  const bool dump = form == DdsForm::kDump;
  DdsHead fields;
  fields.width = uint32_t(layout.width);
  fields.height = layout.height;
  fields.top_level_bytes = uint32_t(PackedLevelBytes(layout, 0));
  fields.mip_count = dump ? layout.subresource_count : 1;
  // The dump says mip-mapped even with one level; the single level never does.
  fields.mipmapped = dump;
  // A dump is for any DDS reader; the web tool reads the single level as plain BC3 whatever the
  // game's format.
  fields.dx10 = dump ? DdsNeedsDx10(layout.format) : true;
  fields.format = dump ? layout.format : kFormatBc3Unorm;
  return WriteDdsHead(fields, head);
}

uint8_t* BuildTopLevelDds(const uint8_t* contents, const TextureLayout& layout, uint64_t* size) {
  if (layout.subresource_count == 0) return nullptr;
  const uint64_t total = kDdsHeadBytes + PackedLevelBytes(layout, 0);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!out) return nullptr;
  uint8_t head[kDdsHeadBytes];
  FillDdsHead(layout, DdsForm::kTopLevel, head);
  std::memcpy(out, head, sizeof head);
  uint8_t* at = out + kDdsHeadBytes;
  ForEachRow(contents, layout, 0, [&](const uint8_t* row, size_t n) {
    std::memcpy(at, row, n);
    at += n;
  });
  *size = total;
  return out;
}

void WriteDumpFile(const uint8_t* contents, const TextureLayout& layout, uint64_t fingerprint) {
  if (Dumped(fingerprint)) return;
  if (!g_folder_scanned) {
    g_folder_scanned = true;
    SkipEarlierRunsDumps();
  }
  int32_t n = 0;
  wchar_t path[kPathChars];
  FILE* file = CreateDumpFile(&n, path);
  if (!file) return;
  uint8_t head[kDdsHeadBytes];
  const uint32_t head_bytes = FillDdsHead(layout, DdsForm::kDump, head);
  bool written = std::fwrite(head, 1, head_bytes, file) == head_bytes;
  for (uint32_t i = 0; i < layout.subresource_count && written; ++i)
    ForEachRow(contents, layout, i, [&](const uint8_t* row, size_t bytes) {
      written = written && std::fwrite(row, 1, bytes, file) == bytes;
    });
  // The close writes what the stream still buffers: a full disk may show only there.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    // A short file would pass for the game's picture; the backup in memory is what counts.
    DeleteFileW(path);
    ProbeLog("could not save the original render to Sabletint_dump_%d.dds", n);
    return;
  }
  if (fingerprint != 0) {
    g_dumped[g_dumped_next] = fingerprint;
    g_dumped_next = (g_dumped_next + 1) % kDumpedRemembered;
  }
  ProbeLog("saved the original render to Sabletint_dump_%d.dds", n);
}

int32_t DumpCounter() { return g_dump_counter; }

void ResetDumpCounterForTest() {
  g_dump_counter = 0;
  g_folder_scanned = false;
  for (uint64_t& f : g_dumped) f = 0;
  g_dumped_next = 0;
}

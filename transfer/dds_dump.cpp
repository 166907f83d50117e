#include "transfer/dds_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <windows.h>

#include "common/module_state.h"
#include "common/probe_log.h"

namespace {

// Taken only under the ActionLock (every dump comes from a backup).
int32_t g_dump_counter;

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

void FillDdsHead(const TextureLayout& layout, DdsForm form, uint8_t (&head)[kDdsHeadBytes]) {
  const bool dump = form == DdsForm::kDump;
  DdsHead fields;
  fields.width = uint32_t(layout.width);
  fields.height = layout.height;
  fields.top_level_bytes = uint32_t(PackedLevelBytes(layout, 0));
  fields.mip_count = dump ? layout.subresource_count : 1;
  // The dump says mip-mapped even with one level; the single level never does.
  fields.mipmapped = dump;
  fields.dx10 = true;
  // The web tool reads the single level as plain BC3 whatever the game's format.
  fields.format = dump ? layout.format : kFormatBc3Unorm;
  WriteDdsHead(fields, head);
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

void WriteDumpFile(const uint8_t* contents, const TextureLayout& layout) {
  const int32_t n = ++g_dump_counter;
  wchar_t name[64];
  _snwprintf(name, 64, L"Sabletint_dump_%d.dds", n);
  name[63] = L'\0';
  wchar_t path[kPathChars];
  if (!ModuleFilePath(name, path)) return;
  FILE* file = _wfopen(path, L"wb");
  if (!file) return;
  uint8_t head[kDdsHeadBytes];
  FillDdsHead(layout, DdsForm::kDump, head);
  bool written = std::fwrite(head, 1, sizeof head, file) == sizeof head;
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
  ProbeLog("saved the original render to Sabletint_dump_%d.dds", n);
}

int32_t DumpCounter() { return g_dump_counter; }

void ResetDumpCounterForTest() { g_dump_counter = 0; }

#pragma once
// Render contents in the DDS container, rows tightly packed: the dump form (every mip level, the
// texture's own format, with the legacy "DXT5" header where that names it: image/dds.h) and the
// single-level form (the top level, always named BC3_UNORM in the DX10 header) that the link sends
// after a target reply.
#include <cstdint>

#include "image/dds.h"
#include "image/texture_layout.h"

// Room for either head: magic, the 124-byte header and the 20-byte DX10 header. The single-level
// form's head is always this long.
inline constexpr uint32_t kDdsHeadBytes = DdsHeadBytes(true);

enum class DdsForm { kDump, kTopLevel };

// The head of either form for a layout (little-endian, zeros where unused); returns its length.
uint32_t FillDdsHead(const TextureLayout& layout, DdsForm form, uint8_t (&head)[kDdsHeadBytes]);

// The single-level form of a contents block that holds at least subresource 0 at its footprint's
// offset: one heap block (malloc; the caller frees it) of kDdsHeadBytes + rows x row size bytes,
// stored in *size. Null when the memory cannot be had or the layout has no subresource.
uint8_t* BuildTopLevelDds(const uint8_t* contents, const TextureLayout& layout, uint64_t* size);

// Writes the dump form of a backup to "Sabletint_dump_%d.dds" beside the module and logs its name:
// the next number after the last one made in this process, or at the first dump, after the
// highest an earlier run left; a file of that name is never overwritten (the next number is
// taken). Contents whose fingerprint (not 0) was dumped already in this process are not dumped
// again. A write or close that fails removes the file and logs "could not save the original
// render to Sabletint_dump_%d.dds" instead, and the contents count as not dumped. Caller holds
// the ActionLock.
void WriteDumpFile(const uint8_t* contents, const TextureLayout& layout, uint64_t fingerprint = 0);

// The number of the last dump file attempted (or found, from earlier runs); tests start each case
// from 0, with nothing dumped.
int32_t DumpCounter();
void ResetDumpCounterForTest();

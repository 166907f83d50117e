// DDS files of BC3 textures in the dump form: magic "DDS ", the 124-byte header (FourCC "DXT5"
// for format 77; "DX10" and the extended header naming format 78 for the sRGB variant), then
// every mip level from the top down, each tightly packed (block rows without padding). Every DDS
// reader knows "DXT5" (Debian 12's ImageMagick 6.9, GIMP, Paint.NET, texconv, the DirectXTex
// viewers); "DX10" only the newer ones (ImageMagick 7, GIMP 2.10 and later, Paint.NET, texconv), so
// it is used only where the legacy header cannot name the format.
#pragma once
#include <cstdint>

#include "image/texture_layout.h"

// The legacy header names BC3 only as "DXT5", which readers take for format 77; the sRGB variant
// needs the DX10 extended header.
constexpr bool DdsNeedsDx10(uint32_t format) { return format != kFormatBc3Unorm; }

// Magic, the 124-byte header and, with a DX10 FourCC, the 20-byte extended header.
constexpr uint32_t DdsHeadBytes(bool dx10) { return dx10 ? 148 : 128; }

// What a DDS head of a 2D BC3 texture says; every DDS file the module and its tools write starts
// with one.
struct DdsHead {
  uint32_t width, height;
  uint32_t top_level_bytes;  // the linear size
  uint32_t mip_count;
  bool mipmapped;  // the mip map count flag and the complex and mip map caps
  bool dx10;       // FourCC "DX10" and the extended header naming format; else "DXT5"
  uint32_t format;
};

// Writes the head (little-endian, zeros where unused) at out; returns DdsHeadBytes(dx10).
uint32_t WriteDdsHead(const DdsHead& fields, uint8_t* out);

// Bytes of the dump form's pixel data: 16 per block of every level.
uint64_t DdsDumpDataSize(const TextureLayout& layout);

// The whole file for contents laid out as the layout says (malloc'd, size in *size), or nullptr
// when the memory cannot be had or the format is not BC3.
uint8_t* BuildDdsDump(const TextureLayout& layout, const uint8_t* contents, uint64_t* size);

struct DdsInfo {
  uint32_t width, height, mip_levels, format;
  uint64_t data_offset;  // where the top level's blocks start
};

// Reads the header of a BC3 DDS file (DXT5, or DX10 with format 77 or 78) and checks that its
// levels fit in size bytes. False for anything else.
bool ParseDds(const uint8_t* data, uint64_t size, DdsInfo* info);

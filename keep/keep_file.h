#pragma once
// The keep file's form and names, free of platform calls so that they build and run natively.
// A keep file is named by the fingerprint of the game's own contents of a render and holds a
// 32-byte header followed by the render's new contents in its layout's placed-footprint form, then
// a 16-byte trailer with the contents' checksum (files of older modules end with the contents).
#include <cstddef>
#include <cstdint>

#include "common/path_limit.h"
#include "image/texture_layout.h"
#include "keep/fingerprint.h"

inline constexpr size_t kKeepHeaderBytes = 32;
// Every path of the keep store, terminating zero included: the module's path limit.
inline constexpr size_t kKeepPathChars = kPathChars;

// Little-endian on disk at these offsets: magic "STKEEP1\0" at 0, width (low 32 bits) at 8,
// height at 12, subresource count at 16, format at 20, contents size (64 bits) at 24.
void EncodeKeepHeader(const TextureLayout& layout, uint8_t (&out)[kKeepHeaderBytes]);
// Whether a header read from disk carries the magic and exactly the layout's shape and size.
bool KeepHeaderFits(const uint8_t (&header)[kKeepHeaderBytes], const TextureLayout& layout);

// The trailer, right after the contents (at 32 + contents size), little-endian:
//   offset 0, 8 bytes: magic "STKSUM1\0"
//   offset 8, 8 bytes: FNV-1a 64 (offset basis 0xCBF29CE484222325, prime 0x100000001B3, one byte
//                      at a time: h = (h ^ byte) * prime) over the contents bytes alone, the
//                      header not included, the row slack included
// Readers of the header alone ignore what follows the contents, so files with a trailer work with
// older modules, and older files without one are read as before. A whole file is thus 32 +
// contents size + 16 bytes. A pack of shared keep files can carry each file as it stands; since a
// file without the trailer is still taken, a pack reader should insist on a matching trailer.
inline constexpr size_t kKeepTrailerBytes = 16;
void EncodeKeepTrailer(const uint8_t* contents, uint64_t size, uint8_t (&out)[kKeepTrailerBytes]);
enum class KeepTrailer { kAbsent, kMatches, kDiffers };
// What `tail` says of the contents: kAbsent when fewer than kKeepTrailerBytes bytes follow the
// contents or they do not start with the magic (a file written before the checksum).
KeepTrailer CheckKeepTrailer(const uint8_t* tail, size_t tail_bytes, const uint8_t* contents, uint64_t size);

// module_dir + "\Sabletint_keep".
bool KeepFolderPath(const wchar_t* module_dir, wchar_t (&out)[kKeepPathChars]);
// module_dir + "\Sabletint_keep\" + 16 upper-case hex digits + ".bin", and the same + ".tmp".
// Both fail together when the longer, temporary path does not fit: a store that could list and
// read files it can never write or replace would be half working.
bool KeepFilePaths(const wchar_t* module_dir, Fingerprint fingerprint, wchar_t (&file)[kKeepPathChars],
                   wchar_t (&temporary)[kKeepPathChars]);
// The fingerprint a listed file name stands for: exactly 16 hexadecimal digits (either case) and
// ".bin", nothing else, which is the one name the store would give it. False for any other name
// and for 0: a file under another name would be counted, or deleted, but never put back.
// With `suffix`, the name must end in ".bin" + suffix instead (".tmp" for an unfinished save).
bool ParseKeepFileName(const wchar_t* name, Fingerprint* out, const wchar_t* suffix = L"");

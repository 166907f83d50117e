#pragma once
// The keep file's form and names, free of platform calls so that they build and run natively.
// A keep file is named by the fingerprint of the game's own contents of a render and holds a
// 32-byte header followed by the render's new contents in its layout's placed-footprint form.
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

// module_dir + "\Sabletint_keep".
bool KeepFolderPath(const wchar_t* module_dir, wchar_t (&out)[kKeepPathChars]);
// module_dir + "\Sabletint_keep\" + 16 upper-case hex digits + ".bin", and the same + ".tmp".
// Both fail together when the longer, temporary path does not fit: a store that could list and
// read files it can never write or replace would be half working.
bool KeepFilePaths(const wchar_t* module_dir, Fingerprint fingerprint, wchar_t (&file)[kKeepPathChars],
                   wchar_t (&temporary)[kKeepPathChars]);
// The fingerprint a listed file name stands for: a hexadecimal number of at most 16 characters at
// its start, under the usual scan rules; what follows is not looked at. False when none or 0.
bool ParseKeepFileName(const wchar_t* name, Fingerprint* out);

#pragma once
// The fields of the requests on kept renders, read with the link's field readers.
#include <cstdint>

#include "keep/fingerprint.h"

// The request names: the list of keep files, one keep file (its top level or all of it), a keep
// file sent in (a header like the put's, then the file as the next binary message), the forget of
// one, and the restore of one changed render.
inline constexpr char kKeptListRequest[] = "kept";
inline constexpr char kKeptFileRequest[] = "keptFile";
inline constexpr char kKeepFileUpload[] = "keep";
inline constexpr char kForgetRequest[] = "forget";
inline constexpr char kRestoreOneRequest[] = "restoreOne";

// "fp": exactly 16 hexadecimal digits in a string; false when missing or anything else.
bool ReadFingerprintField(const char* text, Fingerprint* out);
// A flag field: any number other than 0; missing or not a number reads as false.
bool ReadFlagField(const char* text, const char* key);

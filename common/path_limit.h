#pragma once
// The longest path of any file the module opens, terminating zero included: MAX_PATH, what the
// file calls take without the "\\?\" prefix. Free of platform headers, so the native builds share it.
#include <cstddef>

inline constexpr size_t kPathChars = 260;

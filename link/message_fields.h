#pragma once
// The two readers that parse the web tool's requests. They are deliberately not a JSON parser: a
// field is the first of the object's own keys of that name (keys inside nested objects, arrays and
// strings are skipped), read up to the first value that does not fit these rules.
#include <cstddef>
#include <cstdint>

// A signed decimal number after the colon (leading white space and one sign allowed; no digits
// give 0; beyond the 64-bit range the nearest limit). fallback only when the field is missing.
int64_t ReadIntField(const char* text, const char* key, int64_t fallback);

// A double-quoted value after the colon and any spaces: at most size - 1 characters up to the next
// quote (escapes mean nothing) and a NUL. False, destination untouched, when the field is missing
// or its value is not a string.
bool ReadStringField(const char* text, const char* key, char* destination, size_t size);

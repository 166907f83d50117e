#pragma once
// Base64 encoding (RFC 4648, standard alphabet, with padding).
#include <cstddef>
#include <cstdint>

// Writes the encoding and a NUL; returns its length, or 0 (out untouched) when it does not fit in
// out_size bytes.
size_t Base64Encode(const uint8_t* data, size_t size, char* out, size_t out_size);

#pragma once
// SHA-1 (FIPS 180-4), for the WebSocket accept value only: not for anything that needs security.
#include <cstddef>
#include <cstdint>

void Sha1(const void* data, size_t size, uint8_t (&digest)[20]);

#include "link/message_fields.h"

#include <cstdio>
#include <cstring>

namespace {

// The text right after the colon of the field, or null when the field is missing.
const char* FieldValue(const char* text, const char* key) {
  char quoted[64];
  std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = std::strstr(text, quoted);
  if (!at) return nullptr;
  const char* colon = std::strchr(at + std::strlen(quoted), ':');
  return colon ? colon + 1 : nullptr;
}

}  // namespace

int64_t ReadIntField(const char* text, const char* key, int64_t fallback) {
  const char* p = FieldValue(text, key);
  if (!p) return fallback;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulated as a magnitude in 64 unsigned bits, so the limits need no signed overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (limit - digit) / 10)
      magnitude = limit;
    else
      magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

bool ReadStringField(const char* text, const char* key, char* destination, size_t size) {
  const char* p = FieldValue(text, key);
  if (!p || size == 0) return false;
  while (*p == ' ') ++p;
  if (*p != '"') return false;
  ++p;
  size_t n = 0;
  while (p[n] && p[n] != '"' && n + 1 < size) {
    destination[n] = p[n];
    ++n;
  }
  destination[n] = '\0';
  return true;
}

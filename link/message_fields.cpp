#include "link/message_fields.h"

#include <cstring>

namespace {

const char* SkipSpace(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

// Past the string whose opening quote is at p (a backslash takes the next character with it); null
// when the text ends inside it.
const char* SkipString(const char* p) {
  for (++p; *p; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\' && !*++p) return nullptr;
  }
  return nullptr;
}

// Past the value at p: a string, an object or array with everything nested in it, or anything else
// up to the next comma, closing bracket or brace at this depth. Null when the text ends first.
const char* SkipValue(const char* p) {
  int depth = 0;
  while (*p) {
    if (*p == '"') {
      p = SkipString(p);
      if (!p) return nullptr;
      if (depth == 0) return p;
      continue;
    }
    if (*p == '{' || *p == '[') {
      ++depth;
    } else if (*p == '}' || *p == ']') {
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (*p == ',' && depth == 0) {
      return p;
    }
    ++p;
  }
  return nullptr;
}

// The text right after the colon of the object's own field key, the first of that name, or null
// when the text is no object or the field is missing. Fields inside nested values and strings are
// not the object's: {"a":{"op":"restore"},"op":"hello"} names "hello".
const char* FieldValue(const char* text, const char* key) {
  const size_t key_length = std::strlen(key);
  const char* p = SkipSpace(text);
  if (*p != '{') return nullptr;
  p = SkipSpace(p + 1);
  while (*p == '"') {
    const char* name = p + 1;
    const char* after = SkipString(p);
    if (!after) return nullptr;
    const bool match = static_cast<size_t>(after - 1 - name) == key_length && std::memcmp(name, key, key_length) == 0;
    p = SkipSpace(after);
    if (*p != ':') return nullptr;
    if (match) return p + 1;
    p = SkipValue(SkipSpace(p + 1));
    if (!p) return nullptr;
    p = SkipSpace(p);
    if (*p != ',') return nullptr;
    p = SkipSpace(p + 1);
  }
  return nullptr;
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

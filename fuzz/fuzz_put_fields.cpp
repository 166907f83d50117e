// libFuzzer target: the field readers on request text (the put header's fields and the request
// name), checked against a reading of the same text by the rules.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "link/message_fields.h"

namespace {

// The rules of ReadIntField written plainly, with a wide accumulator.
bool RuleInt(const char* text, const char* key, int64_t* out) {
  const std::string quoted = std::string("\"") + key + "\"";
  const char* at = std::strstr(text, quoted.c_str());
  if (!at) return false;
  const char* p = std::strchr(at + quoted.size(), ':');
  if (!p) return false;
  ++p;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  __int128 v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > (__int128{1} << 64)) v = __int128{1} << 64;
  }
  if (negative) v = -v;
  if (v > INT64_MAX) v = INT64_MAX;
  if (v < INT64_MIN) v = INT64_MIN;
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The put header as the connection holds it: at most 511 characters and a NUL.
  char text[512];
  const size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  std::memcpy(text, data, n);
  text[n] = '\0';
  for (const char* key : {"op", "id", "w", "h", "keep"}) {
    int64_t expected = 0;
    const bool present = RuleInt(text, key, &expected);
    if (ReadIntField(text, key, -7) != (present ? expected : -7)) __builtin_trap();
    char value[32];
    std::memset(value, 'z', sizeof value);
    if (ReadStringField(text, key, value, sizeof value)) {
      const void* end = std::memchr(value, 0, sizeof value);
      if (!end || std::strchr(value, '"')) __builtin_trap();
    } else if (value[0] != 'z') {
      __builtin_trap();
    }
  }
  return 0;
}

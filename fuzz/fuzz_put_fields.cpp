// libFuzzer target: the field readers on request text (the put header's fields and the request
// name), checked against a reading of the same text by the rules: only the object's own fields
// count, never those inside nested values or strings.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "link/message_fields.h"

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value of the object's first own field named key begins, by the rules read as a state
// machine over the characters: an object is "{", then key strings each followed by ":", a value
// and "," (spaces between any two). A value runs to the "," or the closing bracket at its own
// depth (any bracket closes any), or ends with a string or bracket closed at depth 0. std::string::npos when
// the text is no such object, ends early or lacks the field.
size_t RuleFieldAt(const std::string& text, const std::string& key) {
  enum State { kObject, kKey, kInKey, kColon, kValue, kComma } state = kObject;
  std::string name;
  int depth = 0;
  bool in_string = false, escaped = false, value_started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case kObject:
        if (Space(c)) continue;
        if (c != '{') return std::string::npos;
        state = kKey;
        break;
      case kKey:
        if (Space(c)) continue;
        if (c != '"') return std::string::npos;
        name.clear();
        state = kInKey;
        break;
      case kInKey:
        if (escaped) {
          escaped = false;
          name += c;
        } else if (c == '\\') {
          escaped = true;
          name += c;
        } else if (c == '"') {
          state = kColon;
        } else {
          name += c;
        }
        break;
      case kColon:
        if (Space(c)) continue;
        if (c != ':') return std::string::npos;
        if (name == key) return i + 1;
        state = kValue;
        depth = 0;
        value_started = false;
        break;
      case kValue:
        if (!value_started && Space(c)) continue;
        value_started = true;
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
            if (depth == 0) state = kComma;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) return std::string::npos;  // the object ends
          if (--depth == 0) state = kComma;
        } else if (c == ',' && depth == 0) {
          state = kKey;
        }
        break;
      case kComma:
        if (Space(c)) continue;
        if (c != ',') return std::string::npos;
        state = kKey;
        break;
    }
  }
  return std::string::npos;
}

// The rules of ReadIntField written plainly, with a wide accumulator.
bool RuleInt(const char* text, const char* key, int64_t* out) {
  const size_t at = RuleFieldAt(text, key);
  if (at == std::string::npos) return false;
  const char* p = text + at;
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

#include "link/keep_request_fields.h"

#include "keep/keep_import.h"
#include "link/message_fields.h"

bool ReadFingerprintField(const char* text, Fingerprint* out) {
  // One character more than a fingerprint has, so that a longer value is seen and refused.
  char value[18] = {};
  return ReadStringField(text, "fp", value, sizeof value) && ParseFingerprintText(value, out);
}

bool ReadFlagField(const char* text, const char* key) { return ReadIntField(text, key, 0) != 0; }

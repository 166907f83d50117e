// The fields of the requests on kept renders as the page sends them, and what is refused: a
// fingerprint is exactly 16 hexadecimal digits in a string, nothing longer, shorter or else.
#include <gtest/gtest.h>

#include "link/keep_request_fields.h"

namespace {

TEST(KeepRequestFields, TheFingerprintIsSixteenHexDigitsInAString) {
  struct Case {
    const char* text;
    bool found;
    Fingerprint value;
  } cases[] = {
      {R"({"op":"keep","fp":"0123456789ABCDEF"})", true, 0x0123456789ABCDEFull},
      {R"({"op":"keep", "fp" :  "00000000deadbeef","replace":1})", true, 0xDEADBEEFull},
      {R"({"op":"keep","fp":"0123456789ABCDEF0"})", false, 0},
      {R"({"op":"keep","fp":"0123456789ABCDE"})", false, 0},
      {R"({"op":"keep","fp":"0000000000000000"})", false, 0},
      {R"({"op":"keep","fp":"..\\..\\Sabletint.dlp"})", false, 0},
      {R"({"op":"keep","fp":"0123456789ABCDEF.bin"})", false, 0},
      {R"({"op":"keep","fp":81985529216486895})", false, 0},
      {R"({"op":"keep"})", false, 0},
  };
  for (const Case& c : cases) {
    Fingerprint f = 7;
    EXPECT_EQ(ReadFingerprintField(c.text, &f), c.found) << c.text;
    EXPECT_EQ(f, c.found ? c.value : 7u) << c.text;
  }
  EXPECT_TRUE(ReadFlagField(R"({"replace":1})", "replace"));
  EXPECT_TRUE(ReadFlagField(R"({"replace":-1})", "replace"));
  EXPECT_FALSE(ReadFlagField(R"({"replace":0})", "replace"));
  EXPECT_FALSE(ReadFlagField(R"({"replace":true})", "replace"));
  EXPECT_FALSE(ReadFlagField(R"({"op":"keep"})", "replace"));
}

}  // namespace

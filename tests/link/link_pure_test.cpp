// The link's parts that only look at bytes: digests, the upgrade request, frame heads, fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "link/base64.h"
#include "link/frames.h"
#include "link/handshake.h"
#include "link/link_settings.h"
#include "link/message_fields.h"
#include "link/sha1.h"

namespace {

// Taking the digest by reference to an array of 20 makes the compiler refuse a buffer of another
// size. Two digits per byte keep leading zeros, so 0x0a gives "0a" and the text has 40 characters.
std::string Hex(const uint8_t (&digest)[20]) {
  std::string out;
  // Two digits and the terminator that snprintf writes.
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The lengths exercise the padding, which adds at least 9 bytes to blocks of 64. 56 bytes no
// longer fit in one block (56 + 9 = 65), 112 fit in two (121 of 128), and 1000000 is exactly 15625
// blocks, so the padding needs a block to itself.
TEST(Sha1, MatchesTheStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    uint8_t digest[20];
    Sha1(c.input.data(), c.input.size(), digest);
    // Only the length is printed on a failure, since one input is a million characters long.
    EXPECT_EQ(Hex(digest), c.digest) << "length " << c.input.size();
  }
}

// The inputs run through every remainder of a division by three, so no padding, one "=" and two
// "=" all occur. The return value counts the characters without the terminator.
TEST(Base64, MatchesTheStandardVectorsAndRefusesASmallBuffer) {
  const char* cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    // Filled beforehand so that the empty input proves something: the encoder must still write a
    // terminator, or the old text would remain.
    char out[16] = "untouched";
    const std::string in = c[0];
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, sizeof out),
              std::string(c[1]).size());
    EXPECT_STREQ(out, c[1]);
  }
  // One byte too few: "foobar" encodes to 8 characters and the terminator makes 9. The encoder
  // must return 0 and write nothing, not even a part.
  char small[8] = "same";
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("foobar"), 6, small, sizeof small), 0u);
  EXPECT_STREQ(small, "same");
}

TEST(Handshake, AcceptValueOfTheWebSocketExample) {
  // A SHA-1 digest has 20 bytes, which base64 turns into 28 characters; the last place is for the
  // terminator.
  char accept[29];
  ComputeAcceptValue("dGhlIHNhbXBsZSBub25jZQ==", accept);
  // The value printed in RFC 6455, section 1.3.
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is not validated: an empty or over-long one is hashed as it is.
  ComputeAcceptValue("", accept);
  EXPECT_EQ(std::string(accept).size(), 28u);
  // 20 bytes are six groups of three and two bytes over, so the text ends in exactly one "=".
  EXPECT_EQ(accept[27], '=');
}

// Each header passed in must bring its own line end; the one added here then forms the blank line
// that closes the request. No Upgrade or Connection header is sent, so the verdicts below rest on
// the origin and the key alone.
std::string Request(const std::string& headers) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:47820\r\n" + headers + "\r\n";
}

// A missing origin is refused even when a key is there, and an allowed origin without a key gets
// kUpgradeRequired. Header names match in any case but must touch their colon, spaces after the
// colon are skipped while a tab becomes part of the value, and the first of two Origin headers
// decides.
TEST(Handshake, JudgesTheRequestsOfTheEdgeCases) {
  const std::string tool = WebToolHost;
  const std::string second = SecondSiteHost;
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  using V = HandshakeVerdict;
  struct Case {
    std::string request;
    V verdict;
  };
  const Case cases[] = {
      {Request("Origin: https://" + tool + "\r\n" + key), V::kAccept},
      {Request("Origin: https://" + tool + "/\r\n" + key), V::kAccept},
      {Request("Origin: https://" + tool + "//\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://" + second + "\r\n" + key), V::kAccept},
      {Request("Origin: https://www." + second + "\r\n" + key), V::kAccept},
      {Request("Origin: https://app." + second + "\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://x." + tool + "\r\n" + key), V::kAccept},
      {Request("Origin: https://." + tool + "\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://evil" + tool + "\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://" + tool + ".evil.com\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: http://" + tool + "\r\n" + key), V::kRefuseOrigin},
      {Request("origin: http://localhost:8000\r\n" + key), V::kAccept},
      {Request("ORIGIN: http://localhost:8000\r\nSEC-WEBSOCKET-KEY: abc\r\n"), V::kAccept},
      {Request("Origin: http://localhost\r\n" + key), V::kAccept},
      {Request("Origin: http://localhost/\r\n" + key), V::kAccept},
      {Request("Origin: http://localhost.evil.com\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: http://localhostx:8000\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://localhost:8000\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: HTTP://localhost:8000\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: http://127.0.0.1:5173\r\n" + key), V::kAccept},
      {Request("Origin: http://127.0.0.1\r\n" + key), V::kAccept},
      {Request("Origin: http://127.0.0.10\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: https://127.0.0.1:8000\r\n" + key), V::kRefuseOrigin},
      {Request("Origin: null\r\n" + key), V::kRefuseOrigin},
      {Request("Origin :http://localhost:8000\r\n" + key), V::kRefuseNoOrigin},
      {Request("Origin:\thttp://localhost:8000\r\n" + key), V::kRefuseOrigin},
      {Request("Origin:http://localhost:8000\r\n" + key), V::kAccept},
      {Request("Origin: http://localhost:8000\r\n"), V::kUpgradeRequired},
      {Request("Sec-WebSocket-Key : abc\r\nOrigin: http://localhost:8000\r\n"), V::kUpgradeRequired},
      {Request(key), V::kRefuseNoOrigin},
      {Request("Origin: https://evil.com\r\nOrigin: http://localhost:8000\r\n" + key), V::kRefuseOrigin},
      {"Origin: http://localhost:8000\r\n" + key + "\r\n", V::kRefuseNoOrigin},  // the request line
      {Request("X-Origin: http://localhost:8000\r\n" + key), V::kRefuseNoOrigin},
      // A value that reaches the 255-character cut is refused, whatever its first characters say:
      // cut there, a foreign host that goes on after ".<tool host>" would read as a subdomain.
      {Request("Origin: https://" + std::string(255 - 9 - tool.size(), 'a') + "." + tool + ".xy.io\r\n" + key),
       V::kRefuseOrigin},
      {Request("Origin: https://" + std::string(255 - 9 - tool.size(), 'a') + "." + tool + "\r\n" + key),
       V::kRefuseOrigin},
      {Request("Origin: https://" + std::string(254 - 9 - tool.size(), 'a') + "." + tool + "\r\n" + key), V::kAccept},
      {Request("Origin: https://" + std::string(254 - 9 - tool.size(), 'a') + "." + tool + "/\r\n" + key),
       V::kRefuseOrigin},
      {Request("Origin: http://localhost:" + std::string(237, '9') + "\r\n" + key), V::kAccept},
      {Request("Origin: http://localhost:" + std::string(238, '9') + "\r\n" + key), V::kRefuseOrigin},
  };
  for (const Case& c : cases) {
    UpgradeRequest parsed;
    ParseUpgradeRequest(c.request.c_str(), &parsed);
    EXPECT_EQ(JudgeUpgradeRequest(parsed), c.verdict) << c.request;
  }
}

TEST(Handshake, ValuesAreCutAndKeptAsReceived) {
  UpgradeRequest parsed;
  // 17 characters and 400 digits, well past the 255 that are kept. The key below is cut at 127, so
  // its trailing blanks fall away with the rest.
  const std::string long_origin = "http://localhost:" + std::string(400, '9');
  const std::string long_key(300, 'k');
  ParseUpgradeRequest(Request("Origin:   " + long_origin + "\r\nSec-WebSocket-Key: " + long_key + "  \r\n").c_str(),
                      &parsed);
  EXPECT_EQ(std::string(parsed.origin), long_origin.substr(0, 255));
  EXPECT_EQ(std::string(parsed.key), long_key.substr(0, 127));
  EXPECT_FALSE(OriginAllowed(parsed.origin));  // cut, so not judged as if whole

  // Trailing blanks stay, and a request cut off before its blank line still counts as far as it came.
  ParseUpgradeRequest("GET / HTTP/1.1\r\nOrigin: http://localhost:1 \r\nSec-WebSocket-Key: ab", &parsed);
  // The same struct is parsed into a second time, so this and the key's check also show that
  // nothing of the longer earlier values is left behind.
  EXPECT_STREQ(parsed.origin, "http://localhost:1 ");
  EXPECT_STREQ(parsed.key, "ab");
  // The end of a header line is not enough; only an empty line after it completes the request.
  EXPECT_FALSE(RequestComplete("GET / HTTP/1.1\r\nOrigin: x\r\n"));
  EXPECT_TRUE(RequestComplete("GET / HTTP/1.1\r\nOrigin: x\r\n\r\n"));
}

// The low seven bits of the second byte give the length up to 125; 126 announces two more length
// bytes and 127 eight, highest byte first. Its top bit announces a four-byte key after them. So
// 0xFE, 0x01, 0x00 means masked, with a length of 256.
TEST(Frames, HeadsAreReadWithEveryLengthFormAndMask) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool fin;
    int opcode;
    bool masked;
    uint64_t length;
  };
  const Case cases[] = {
      {{0x81, 0x05}, true, 1, false, 5},
      {{0x02, 0xFD, 1, 2, 3, 4}, false, 2, true, 125},
      {{0x80, 0xFE, 0x01, 0x00, 9, 8, 7, 6}, true, 0, true, 256},
      {{0x82, 0x7F, 0, 0, 0, 0, 0x04, 0, 0, 0}, true, 2, false, 67108864},
      {{0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, true, 9, true, UINT64_MAX},
  };
  for (const Case& c : cases) {
    // A receiver can read these two bytes first and learn from them how many more the head has: 0
    // for a short unmasked one, up to 8 + 4 = 12.
    const uint8_t first[2] = {c.bytes[0], c.bytes[1]};
    // Must hold before the parse, which is given no size and relies on the whole head being there.
    ASSERT_EQ(2 + FrameHeadRestBytes(first), c.bytes.size());
    FrameHead head;
    ParseFrameHead(c.bytes.data(), &head);
    EXPECT_EQ(head.fin, c.fin);
    EXPECT_EQ(head.opcode, c.opcode);  // the reserved bits of 0xF9 are not part of it
    EXPECT_EQ(head.masked, c.masked);
    EXPECT_EQ(head.length, c.length);
    if (c.masked) {
      // The key ends the head, so its last byte is the last one of the case. An unmasked head has
      // no key to compare.
      EXPECT_EQ(head.mask[3], c.bytes.back());
    }
  }
}

// Unmasked in pieces that start anywhere in the key's cycle, with the key inside the payload's
// own memory: the same bytes as the one-byte-at-a-time rule.
TEST(Frames, PayloadsUnmaskInPiecesAsTheRuleSays) {
  std::vector<uint8_t> payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  // Four different bytes, so that a piece begun at the wrong place in the key gives wrong output.
  const uint8_t mask[4] = {0x3A, 0xC5, 0x11, 0x7E};
  std::vector<uint8_t> expected = payload;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= mask[i & 3];
  // Pieces of 3 start at 0, 3, 6, 9 and so meet the key at its bytes 0, 3, 2 and 1. The sizes
  // around 8 and the 999 leave short or uneven ends, and 1000 is the whole at once.
  for (size_t piece : {1, 3, 7, 8, 9, 64, 999, 1000}) {
    std::vector<uint8_t> got = payload;
    for (size_t at = 0; at < got.size(); at += piece)
      UnmaskPayload(got.data() + at, std::min(piece, got.size() - at), mask, at);
    EXPECT_EQ(got, expected) << piece;
  }
  std::vector<uint8_t> aliased = payload;
  // The key is bytes 2 to 5 of the buffer itself, just before the bytes to be unmasked from 8 on.
  uint8_t(&key)[4] = *reinterpret_cast<uint8_t(*)[4]>(aliased.data() + 2);
  uint8_t copy[4];
  // The expected bytes are worked out from this copy, so they do not depend on what the call does
  // to the buffer.
  std::copy(key, key + 4, copy);
  UnmaskPayload(aliased.data() + 8, aliased.size() - 8, key, 0);
  // The payload starts at byte 8 with offset 0, so byte 8 goes with the key's byte 0, hence i - 8.
  for (size_t i = 8; i < aliased.size(); ++i) EXPECT_EQ(aliased[i], payload[i] ^ copy[(i - 8) & 3]) << i;
}

// The lengths lie on both sides of each change of form: 125 is the last to fit in the second byte
// and 65535 the last to fit in two.
TEST(Frames, RepliesGetTheShortestLengthForm) {
  const struct {
    uint64_t length;
    size_t head_size;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {2359444, 10}};
  for (auto c : cases) {
    // Room for the longest head without a key: 2 bytes and an 8-byte length.
    uint8_t head[10];
    ASSERT_EQ(BuildFrameHead(2, c.length, head), c.head_size) << c.length;
    // The final-frame bit 0x80 with opcode 2, binary.
    EXPECT_EQ(head[0], 0x82);
    FrameHead parsed;
    ParseFrameHead(head, &parsed);
    EXPECT_FALSE(parsed.masked);
    EXPECT_EQ(parsed.length, c.length);
  }
}

// What a page that gave up leaves behind its last message: the close frame may follow other frames,
// and a payload's own bytes must never be taken for a head.
TEST(Frames, AHeldCloseFrameIsFoundBehindWholeFramesOnly) {
  // The default fill 0x88 is also the first byte of a final close frame, so a search that looked
  // inside payloads would find a close in each of these.
  const auto frame = [](int opcode, size_t length, uint8_t fill = 0x88) {
    uint8_t head[10];
    const size_t size = BuildFrameHead(opcode, length, head);
    std::string bytes(reinterpret_cast<const char*>(head), size);
    return bytes + std::string(length, static_cast<char>(fill));
  };
  // A client's close: masked, with its two-byte code.
  const std::string masked_close("\x88\x82\x01\x02\x03\x04\x02\xEA", 8);
  // In the case cut to 100 bytes the text frame claims 4 + 300 bytes but only 108 are held with
  // the close added. The close therefore lies inside the claimed payload and must not count.
  const struct {
    std::string held;
    bool close;
    const char* what;
  } cases[] = {
      {"", false, "nothing held"},
      {masked_close, true, "a masked close"},
      {frame(kOpcodeClose, 0), true, "an empty close"},
      {frame(kOpcodePing, 125) + masked_close, true, "a close behind a ping"},
      {frame(kOpcodeText, 300) + frame(kOpcodeBinary, 70000) + masked_close, true, "behind both longer length forms"},
      {frame(kOpcodeBinary, 200), false, "a payload full of close heads' bytes"},
      {frame(kOpcodeText, 300).substr(0, 100) + masked_close, false, "behind a frame not all there"},
      {masked_close.substr(0, 1), false, "half a head"},
      {frame(kOpcodeBinary, 70000).substr(0, 3), false, "a long form's length not all there"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HeldFramesClose(reinterpret_cast<const uint8_t*>(c.held.data()), c.held.size()), c.close) << c.what;
}

// Three outcomes are kept apart: a number is read as far as its digits go and held to the int64_t
// range, a key whose value is no number gives 0, and a key not found at the top level of an object
// gives the caller's default.
TEST(Fields, IntegersAreReadAsTheRequestsNeed) {
  const struct {
    const char* text;
    const char* key;
    int64_t expected;
  } cases[] = {
      {R"({"op":"put","id":7,"w":512})", "w", 512},
      {R"({"w" :  -12})", "w", -12},
      {"{\"w\":\t\n +40x}", "w", 40},
      {R"({"w":"5"})", "w", 0},
      {R"({"keep":true})", "keep", 0},
      {R"({"keep":-1})", "keep", -1},
      {R"({"w":99999999999999999999})", "w", INT64_MAX},
      {R"({"w":-99999999999999999999})", "w", INT64_MIN},
      {R"({"w":-9223372036854775808})", "w", INT64_MIN},
      {R"({"w":})", "w", 0},
      {R"({"h":5})", "w", -3},
      {R"({"w")", "w", -3},
      {R"({"ww":4})", "w", -3},
      // Only the object's own keys count: not a string value, nor keys inside nested values.
      {R"({"note":"w","x":9,"w":4})", "w", 4},
      {R"({"a":{"w":1,"b":[{"w":2}]},"s":"\"w\":3","w":4})", "w", 4},
      {R"({"a":[1,{"w":2}],"w" : 5})", "w", 5},
      {R"({"w":6,"w":7})", "w", 6},  // the first of duplicate keys
      {R"({"a":{"w":1})", "w", -3},
      {R"([{"w":1}])", "w", -3},
      {R"("w":1)", "w", -3},
      {R"({"a" "w":1})", "w", -3},
  };
  // The default -3 is no case's real value, so a missing key cannot be mistaken for one that was
  // read as 0 or -1.
  for (auto c : cases) EXPECT_EQ(ReadIntField(c.text, c.key, -3), c.expected) << c.text;
}

TEST(Fields, StringsAreReadAsTheRequestsNeed) {
  const struct {
    const char* text;
    bool found;
    const char* value;
  } cases[] = {
      {R"({"op":"hello"})", true, "hello"},
      {R"({"op" :   "target"})", true, "target"},
      {"{\"op\":\t\"target\"}", false, "kept"},
      {R"({"op":5})", false, "kept"},
      {R"({"x":1})", false, "kept"},
      {R"({"op":"a\"b"})", true, "a\\"},
      {R"({"op":"unterminated)", true, "unterminated"},
      {R"({"op":"0123456789012345678901234567890123456789"})", true, "0123456789012345678901234567890"},
      {R"({"a":{"op":"restore"},"op":"hello"})", true, "hello"},
      {R"({"a":"{\"op\":\"restore\"}","op":"hello"})", true, "hello"},
      {R"({"op":"hello","op":"restore"})", true, "hello"},
      {R"({"a":{"op":"restore"}})", false, "kept"},
  };
  for (auto c : cases) {
    // Set afresh for each case: when the field is not found the buffer must still say "kept". Its
    // 32 bytes hold 31 characters and the terminator, so the 40-digit value is cut after 31 and
    // still counts as found.
    char value[32] = "kept";
    EXPECT_EQ(ReadStringField(c.text, "op", value, sizeof value), c.found) << c.text;
    EXPECT_STREQ(value, c.value) << c.text;
  }
}

}  // namespace

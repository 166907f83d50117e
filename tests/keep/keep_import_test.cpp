// A keep file that comes from outside: only a file exactly as the store writes it (with or without
// its checksum trailer) is taken, and every other one is refused with its own reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/little_endian.h"
#include "image/texture_layout.h"
#include "keep/keep_file.h"
#include "keep/keep_import.h"

namespace {

// Builds complete keep files in memory, spoils them one way at a time and checks which verdict the
// import gives. This helper joins header, contents and, if asked, a trailer, so a good file can be
// had with or without a checksum. The size limit is tried apart from that, once from a header
// alone and once from a length alone. The last test covers the fingerprint's text form, whose
// reader must leave its output untouched when it refuses.
std::vector<uint8_t> KeepFile(uint64_t side, uint32_t mips, bool trailer) {
  TextureLayout layout;
  EXPECT_TRUE(ComputeBc3Layout(side, uint32_t(side), mips, kFormatBc3Unorm, &layout));
  std::vector<uint8_t> file(kKeepHeaderBytes + layout.total_size);
  uint8_t header[kKeepHeaderBytes];
  EncodeKeepHeader(layout, header);
  std::memcpy(file.data(), header, sizeof header);
  for (size_t i = kKeepHeaderBytes; i < file.size(); ++i) file[i] = uint8_t(i * 131 >> 3);
  if (trailer) {
    // Written out by hand from the trailer's definition: magic, then FNV-1a 64 of the contents.
    uint64_t h = 0xCBF29CE484222325ull;
    // Runs before the magic is appended, so file.size() is still the end of the contents; the
    // header is left out of the sum.
    for (size_t i = kKeepHeaderBytes; i < file.size(); ++i) h = (h ^ file[i]) * 0x100000001B3ull;
    const uint8_t magic[8] = {'S', 'T', 'K', 'S', 'U', 'M', '1', 0};
    file.insert(file.end(), magic, magic + 8);
    uint8_t sum[8];
    PutLe64(sum, h);
    file.insert(file.end(), sum, sum + 8);
  }
  return file;
}

KeepImportVerdict Check(const std::vector<uint8_t>& file) {
  KeepImportFile out;
  return CheckKeepImport(file.data(), file.size(), &out);
}

TEST(KeepImport, TakesTheStoresOwnFileWithOrWithoutItsChecksum) {
  for (bool trailer : {false, true}) {
    const std::vector<uint8_t> file = KeepFile(1536, 11, trailer);
    KeepImportFile out;
    ASSERT_EQ(CheckKeepImport(file.data(), file.size(), &out), KeepImportVerdict::kFits) << trailer;
    EXPECT_EQ(out.layout.total_size, 3152400u);
    EXPECT_EQ(out.layout.subresource_count, 11u);
    // The contents pointer leads into the caller's buffer and is no copy, so the file's bytes must
    // outlive the KeepImportFile.
    EXPECT_EQ(out.contents, file.data() + kKeepHeaderBytes);
    EXPECT_EQ(out.has_checksum, trailer);
  }
}

TEST(KeepImport, RefusesEveryOtherFileWithItsReason) {
  // A 256 side has 9 levels down to 1 x 1, so the 10 tried below is the first count too many.
  const std::vector<uint8_t> good = KeepFile(256, 9, true);
  // Must stay a constant: the lambdas below use it without a capture, and only a lambda that
  // captures nothing converts to the function pointer in Case.
  const size_t size_at = 24;
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    KeepImportVerdict verdict;
  } cases[] = {
      {"empty", [](std::vector<uint8_t>& f) { f.clear(); }, KeepImportVerdict::kNoHeader},
      {"31 bytes", [](std::vector<uint8_t>& f) { f.resize(31); }, KeepImportVerdict::kNoHeader},
      {"wrong magic", [](std::vector<uint8_t>& f) { f[6] = '2'; }, KeepImportVerdict::kNoHeader},
      {"magic without its zero", [](std::vector<uint8_t>& f) { f[7] = ' '; }, KeepImportVerdict::kNoHeader},
      {"format 71 (BC1)", [](std::vector<uint8_t>& f) { f[20] = 71; }, KeepImportVerdict::kNotARender},
      {"width 0", [](std::vector<uint8_t>& f) { PutLe32(&f[8], 0); }, KeepImportVerdict::kNotARender},
      {"height 16385", [](std::vector<uint8_t>& f) { PutLe32(&f[12], 16385); }, KeepImportVerdict::kNotARender},
      {"0 levels", [](std::vector<uint8_t>& f) { PutLe32(&f[16], 0); }, KeepImportVerdict::kNotARender},
      {"10 levels on a 256 side", [](std::vector<uint8_t>& f) { PutLe32(&f[16], 10); }, KeepImportVerdict::kNotARender},
      {"17 levels", [](std::vector<uint8_t>& f) { PutLe32(&f[16], 17); }, KeepImportVerdict::kNotARender},
      {"contents size one more", [](std::vector<uint8_t>& f) { PutLe64(&f[size_at], GetLe64(&f[size_at]) + 1); },
       KeepImportVerdict::kSizeDiffers},
      {"contents size 2^64 - 1", [](std::vector<uint8_t>& f) { PutLe64(&f[size_at], ~0ull); },
       KeepImportVerdict::kSizeDiffers},
      {"one byte cut off", [](std::vector<uint8_t>& f) { f.pop_back(); }, KeepImportVerdict::kLengthDiffers},
      {"cut inside the contents", [](std::vector<uint8_t>& f) { f.resize(f.size() - 100); },
       KeepImportVerdict::kLengthDiffers},
      {"a byte after the trailer", [](std::vector<uint8_t>& f) { f.push_back(0); }, KeepImportVerdict::kLengthDiffers},
      {"16 bytes that are no trailer", [](std::vector<uint8_t>& f) { f[f.size() - 16] = 'X'; },
       KeepImportVerdict::kLengthDiffers},
      {"a contents byte changed", [](std::vector<uint8_t>& f) { f[kKeepHeaderBytes + 77] ^= 1; },
       KeepImportVerdict::kChecksumDiffers},
      {"the checksum changed", [](std::vector<uint8_t>& f) { f.back() ^= 0x80; }, KeepImportVerdict::kChecksumDiffers},
  };
  // A spoiled file can break several rules at once, and the verdict shows which one is judged
  // first: width 0 cannot match the stated size either, yet gives kNotARender, and a size one too
  // high gives kSizeDiffers though the file's length is then wrong for it too. A broken trailer
  // magic gives kLengthDiffers here, where CheckKeepTrailer alone calls it kAbsent.
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    c.spoil(file);
    const KeepImportVerdict verdict = Check(file);
    EXPECT_EQ(verdict, c.verdict) << c.what;
    EXPECT_GT(std::strlen(KeepImportReason(verdict)), 20u) << c.what;
  }
}

TEST(KeepImport, TheLargestFileIsNamedAndNothingAboveItIsRead) {
  // A header that claims a 16384 x 16384 chain: its contents could never arrive in one message.
  std::vector<uint8_t> header = KeepFile(4, 1, false);
  header.resize(kKeepHeaderBytes);
  TextureLayout big;
  ASSERT_TRUE(ComputeBc3Layout(16384, 16384, 15, kFormatBc3Unorm, &big));
  uint8_t encoded[kKeepHeaderBytes];
  EncodeKeepHeader(big, encoded);
  TextureLayout layout;
  // The top level alone is 4096 x 4096 blocks of 16 bytes, 268435456 bytes. The header is enough
  // for the refusal, before any contents are there.
  EXPECT_EQ(CheckKeepHeaderAlone(encoded, sizeof encoded, &layout), KeepImportVerdict::kTooLarge);
  // The length alone decides before a byte is looked at: a null pointer is never read.
  KeepImportFile out;
  EXPECT_EQ(CheckKeepImport(nullptr, kMaxKeepFileBytes + 1, &out), KeepImportVerdict::kTooLarge);
  // 4096 x 4096 with its whole chain, the largest square render the link can carry, fits.
  ASSERT_TRUE(ComputeBc3Layout(4096, 4096, 13, kFormatBc3Unorm, &big));
  EncodeKeepHeader(big, encoded);
  // kFits speaks for the header only here; no contents or checksum were passed in.
  EXPECT_EQ(CheckKeepHeaderAlone(encoded, sizeof encoded, &layout), KeepImportVerdict::kFits);
}

TEST(FingerprintText, ExactlySixteenHexDigitsAndNothingElse) {
  Fingerprint f = 0;
  EXPECT_TRUE(ParseFingerprintText("0123456789ABCDEF", &f));
  EXPECT_EQ(f, 0x0123456789ABCDEFull);
  EXPECT_TRUE(ParseFingerprintText("fedcba9876543210", &f));
  EXPECT_EQ(f, 0xFEDCBA9876543210ull);
  char text[17];
  FormatFingerprint(0xABCull, text);
  EXPECT_STREQ(text, "0000000000000ABC");
  // Several of these have the right length, so each character has to be checked: the slash comes
  // just before 0 in ASCII and G just after F, while a leading space, plus sign or 0x would be
  // accepted by strtoull. The path with dots is sixteen characters long too.
  for (const char* bad :
       {"", "ABC", "0000000000000000", "0123456789ABCDE", "0123456789ABCDEF0", "0123456789ABCDEG", "..\\..\\evil.binxx",
        "0123456789ABCDE/", " 123456789ABCDEF", "0x23456789ABCDEF", "+123456789ABCDEF"}) {
    // Set again for each text, so a parser that stores digits before it reaches the bad one is
    // caught.
    f = 7;
    EXPECT_FALSE(ParseFingerprintText(bad, &f)) << bad;
    EXPECT_EQ(f, 7u) << bad;
  }
  EXPECT_FALSE(ParseFingerprintText(nullptr, &f));
}

}  // namespace

#pragma once
// A keep file that arrives from outside (a pack of another player's renders), judged before it may
// enter the keep folder: free of platform calls, so that it builds, runs and is fuzzed natively.
// The file is taken only as the store itself would have written it.
#include <cstddef>
#include <cstdint>

#include "image/texture_layout.h"
#include "keep/fingerprint.h"

// The largest keep file taken in, trailer included: it arrives in one link message, so it can be no
// larger than the link's message limit (64 MiB, which a 4096 x 4096 render's whole chain fits).
inline constexpr uint64_t kMaxKeepFileBytes = 67108864;

enum class KeepImportVerdict {
  kFits,
  kTooLarge,       // above kMaxKeepFileBytes
  kNoHeader,       // shorter than a header, or no "STKEEP1" magic
  kNotARender,     // the header's format is not BC3, or its sides or level count are out of range
  kSizeDiffers,    // the header's contents size is not what its width, height and levels make
  kLengthDiffers,  // the file is neither header + contents nor header + contents + checksum trailer
  kChecksumDiffers,
};

struct KeepImportFile {
  TextureLayout layout;     // what the header describes, as ComputeBc3Layout makes it
  const uint8_t* contents;  // inside the checked bytes, layout.total_size of them
  bool has_checksum;        // a trailer was there, and it matched
};

// Judges the header alone (kFits, kNoHeader, kNotARender, kSizeDiffers, or kTooLarge for contents
// that could not arrive); on kFits fills *layout.
KeepImportVerdict CheckKeepHeaderAlone(const uint8_t* header, uint64_t length, TextureLayout* layout);
// Judges length bytes as a whole keep file; on kFits fills *out.
KeepImportVerdict CheckKeepImport(const uint8_t* bytes, uint64_t length, KeepImportFile* out);
// The player's words for a verdict other than kFits.
const char* KeepImportReason(KeepImportVerdict verdict);

// A fingerprint as the page names it: exactly 16 hexadecimal digits (either case) and nothing else,
// not 0. Nothing else a page sends ever becomes part of a path.
bool ParseFingerprintText(const char* text, Fingerprint* out);
// 16 upper-case hexadecimal digits and a NUL, the keep file's own name without ".bin".
void FormatFingerprint(Fingerprint fingerprint, char (&out)[17]);

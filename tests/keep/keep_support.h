#pragma once
// What the in-process keep tests share: the transfer tests' hooked device, clock and module
// folder (removed with the keep folder in it after each case), with the keep store and the pass's
// bookkeeping empty for each case.
#include "keep/keep_file.h"
#include "keep/keep_store.h"
#include "tests/support/transfer_support.h"
#include "transfer/keep_pass.h"

namespace keep_test {

using transfer_test::Bytes;
using transfer_test::CountLines;

class KeepTest : public transfer_test::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ResetKeepStoreForTest();
    ResetKeepPassForTest();
    keep_folder_ = Path(L"Sabletint_keep");
  }
  void TearDown() override {
    ResetKeepStoreForTest();
    ResetKeepPassForTest();
    TransferTest::TearDown();
  }
  // "Sabletint_keep\" + the keep file's name, relative to the module folder.
  static std::wstring KeepName(Fingerprint fingerprint, const wchar_t* suffix = L"") {
    wchar_t name[64];
    swprintf(name, 64, L"Sabletint_keep\\%016llX.bin%ls", static_cast<unsigned long long>(fingerprint), suffix);
    return name;
  }
  void WriteRaw(const std::wstring& name, const std::string& bytes) const {
    CreateDirectoryW(keep_folder_.c_str(), nullptr);
    FILE* f = _wfopen(Path(name).c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
  }
  // A keep file of the header and the contents block, as the store wrote them before the
  // checksum; with the trailer, as it writes them now.
  static std::string KeepBytes(const TextureLayout& layout, const Bytes& contents, bool trailer = false) {
    uint8_t header[kKeepHeaderBytes];
    EncodeKeepHeader(layout, header);
    std::string bytes = std::string(reinterpret_cast<const char*>(header), sizeof header) +
                        std::string(contents.begin(), contents.end());
    uint8_t sum[kKeepTrailerBytes];
    EncodeKeepTrailer(contents.data(), contents.size(), sum);
    if (trailer) bytes.append(reinterpret_cast<const char*>(sum), sizeof sum);
    return bytes;
  }

  std::wstring keep_folder_;
};

}  // namespace keep_test

#pragma once
// A fresh folder holding copies of the stand-in and the module, as a game folder would.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/standin_process.h"
#include "tests/support/temp_folder.h"

// The module's whole log lines in the folder as they are now (the module keeps the file open,
// shared for reading; the last line may still be on its way and is left out until it ends).
inline std::vector<std::string> ModuleLogLines(const TempFolder& folder) {
  std::vector<std::string> lines;
  HANDLE file = CreateFileW(folder.Path(L"Sabletint_probe.log").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lines;
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class RunFolder : public TempFolder {
 public:
  RunFolder() : TempFolder(L"sabletint-run-") { CopyProgram(); }

  std::wstring Standin() const { return Path(L"standin.exe"); }

  std::string Read(const std::wstring& name) const {
    std::ifstream in(Path(name).c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::wstring& name, const std::string& text) const {
    std::ofstream(Path(name).c_str(), std::ios::binary) << text;
  }
  std::vector<std::string> LogLines() const { return ModuleLogLines(*this); }
  // Waits until a line from line `from` on contains the text; its index, or -1 after the timeout.
  int WaitForLine(const std::string& text, size_t from = 0, DWORD timeout_ms = 60000) const {
    DWORD start = GetTickCount();
    do {
      std::vector<std::string> lines = LogLines();
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
      Sleep(100);
    } while (GetTickCount() - start < timeout_ms);
    return -1;
  }
  bool WaitForLog(const std::string& text, DWORD timeout_ms = 30000) const {
    return WaitForLine(text, 0, timeout_ms) >= 0;
  }
  // The port the module's link listens on, from its log; 0 when it never said.
  int WaitForLinkPort(DWORD timeout_ms = 90000) const {
    const std::regex waiting(R"(link: waiting for \S+ on 127\.0\.0\.1:(\d+))");
    const DWORD start = GetTickCount();
    do {
      std::smatch match;
      for (const std::string& line : LogLines())
        if (std::regex_search(line, match, waiting)) return std::stoi(match[1]);
      Sleep(50);
    } while (GetTickCount() - start < timeout_ms);
    return 0;
  }

 protected:
  // A folder of this name in the temp directory.
  explicit RunFolder(const std::wstring& name) : TempFolder(ExactName{name}) { CopyProgram(); }

 private:
  void CopyProgram() const {
    CopyFileW(BesideThisProgram(L"standin.exe").c_str(), Path(L"standin.exe").c_str(), FALSE);
    CopyFileW(BesideThisProgram(L"Sabletint.dlp").c_str(), Path(L"Sabletint.dlp").c_str(), FALSE);
  }
};

// Starts the stand-in in the folder and waits until the module's hooks are in.
inline void StartWithHooks(const RunFolder& folder, StandinProcess& game) {
  ASSERT_TRUE(game.Start(folder.Standin()));
  ASSERT_TRUE(folder.WaitForLog("ready. F9 = mark", 60000)) << "the module never installed its hooks";
}

/*
 * Builds a uniquely named directory under the temp path, fills it with the two binaries, and
 * deletes it when the object goes out of scope. Tests start the copied program from there, then
 * follow its progress by rereading the log from disk. The file helpers and the cleanup resolve
 * names through one path function, so they stay inside that directory.
 */
#pragma once
// A fresh folder holding copies of the stand-in and the module, as a game folder would.
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/standin_process.h"

class RunFolder {
 public:
  RunFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static LONG serial;
    // The process id separates concurrent programs and the counter separates folders within one:
    // process 1234's second folder ends in 1234-2.
    dir_ = std::wstring(temp) + L"sabletint-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&serial));
    CreateDirectoryW(dir_.c_str(), nullptr);
    CopyFileW(BesideThisProgram(L"standin.exe").c_str(), Path(L"standin.exe").c_str(), FALSE);
    CopyFileW(BesideThisProgram(L"Sabletint.dlp").c_str(), Path(L"Sabletint.dlp").c_str(), FALSE);
  }
  ~RunFolder() {
    // Best effort: a folder left behind in the temp directory harms nothing.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(Path(L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // Not recursive: a subfolder goes only if it is empty, and one that stays keeps the whole
        // folder.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveDirectoryW(Path(name).c_str());
        else
          DeleteFileW(Path(name).c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(dir_.c_str());
  }
  std::wstring Path(const std::wstring& name) const { return dir_ + L"\\" + name; }
  std::wstring Standin() const { return Path(L"standin.exe"); }

  // A file that cannot be opened reads as empty, so the log can be polled before it exists.
  std::string Read(const std::wstring& name) const {
    std::ifstream in(Path(name).c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Write(const std::wstring& name, const std::string& text) const {
    std::ofstream(Path(name).c_str(), std::ios::binary) << text;
  }
  // The log's lines, without their line ends.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = Read(L"Sabletint_probe.log");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // An unfinished last line counts too: "a\r\nb" gives "a" and "b".
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }
  // Waits until a log line contains the text; false after the timeout.
  bool WaitForLog(const std::string& text, DWORD timeout_ms = 30000) const {
    // Only the sleeps count towards the timeout, and a timeout of 0 returns false without reading
    // the log.
    for (DWORD waited = 0; waited < timeout_ms; waited += 100) {
      if (Read(L"Sabletint_probe.log").find(text) != std::string::npos) return true;
      Sleep(100);
    }
    return false;
  }

 private:
  std::wstring dir_;
};

#pragma once
// A fresh folder in the temp directory, removed with everything in it when the object goes.
#include <windows.h>

#include <string>

class TempFolder {
 public:
  // A name the caller chose whole (e.g. one that carries a token other processes look for).
  struct ExactName {
    std::wstring name;
  };

  // prefix + the process id + a serial: test programs run side by side, each makes many folders.
  explicit TempFolder(const std::wstring& prefix) : TempFolder(ExactName{SerialName(prefix)}) {}
  // Process ids come round again under Wine: a folder of the same name that a killed earlier run
  // left behind goes first, so the folder starts empty.
  explicit TempFolder(const ExactName& exact) : dir_(TempDirectory() + exact.name) {
    RemoveTree(dir_);
    CreateDirectoryW(dir_.c_str(), nullptr);
  }
  // Best effort: a folder left behind in the temp directory harms nothing.
  ~TempFolder() { RemoveTree(dir_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& Dir() const { return dir_; }
  std::wstring Path(const std::wstring& name) const { return dir_ + L"\\" + name; }

  // The temp directory, with its closing backslash.
  static std::wstring TempDirectory() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
  }
  static void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(dir + L"\\" + name);
        else
          DeleteFileW((dir + L"\\" + name).c_str());
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
  }

 private:
  static std::wstring SerialName(const std::wstring& prefix) {
    static LONG serial;
    return prefix + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(InterlockedIncrement(&serial));
  }

  std::wstring dir_;
};

#pragma once
// The stacks of every thread of a frozen process, for the report of a run that hung: Wine's own
// debugger attaches, prints each thread's backtrace and lets the process go on. Off Wine there is
// no winedbg and the text says so.
#include <windows.h>

#include <cstdio>
#include <string>

// The debugger prints the threads of every process of the prefix; only the frozen one's are kept.
inline std::string KeepProcessSections(const std::string& text, DWORD pid) {
  char tag[32];
  snprintf(tag, sizeof tag, " in process %04lx ", static_cast<unsigned long>(pid));
  const std::string section = "Backtracing for thread ";
  std::string kept;
  for (size_t at = text.find(section); at != std::string::npos;) {
    size_t next = text.find(section, at + section.size());
    const std::string part = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (part.substr(0, part.find('\n')).find(tag) != std::string::npos) kept += part;
    at = next;
  }
  return kept;
}

// winedbg writes into a file, not a pipe: "bt all" stops every process of the prefix in turn, this
// one too, and a pipe whose reader is stopped fills up and holds the debugger (and so this wait)
// for good.
inline std::string ThreadStacks(DWORD pid, DWORD wait_ms = 20000) {
  wchar_t folder[MAX_PATH], path[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"stk", 0, path)) return "(no file for winedbg)";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (out == INVALID_HANDLE_VALUE) return "(no file for winedbg)";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = startup.hStdError = out;
  wchar_t command[96];
  swprintf(command, 96, L"winedbg.exe --command \"bt all\" 0x%lx", static_cast<unsigned long>(pid));
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    CloseHandle(out);
    return "(no winedbg here)";
  }
  CloseHandle(info.hThread);
  const bool finished = WaitForSingleObject(info.hProcess, wait_ms) == WAIT_OBJECT_0;
  if (!finished) {
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 5000);
  }
  CloseHandle(info.hProcess);
  // The debugger shared this handle's file position: read from the start.
  std::string text;
  SetFilePointer(out, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(out, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(out);
  const std::string kept = KeepProcessSections(text, pid);
  if (!kept.empty()) return finished ? kept : kept + "(winedbg did not finish)\n";
  return "(winedbg printed no thread of the process" + std::string(finished ? "" : "; it did not finish") + ")\n" +
         text.substr(0, 2000);
}

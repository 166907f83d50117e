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

inline std::string ThreadStacks(DWORD pid, DWORD wait_ms = 20000) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return "(no pipe for winedbg)";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = startup.hStdError = write_end;
  wchar_t command[96];
  swprintf(command, 96, L"winedbg.exe --command \"bt all\" 0x%lx", static_cast<unsigned long>(pid));
  PROCESS_INFORMATION info = {};
  const BOOL started =
      CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return "(no winedbg here)";
  }
  CloseHandle(info.hThread);
  // Read on another thread so that a debugger that never ends is bounded by the wait below.
  struct Reading {
    HANDLE pipe;
    std::string text;
  };
  // Left to a reader that does not end (it would write into it later); freed otherwise.
  Reading* reading = new Reading{read_end, {}};
  HANDLE reader = CreateThread(
      nullptr, 0,
      [](void* param) -> DWORD {
        auto* r = static_cast<Reading*>(param);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(r->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) r->text.append(buffer, got);
        return 0;
      },
      reading, 0, nullptr);
  if (WaitForSingleObject(info.hProcess, wait_ms) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
  CloseHandle(info.hProcess);
  if (reader && WaitForSingleObject(reader, 5000) != WAIT_OBJECT_0) {
    CloseHandle(reader);
    return "(winedbg did not finish)";
  }
  if (!reader) {
    delete reading;
    CloseHandle(read_end);
    return "(no reader thread)";
  }
  CloseHandle(reader);
  CloseHandle(read_end);
  const std::string text = reading->text;
  delete reading;
  const std::string kept = KeepProcessSections(text, pid);
  return kept.empty() ? "(winedbg printed no thread of the process)\n" + text.substr(0, 2000) : kept;
}

/*
 * Runs a child program with its standard input and output on pipes, so that a test can send it
 * one-line commands and read one-line replies. Start makes the pipes and the process, then a
 * reader thread that splits the output into lines and queues them. Command writes a line and takes
 * the oldest queued one as its reply; the mutex guards the queue and the end-of-output flag, and
 * the condition variable wakes the waiting caller. Quit and the destructor both finish in
 * CloseAll, which leaves the object ready for another Start.
 */
#include "tests/support/standin_process.h"

#include <chrono>
#include <cstdio>

namespace {
// Inheritable pipe ends exist only under this lock, so a process started at the same time from
// another thread cannot inherit them and hold a pipe open past its owner's exit.
std::mutex g_inheritance;
}  // namespace

// Swaps the running program's file name for the given one: from C:\t\tests.exe, "standin.exe"
// gives C:\t\standin.exe.
std::wstring BesideThisProgram(const std::wstring& file_name) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  size_t slash = dir.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring(L".") : dir.substr(0, slash)) + L"\\" + file_name;
}

// Refuses while a process handle is held, even if that child has already exited; Quit must release
// it first. The child runs with its own folder as the current directory.
bool StandinProcess::Start(const std::wstring& exe, const std::wstring& args) {
  if (process_) return false;
  std::lock_guard<std::mutex> inheritance(g_inheritance);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &stdin_write_, &inherit, 0)) return false;
  if (!CreatePipe(&stdout_read_, &child_out, &inherit, 0)) {
    CloseHandle(child_in);
    CloseAll();
    return false;
  }
  // Only the child's ends may be inherited, or the pipes never report the end.
  SetHandleInformation(stdin_write_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(stdout_read_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into this buffer,
  // so it must be a mutable string.
  std::wstring command_line = L"\"" + exe + L"\"";
  if (!args.empty()) command_line += L" " + args;
  size_t slash = exe.find_last_of(L"\\/");
  std::wstring folder = slash == std::wstring::npos ? L"." : exe.substr(0, slash);
  PROCESS_INFORMATION info = {};
  // Under Wine a start once failed at once, with the program and its folder in place: the error is
  // printed and the start is tried once more.
  BOOL ok = FALSE;
  for (int attempt = 1; attempt <= 2 && !ok; ++attempt) {
    ok = CreateProcessW(exe.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                        &info);
    if (!ok) {
      fprintf(stderr, "standin: CreateProcessW failed (error %lu, attempt %d of 2)\n", GetLastError(), attempt);
    }
  }
  // Closed whether or not the start worked: with child_out still open here, ReadLoop would never
  // see the end of the output and joining it would hang.
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!ok) {
    CloseAll();
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  reader_ = std::thread(&StandinProcess::ReadLoop, this);
  return true;
}

void StandinProcess::ReadLoop() {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(stdout_read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    // A read can end inside a line: after "ok 1\r\nok", "ok 1" is queued and "ok" waits here for
    // the rest.
    pending.append(buffer, got);
    size_t end;
    std::lock_guard<std::mutex> lock(mutex_);
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(std::move(line));
      pending.erase(0, end + 1);
    }
    arrived_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  arrived_.notify_all();
}

std::string StandinProcess::Command(const std::string& line, DWORD timeout_ms) {
  if (!stdin_write_) return "";
  std::string text = line + "\n";
  DWORD written = 0;
  if (!WriteFile(stdin_write_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size())
    return "";
  std::unique_lock<std::mutex> lock(mutex_);
  // Lines queued before the output ended are still handed out; the end only stops the wait once
  // the queue is empty.
  if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return !lines_.empty() || output_ended_; }) ||
      lines_.empty())
    return "";
  std::string reply = std::move(lines_.front());
  lines_.pop_front();
  return reply;
}

// Returns the exit code, 1 when the child had to be killed, or -1 when none was started.
int StandinProcess::Quit(DWORD timeout_ms, AfterQuit after) {
  if (!process_) return -1;
  DWORD start = GetTickCount();
  Command("quit", timeout_ms);
  if (after == AfterQuit::kCloseInput && stdin_write_) {
    CloseHandle(stdin_write_);
    stdin_write_ = nullptr;
  }
  DWORD spent = GetTickCount() - start;
  // The reply and the exit share one timeout: of 5000 ms, a reply after 1200 leaves 3800 for the
  // exit.
  DWORD left = spent < timeout_ms ? timeout_ms - spent : 0;
  if (WaitForSingleObject(process_, left) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }
  DWORD code = 1;
  GetExitCodeProcess(process_, &code);
  CloseAll();
  return static_cast<int>(code);
}

bool StandinProcess::Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

// The order matters: the child must be gone before the join, and the read handle must outlast the
// reader that uses it.
void StandinProcess::CloseAll() {
  if (stdin_write_) CloseHandle(stdin_write_);
  stdin_write_ = nullptr;
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }
  // The reader ends once the child (the only other holder of the pipe's write end) is gone.
  if (reader_.joinable()) reader_.join();
  if (stdout_read_) CloseHandle(stdout_read_);
  stdout_read_ = nullptr;
  if (process_) CloseHandle(process_);
  process_ = nullptr;
  // Taken only after the join, since the reader needs this mutex to finish.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  output_ended_ = false;
}

StandinProcess::~StandinProcess() { CloseAll(); }

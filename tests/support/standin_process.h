// Drives a stand-in game process from a Windows test: starts it with pipes on its standard input
// and output, sends command lines and collects their one-line replies.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class StandinProcess {
 public:
  // Starts exe (full Windows path) with the argument text; its working directory is the exe's folder.
  bool Start(const std::wstring& exe, const std::wstring& args = L"");
  // Sends one command line and returns its one reply line without the line end; "" on timeout or exit.
  std::string Command(const std::string& line, DWORD timeout_ms = 30000);
  // Sends "quit" and waits for the exit (kills after the timeout); returns the exit code. With
  // kCloseInput the game's input ends right after the reply, as when a script that drove it ends.
  enum class AfterQuit { kKeepInput, kCloseInput };
  int Quit(DWORD timeout_ms = 10000, AfterQuit after = AfterQuit::kKeepInput);
  bool Running() const;
  DWORD Pid() const { return process_ ? GetProcessId(process_) : 0; }
  HANDLE Process() const { return process_; }
  ~StandinProcess();  // kills the process if still running

 private:
  void ReadLoop();
  void CloseAll();

  HANDLE process_ = nullptr;
  HANDLE stdin_write_ = nullptr;
  HANDLE stdout_read_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool output_ended_ = false;
};

// The full path of a file in the folder of the running program (tests find standin.exe so).
std::wstring BesideThisProgram(const std::wstring& file_name);

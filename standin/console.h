// Command lines from standard input, read on a thread of their own so the main thread can go on
// drawing frames; replies go to standard output, one flushed line each.
#pragma once
#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

class Console {
 public:
  // Starts the reader thread; event() is signalled whenever a line (or the end of input) arrives.
  bool Start();
  HANDLE event() const { return event_; }
  // Takes the next line; false when none is waiting. *ended is set once input has ended and
  // every line before the end has been taken.
  bool Next(std::string* line, bool* ended);

 private:
  void ReadLoop();

  HANDLE event_ = nullptr;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Writes one reply line ("ok ..." or "error: ...") and flushes it.
void Reply(const std::string& line);

/*
 * A detached reader thread splits standard input into lines, queues them under mutex_ and signals
 * event_; the main thread takes them with Next and answers through Reply. Start has to succeed
 * before event() is worth waiting on. Because the reader is not joined, the Console must outlive
 * it.
 */
#include "standin/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <thread>

bool Console::Start() {
  // Replies end in "\n" alone, whoever reads them (Wine pipes to Linux readers included).
  _setmode(_fileno(stdout), _O_BINARY);
  // Auto-reset: one signal can stand for several lines, so after a wake call Next until it returns
  // false.
  event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event_) return false;
  std::thread(&Console::ReadLoop, this).detach();
  return true;
}

void Console::ReadLoop() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string pending;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!in || in == INVALID_HANDLE_VALUE || !ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    pending.append(buffer, got);
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    SetEvent(event_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Input that ends without a newline still yields its last line.
  if (!pending.empty()) lines_.push_back(pending);
  ended_ = true;
  SetEvent(event_);
}

bool Console::Next(std::string* line, bool* ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  *ended = ended_ && lines_.empty();
  if (lines_.empty()) return false;
  *line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

void Reply(const std::string& line) {
  std::string text = line + "\n";
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

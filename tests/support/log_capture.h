#pragma once
// Points the probe log at a fresh file for one test and reads it back.
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/probe_log.h"
#include "tests/support/temp_folder.h"

class LogCapture {
 public:
  LogCapture() : path_(folder_.Path(L"probe.log")) { OpenProbeLog(path_.c_str()); }
  // Before the folder goes with the file in it.
  ~LogCapture() { CloseProbeLog(); }
  // Every line of the file; with strip, the "[%9.3f] " prefix is removed where present.
  std::vector<std::string> Lines(bool strip = true) const {
    ProbeLogFlush();
    std::vector<std::string> lines;
    std::ifstream in(path_.c_str(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (strip && line.size() > 1 && line[0] == '[') {
        size_t end = line.find("] ");
        if (end != std::string::npos) line = line.substr(end + 2);
      }
      lines.push_back(line);
    }
    return lines;
  }
  std::string Raw() const {
    ProbeLogFlush();
    std::ifstream in(path_.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  TempFolder folder_{L"sabletint-log-"};
  std::wstring path_;
};

#pragma once
// The frames of a byte stream read by the rules alone, byte by byte: the messages ReadMessage must
// hand out for it. Built without coverage tracing (fuzz/CMakeLists.txt): its loops over every
// byte would cost most of each run and tell the fuzzer nothing about the code under test.
#include <cstddef>
#include <cstdint>
#include <vector>

struct Expected {
  int kind;
  std::vector<uint8_t> payload;
};

std::vector<Expected> ReadByRules(const uint8_t* data, size_t size);

// What the benchmarks share: the picture they put, the floor of reading it once, the median of
// repeated timings and the verdict printed beside a goal. Built natively and for Windows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// A w x h RGBA picture with what photographs and renders have: smooth shading, fine detail, flat
// areas and a transparent surround with soft edges. The same seed every time, so that every run
// and every benchmark puts the same pixels.
inline std::vector<uint8_t> MakeBenchPicture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  std::mt19937 rng(42);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      const int noise = int(rng() % 24);
      q[0] = uint8_t(std::min(255.0, 255 * u * 0.8 + noise));
      q[1] = uint8_t(std::min(255.0, 128 + 100 * std::sin(9 * u + 5 * v) + noise / 2));
      q[2] = uint8_t(std::min(255.0, 255 * (1 - v) * 0.7 + noise));
      const double d = std::hypot(u - 0.5, v - 0.45);
      q[3] = d < 0.38 ? 255 : d > 0.42 ? 0 : uint8_t(255 * (0.42 - d) / 0.04);
    }
  return p;
}

// Reads every byte of the picture once, 32 bytes a step: the floor of any put of it on one
// thread. The caller keeps the sum alive so that the reads are not optimised away.
inline uint64_t ReadPictureOnce(const std::vector<uint8_t>& pic) {
  uint64_t s = 0;
  const uint64_t* p = reinterpret_cast<const uint64_t*>(pic.data());
  for (size_t i = 0; i + 4 <= pic.size() / 8; i += 4) s += p[i] ^ p[i + 1] ^ p[i + 2] ^ p[i + 3];
  return s;
}

// The middle one of the figures (the upper middle of an even count).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Colours only for a terminal, so that logs and pipes get plain text.
inline bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

// What is printed beside a goal: whether the figure meets it.
inline const char* Verdict(bool met, bool colour) {
  if (!colour) return met ? "met" : "NOT met";
  return met ? "\033[32mmet\033[0m" : "\033[31mNOT met\033[0m";
}

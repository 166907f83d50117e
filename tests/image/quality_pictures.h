// The pictures the encoders' quality is compared on, made here so that every run, benchmark and
// test sees the same pixels: a plasma fractal, a photo-like scene, and colours under alpha 0..7.
// (The benchmarks' generated picture is MakeBenchPicture in bench_report.h.)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quality_pictures {

inline uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  return h ^ (h >> 15);
}

// Diamond-square over a (2^k + 1)² grid, one per channel, cropped to w x h; opaque.
inline std::vector<uint8_t> Plasma(int w, int h, uint32_t seed = 1) {
  int n = 1;
  while (n + 1 < std::max(w, h)) n *= 2;
  const int side = n + 1;
  std::vector<uint8_t> out(size_t(w) * h * 4);
  std::vector<float> g(size_t(side) * side);
  for (int ch = 0; ch < 3; ++ch) {
    auto at = [&](int x, int y) -> float& { return g[size_t(y) * side + x]; };
    auto rnd = [&](int x, int y, float amp) {
      return (float(Hash(uint32_t(x), uint32_t(y), seed * 3 + ch) % 2001) / 1000.0f - 1.0f) * amp;
    };
    at(0, 0) = 128 + rnd(0, 0, 100), at(n, 0) = 128 + rnd(n, 0, 100);
    at(0, n) = 128 + rnd(0, n, 100), at(n, n) = 128 + rnd(n, n, 100);
    float amp = 110;
    for (int step = n; step > 1; step /= 2, amp *= 0.55f) {
      const int half = step / 2;
      for (int y = half; y < side; y += step)
        for (int x = half; x < side; x += step)
          at(x, y) =
              (at(x - half, y - half) + at(x + half, y - half) + at(x - half, y + half) + at(x + half, y + half)) / 4 +
              rnd(x, y, amp);
      for (int y = 0; y < side; y += half)
        for (int x = (y / half) % 2 == 0 ? half : 0; x < side; x += step) {
          float s = 0;
          int c = 0;
          if (x >= half) s += at(x - half, y), ++c;
          if (x + half < side) s += at(x + half, y), ++c;
          if (y >= half) s += at(x, y - half), ++c;
          if (y + half < side) s += at(x, y + half), ++c;
          at(x, y) = s / float(c) + rnd(x, y, amp);
        }
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out[(size_t(y) * w + x) * 4 + ch] = uint8_t(std::clamp(at(x, y), 0.0f, 255.0f));
  }
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

// Smooth value noise of a few octaves, 0..1.
inline float Noise(float x, float y, uint32_t seed, int octaves) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int o = 0; o < octaves; ++o, x *= 2, y *= 2, amp *= 0.5f) {
    const int xi = int(std::floor(x)), yi = int(std::floor(y));
    const float fx = x - float(xi), fy = y - float(yi);
    const float sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    auto v = [&](int a, int b) { return float(Hash(uint32_t(a), uint32_t(b), seed + o) & 0xFFFF) / 65535.0f; };
    const float top = v(xi, yi) + (v(xi + 1, yi) - v(xi, yi)) * sx;
    const float bottom = v(xi, yi + 1) + (v(xi + 1, yi + 1) - v(xi, yi + 1)) * sx;
    sum += amp * (top + (bottom - top) * sy);
    norm += amp;
  }
  return sum / norm;
}

// What a photograph of a figure against a backdrop has: a soft lit backdrop, a body with skin-like
// shading and hard outlines, textured cloth, fine sensor grain; a soft-edged cut-out alpha with
// hair-like wisps.
inline std::vector<uint8_t> PhotoLike(int w, int h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = float(x) / float(w), v = float(y) / float(h);
      float r, g, b;
      const float light = 0.55f + 0.45f * Noise(u * 3, v * 3, 11, 3);
      r = 40 + 90 * light, g = 60 + 80 * light, b = 90 + 110 * light * (1 - 0.5f * v);  // backdrop
      const float body = std::hypot((u - 0.5f) / 0.22f, (v - 0.55f) / 0.42f);
      const float head = std::hypot((u - 0.5f) / 0.09f, (v - 0.2f) / 0.11f);
      float a = 0.15f;
      if (body < 1 || head < 1) {
        const float shade = 0.6f + 0.4f * std::cos(3.0f * (u - 0.45f)) * (1 - 0.3f * v);
        if (head < 1 || v < 0.35f) {
          r = 225 * shade, g = 170 * shade, b = 140 * shade;  // skin
        } else {
          const float weave = 0.5f + 0.5f * std::sin(float(x) * 0.9f) * std::sin(float(y) * 0.9f);
          r = (150 + 60 * weave) * shade, g = (30 + 30 * weave) * shade, b = (40 + 20 * weave) * shade;  // cloth
        }
        a = 1;
      }
      const float edge = std::min(std::fabs(body - 1), std::fabs(head - 1));
      if (edge < 0.04f) a = std::max(a, 1 - edge / 0.04f) * (0.6f + 0.4f * Noise(u * 80, v * 80, 5, 2));
      const float grain = (float(Hash(uint32_t(x), uint32_t(y), 9) % 17) - 8.0f);
      auto px = [&](float c) { return uint8_t(std::clamp(c + grain, 0.0f, 255.0f)); };
      uint8_t* q = &out[(size_t(y) * w + x) * 4];
      q[0] = px(r), q[1] = px(g), q[2] = px(b);
      q[3] = uint8_t(std::clamp(a * 255.0f, 0.0f, 255.0f));
    }
  return out;
}

// The plasma's colours, every alpha 0..7: what a soft shadow or a glow's rim holds, and where an
// encoder that lets nearly transparent pixels lose their colour shows it.
inline std::vector<uint8_t> FaintAlpha(int w, int h) {
  std::vector<uint8_t> out = Plasma(w, h, 7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[(size_t(y) * w + x) * 4 + 3] = uint8_t(Hash(uint32_t(x / 3), uint32_t(y / 3), 4) % 8);
  return out;
}

}  // namespace quality_pictures

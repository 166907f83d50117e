// sabletint-encode: prepares a picture offline exactly as a put would write it into a render.
//
//   sabletint-encode [--raw WIDTHxHEIGHT] [--size N] [--mips M] [--format 77|78]
//                    [--place stretch|fill|fit] [--quality exact|best] INPUT OUTPUT.dds
//   sabletint-encode --decode INPUT.dds OUTPUT.png
//
// Reads a PNG or JPEG (or, with --raw, bare RGBA bytes), fits and encodes it for a square BC3
// render of N x N with M levels (defaults 1536, 11, 77) laid out as the device lays it out, and
// writes the DDS dump form (the legacy "DXT5" header for 77, which every DDS reader opens; the DX10
// header for 78: image/dds.h). A picture that is not square is stretched to the square, as the
// module does with a put of it, and the tool says so; --place fill cuts the middle square out of
// it, --place fit centres it on transparent borders, as the web tool's choices of the same names
// do. --quality best encodes as a put asking for best quality does (slower, closer to the
// picture), exact (the default) as every other put. --decode shows the top level of such a file
// as a PNG. Any problem is one line on standard error and a non-zero exit, and leaves no output
// file behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "image/bc3_decode.h"
#include "image/dds.h"
#include "image/image_fit.h"
#include "image/texture_layout.h"

namespace {

constexpr int32_t kMaxPictureSide = 8192;  // what a put accepts
constexpr int32_t kMaxTextureSide = 16384;

const char kUsage[] =
    "usage: sabletint-encode [--raw WIDTHxHEIGHT] [--size N] [--mips M] [--format 77|78]\n"
    "                        [--place stretch|fill|fit] [--quality exact|best] INPUT OUTPUT.dds\n"
    "       sabletint-encode --decode INPUT.dds OUTPUT.png\n"
    "Writes every level of an N x N BC3 render (defaults 1536, 11 levels, format 77) with the DDS\n"
    "header that the module's dumps have: legacy \"DXT5\" for 77, which every DDS reader opens,\n"
    "\"DX10\" for 78 (sRGB), which only newer readers do. A picture that is not square is stretched\n"
    "(stretch, the default, as a put of it would be); fill cuts the middle square out of it, fit\n"
    "centres it on transparent borders. --quality best encodes as a put asking for best quality\n"
    "does: slower, closer to the picture.\n";

enum class Place { kStretch, kFill, kFit };

// The square picture that fill or fit makes of a w x h one (malloc'd; side in *side), or nullptr
// when the memory cannot be had.
uint8_t* PlaceInSquare(const uint8_t* picture, int w, int h, Place place, int* side) {
  const int n = place == Place::kFill ? (w < h ? w : h) : (w > h ? w : h);
  uint8_t* out = static_cast<uint8_t*>(std::calloc(size_t(n) * size_t(n), 4));
  if (out == nullptr) return nullptr;
  for (int y = 0; y < n; ++y) {
    // fill: rows and columns of the picture from its middle square; fit: the picture's rows at
    // the middle of the square, the rest transparent (zeros).
    const int sy = place == Place::kFill ? y + (h - n) / 2 : y - (n - h) / 2;
    if (sy < 0 || sy >= h) continue;
    const int sx = place == Place::kFill ? (w - n) / 2 : 0;
    const int dx = place == Place::kFill ? 0 : (n - w) / 2;
    const int count = place == Place::kFill ? n : w;
    std::memcpy(out + (size_t(y) * n + dx) * 4, picture + (size_t(sy) * w + sx) * 4, size_t(count) * 4);
  }
  *side = n;
  return out;
}

int Fail(const std::string& line) {
  std::fprintf(stderr, "sabletint-encode: %s\n", line.c_str());
  return 1;
}

bool ParseInt(const char* s, int64_t lo, int64_t hi, int32_t* out) {
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = int32_t(v);
  return true;
}

// The whole file, malloc'd; nullptr with errno's text in *why when it cannot be read.
uint8_t* ReadFile(const char* path, uint64_t* size, std::string* why) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return nullptr;
  }
  uint64_t cap = 1 << 20, len = 0;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(cap));
  while (buf != nullptr) {
    len += std::fread(buf + len, 1, size_t(cap - len), f);
    if (len < cap) break;
    uint8_t* bigger = static_cast<uint8_t*>(std::realloc(buf, size_t(cap * 2)));
    if (bigger == nullptr) std::free(buf);
    buf = bigger;
    cap *= 2;
  }
  const bool bad = buf == nullptr || std::ferror(f);
  std::fclose(f);
  if (bad) {
    std::free(buf);
    *why = buf == nullptr ? "out of memory" : "read error";
    return nullptr;
  }
  *size = len;
  return buf;
}

// Writes next to the target and renames, so a failed run leaves no partial output.
bool WriteFileAtomically(const char* path, const uint8_t* data, uint64_t size, std::string* why) {
  const std::string tmp = std::string(path) + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    *why = std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(data, 1, size_t(size), f) == size_t(size);
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) {
    std::remove(tmp.c_str());
    *why = "write error";
    return false;
  }
  std::remove(path);  // Windows' rename does not replace
  if (std::rename(tmp.c_str(), path) != 0) {
    *why = std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

void CollectPng(void* context, void* data, int size) {
  std::string* s = static_cast<std::string*>(context);
  s->append(static_cast<const char*>(data), size_t(size));
}

int Decode(const char* in_path, const char* out_path) {
  uint64_t size = 0;
  std::string why;
  uint8_t* file = ReadFile(in_path, &size, &why);
  if (file == nullptr) return Fail("cannot read '" + std::string(in_path) + "': " + why);
  DdsInfo info;
  if (!ParseDds(file, size, &info)) {
    std::free(file);
    return Fail("'" + std::string(in_path) + "' is not a BC3 DDS file");
  }
  const uint32_t across = (info.width + 3) / 4, down = (info.height + 3) / 4;
  uint8_t* rgba = static_cast<uint8_t*>(std::malloc(size_t(info.width) * info.height * 4));
  if (rgba == nullptr) {
    std::free(file);
    return Fail("out of memory");
  }
  for (uint32_t by = 0; by < down; ++by)
    for (uint32_t bx = 0; bx < across; ++bx) {
      uint8_t px[64];
      DecodeBc3Block(file + info.data_offset + (uint64_t(by) * across + bx) * 16, px);
      for (uint32_t p = 0; p < 16; ++p) {
        const uint32_t x = bx * 4 + p % 4, y = by * 4 + p / 4;
        if (x < info.width && y < info.height) std::memcpy(rgba + (uint64_t(y) * info.width + x) * 4, px + 4 * p, 4);
      }
    }
  std::free(file);
  std::string png;
  const int ok =
      stbi_write_png_to_func(CollectPng, &png, int(info.width), int(info.height), 4, rgba, int(info.width * 4));
  std::free(rgba);
  if (!ok) return Fail("cannot encode the PNG");
  if (!WriteFileAtomically(out_path, reinterpret_cast<const uint8_t*>(png.data()), png.size(), &why))
    return Fail("cannot write '" + std::string(out_path) + "': " + why);
  return 0;
}

// What the command line asks for.
struct Options {
  int32_t raw_w = 0, raw_h = 0;  // with raw: the bare RGBA picture's size
  int32_t size = 1536, mips = 11, format = 77;
  bool raw = false, size_given = false, mips_given = false, place_given = false;
  Place place = Place::kStretch;
  Bc3Quality quality = Bc3Quality::kExact;
  const char* paths[2] = {nullptr, nullptr};  // INPUT, OUTPUT.dds
};

int FailWithUsage(const std::string& line) {
  std::fputs(kUsage, stderr);
  return Fail(line);
}

// 0 with the options read, else the exit code after the line on stderr.
int ParseOptions(int argc, char** argv, Options* o) {
  int npaths = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--raw" && has_value) {
      const std::string v = argv[++i];
      const size_t x = v.find('x');
      if (x == std::string::npos || !ParseInt(v.substr(0, x).c_str(), 1, kMaxPictureSide, &o->raw_w) ||
          !ParseInt(v.substr(x + 1).c_str(), 1, kMaxPictureSide, &o->raw_h))
        return Fail("--raw wants WIDTHxHEIGHT, each 1 to 8192, not '" + v + "'");
      o->raw = true;
    } else if (a == "--size" && has_value) {
      if (!ParseInt(argv[++i], 1, kMaxTextureSide, &o->size))
        return Fail("--size wants 1 to 16384, not '" + std::string(argv[i]) + "'");
      o->size_given = true;
    } else if (a == "--mips" && has_value) {
      if (!ParseInt(argv[++i], 1, 16, &o->mips))
        return Fail("--mips wants 1 to 16, not '" + std::string(argv[i]) + "'");
      o->mips_given = true;
    } else if (a == "--format" && has_value) {
      if (!ParseInt(argv[++i], 77, 78, &o->format))
        return Fail("--format wants 77 (BC3) or 78 (BC3 sRGB), not '" + std::string(argv[i]) + "'");
    } else if (a == "--quality" && has_value) {
      const std::string v = argv[++i];
      if (v != "exact" && v != "best") return Fail("--quality wants exact or best, not '" + v + "'");
      o->quality = v == "best" ? Bc3Quality::kBest : Bc3Quality::kExact;
    } else if (a == "--place" && has_value) {
      const std::string v = argv[++i];
      if (v == "stretch") {
        o->place = Place::kStretch;
      } else if (v == "fill") {
        o->place = Place::kFill;
      } else if (v == "fit") {
        o->place = Place::kFit;
      } else {
        return Fail("--place wants stretch, fill or fit, not '" + v + "'");
      }
      o->place_given = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return FailWithUsage("unknown or incomplete option '" + a + "'");
    } else if (npaths < 2) {
      o->paths[npaths++] = argv[i];
    } else {
      return FailWithUsage("too many arguments");
    }
  }
  if (npaths != 2) return FailWithUsage("an INPUT and an OUTPUT.dds are needed");
  int32_t full_chain = 1;
  while ((o->size >> full_chain) > 0) ++full_chain;
  if (o->size_given && !o->mips_given && o->mips > full_chain) o->mips = full_chain;
  if (o->mips > full_chain)
    return Fail("--mips " + std::to_string(o->mips) + " is more than a " + std::to_string(o->size) + " texture has (" +
                std::to_string(full_chain) + ")");
  return 0;
}

// The input as RGBA pixels. 0 with the picture (free it with FreePicture), else the exit code after
// the line on stderr.
int LoadPicture(const Options& o, uint8_t** picture, int* w, int* h) {
  const char* path = o.paths[0];
  uint64_t file_size = 0;
  std::string why;
  uint8_t* file = ReadFile(path, &file_size, &why);
  if (file == nullptr) return Fail("cannot read '" + std::string(path) + "': " + why);
  if (o.raw) {
    const uint64_t want = uint64_t(o.raw_w) * uint64_t(o.raw_h) * 4;
    if (file_size != want) {
      std::free(file);
      return Fail("'" + std::string(path) + "' has " + std::to_string(file_size) + " bytes, but " +
                  std::to_string(o.raw_w) + "x" + std::to_string(o.raw_h) + " RGBA needs " + std::to_string(want));
    }
    *picture = file;
    *w = o.raw_w;
    *h = o.raw_h;
    return 0;
  }
  int channels = 0;
  if (file_size > uint64_t(INT32_MAX) || !stbi_info_from_memory(file, int(file_size), w, h, &channels)) {
    std::free(file);
    return Fail("'" + std::string(path) + "' is not a readable PNG or JPEG");
  }
  if (*w < 1 || *h < 1 || *w > kMaxPictureSide || *h > kMaxPictureSide) {
    std::free(file);
    return Fail("'" + std::string(path) + "' is " + std::to_string(*w) + "x" + std::to_string(*h) +
                "; pictures may be 1 to 8192 on a side");
  }
  *picture = stbi_load_from_memory(file, int(file_size), w, h, &channels, 4);
  std::free(file);
  if (*picture == nullptr) return Fail("'" + std::string(path) + "' cannot be decoded: " + stbi_failure_reason());
  return 0;
}

void FreePicture(const Options& o, uint8_t* picture) {
  if (o.raw)
    std::free(picture);
  else
    stbi_image_free(picture);
}

// The render's contents for the picture (malloc'd), placed in the square as asked; nullptr when
// the memory cannot be had.
uint8_t* EncodeRender(const Options& o, const uint8_t* picture, int w, int h, const TextureLayout& layout) {
  if (w == h || o.place == Place::kStretch) {
    if (w != h && !o.place_given)
      std::fprintf(stderr,
                   "sabletint-encode: the %dx%d picture is stretched to the square %dx%d (--place fill or fit "
                   "keeps its shape)\n",
                   w, h, o.size, o.size);
    return EncodeMipChain(picture, w, h, layout, o.quality);
  }
  int side = 0;
  uint8_t* square = PlaceInSquare(picture, w, h, o.place, &side);
  if (square == nullptr) return nullptr;
  uint8_t* contents = EncodeMipChain(square, side, side, layout, o.quality);
  std::free(square);
  return contents;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--decode") == 0) return Decode(argv[2], argv[3]);
  Options o;
  if (const int failed = ParseOptions(argc, argv, &o)) return failed;
  uint8_t* picture = nullptr;
  int w = 0, h = 0;
  if (const int failed = LoadPicture(o, &picture, &w, &h)) return failed;
  TextureLayout layout;
  ComputeBc3Layout(uint64_t(o.size), uint32_t(o.size), uint32_t(o.mips), uint32_t(o.format), &layout);
  uint8_t* contents = EncodeRender(o, picture, w, h, layout);
  FreePicture(o, picture);
  if (contents == nullptr) return Fail("out of memory");
  uint64_t dds_size = 0;
  uint8_t* dds = BuildDdsDump(layout, contents, &dds_size);
  std::free(contents);
  if (dds == nullptr) return Fail("out of memory");
  std::string why;
  const bool ok = WriteFileAtomically(o.paths[1], dds, dds_size, &why);
  std::free(dds);
  if (!ok) return Fail("cannot write '" + std::string(o.paths[1]) + "': " + why);
  return 0;
}

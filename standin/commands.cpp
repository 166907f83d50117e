#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "standin/app.h"
#include "standin/roster.h"

namespace {

// Whole-word decimal parse; false on anything else.
bool ParseInt(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

std::string Error(const std::string& what) { return "error: " + what; }

// FNV-1a, 64 bits, over the rows as read (the packed rows carry no pitch padding).
uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::string Digest(App& app, int number, long long mip) {
  ID3D12Resource* texture = app.scene.Texture(number);
  if (!texture) return Error("wrestler " + std::to_string(number) + " is not loaded");
  D3D12_RESOURCE_DESC desc = texture->GetDesc();
  if (mip >= desc.MipLevels)
    return Error("mip " + std::to_string(mip) + " beyond " + std::to_string(desc.MipLevels) + " levels");
  PackedMip read;
  std::string error = app.gpu.Read(texture, static_cast<UINT>(mip), &read, app.scene.State(number));
  if (!error.empty()) return Error(error);
  char text[32];
  snprintf(text, sizeof text, "ok %016llx", static_cast<unsigned long long>(Fnv1a64(read.bytes)));
  return text;
}

// The next frame drawn through the named copy method, read back from the GPU and written to `path`
// as a binary PPM (P6, 8 bits a channel).
std::string Grab(App& app, const std::string& kind, const std::string& path) {
  if (!app.renderer.ready()) return Error("no pipeline (" + app.frame_error + ")");
  FramePixels frame;
  bool ranges = false;
  for (int i = 0; i < 16 && frame.pixels.empty(); ++i) {
    ranges = app.NextFrameCopiesRanges();
    bool wanted = kind == "any" || (kind == "copies") == ranges;
    app.Frame(wanted ? &frame : nullptr);
  }
  if (frame.pixels.empty())
    return Error("frame not drawn" + (app.frame_error.empty() ? "" : " (" + app.frame_error + ")"));
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return Error("cannot write " + path);
  fprintf(file, "P6\n%u %u\n255\n", frame.width, frame.height);
  std::vector<uint8_t> rgb(frame.pixels.size() * 3);
  for (size_t i = 0; i < frame.pixels.size(); ++i) {
    rgb[i * 3 + 0] = uint8_t(frame.pixels[i] >> 16);
    rgb[i * 3 + 1] = uint8_t(frame.pixels[i] >> 8);
    rgb[i * 3 + 2] = uint8_t(frame.pixels[i]);
  }
  bool written = fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
  written = fclose(file) == 0 && written;
  if (!written) return Error("cannot write " + path);
  return "ok " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " " +
         (ranges ? "copies" : "simple");
}

// A command line as its handler sees it: the words after the command's name, and the line whole
// (`grab` takes a path that may hold spaces).
struct Request {
  std::vector<std::string> args;
  std::string line;
};

// A handler's answer: the reply, or nothing when the words do not fit the command (the table's
// usage then answers).
using Answer = std::optional<std::string>;

// The commands that work without the device are known by their name and their count of words
// together: with another count of words the line names no command.
std::string NotACommand(const Request& request) { return Error("unknown command: " + request.line); }

std::string Ok(const std::string& error) { return error.empty() ? "ok" : Error(error); }

Answer OnQuit(App& app, const Request& request) {
  if (!request.args.empty()) return NotACommand(request);
  app.quit = true;
  return "ok";
}

Answer OnExport(App& app, const Request& request) {
  if (request.args.size() != 1) return NotACommand(request);
  const std::string& which = request.args[0];
  const char* name = which == "mark"      ? "SabletintProbe_Mark"
                     : which == "summary" ? "SabletintProbe_Summary"
                     : which == "swap"    ? "SabletintProbe_Swap"
                     : which == "restore" ? "SabletintProbe_Restore"
                                          : nullptr;
  if (!name) return std::nullopt;
  if (!app.module) return Error("module not loaded");
  auto fn = reinterpret_cast<int(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(app.module, name)));
  if (!fn) return Error(std::string("module has no export ") + name);
  return "ok " + std::to_string(fn());
}

Answer OnWait(App& app, const Request& request) {
  long long ms = 0;
  if (request.args.size() != 1 || !ParseInt(request.args[0], 0, 600000, &ms)) return std::nullopt;
  app.RunFor(static_cast<DWORD>(ms));
  return "ok";
}

Answer OnState(App& app, const Request& request) {
  if (!request.args.empty()) return NotACommand(request);
  std::string reply = "ok shown=" + std::to_string(app.scene.shown()) + " loaded=";
  std::vector<int> loaded = app.scene.Loaded();
  for (size_t i = 0; i < loaded.size(); ++i) reply += (i ? "," : "") + std::to_string(loaded[i]);
  return reply;
}

Answer OnHold(App& app, const Request& request) {
  if (!request.args.empty()) return NotACommand(request);
  app.held = true;
  return "ok";
}

Answer OnPresents(App& app, const Request& request) {
  if (!request.args.empty()) return NotACommand(request);
  return "ok " + std::to_string(app.renderer.present_count());
}

Answer OnWindow(App& app, const Request& request) {
  if (request.args.size() > 1) return NotACommand(request);
  if (request.args.size() == 1) {
    if (request.args[0] != "replace") return std::nullopt;
    // A swap chain is bound to its window for good: the game makes a new one for the new window.
    const bool presenting = app.renderer.presents();
    if (presenting) app.renderer.StopPresenting();
    if (!app.window.Replace()) {
      DWORD replace_error = GetLastError();
      if (presenting) app.renderer.StartPresenting(app.window.hwnd());
      return Error("could not create the window (error " + std::to_string(replace_error) + ")");
    }
    if (presenting) {
      std::string error = app.renderer.StartPresenting(app.window.hwnd());
      if (!error.empty()) return Error("frames not presented in the new window: " + error);
    }
    app.displayed = -1;  // the new window gets the current frame at once
  }
  char text[32];
  snprintf(text, sizeof text, "ok %016llX",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(app.window.hwnd())));
  return text;
}

Answer OnSelfTest(App& app, const Request& request) {
  if (!request.args.empty()) return std::nullopt;
  return SelfTest(app);
}

Answer OnDecoys(App& app, const Request& request) {
  if (!request.args.empty()) return std::nullopt;
  return MakeDecoys(app);
}

Answer OnHide(App& app, const Request& request) {
  if (!request.args.empty()) return std::nullopt;
  app.scene.Hide();
  return "ok";
}

// A wrestler's number, the one word of `release` and `redraw` and the first of `show`.
bool ParseWrestler(const std::string& word, long long* number) { return ParseInt(word, 1, WrestlerCount(), number); }

std::string WrestlerRange() { return "(1.." + std::to_string(WrestlerCount()) + ")"; }

Answer OnShow(App& app, const Request& request) {
  const std::vector<std::string>& args = request.args;
  // A count of words that fits neither form gets the short form's usage.
  if (args.size() != 1 && args.size() != 3) return Error("usage: show N " + WrestlerRange());
  long long number = 0;
  CreateVia via = app.default_via;
  if (!ParseWrestler(args[0], &number) || (args.size() == 3 && (args[1] != "via" || !ParseCreateVia(args[2], &via))))
    return std::nullopt;
  return Ok(app.scene.Show(int(number), via));
}

Answer OnRelease(App& app, const Request& request) {
  long long number = 0;
  if (request.args.size() != 1 || !ParseWrestler(request.args[0], &number)) return std::nullopt;
  return Ok(app.scene.Release(int(number)));
}

Answer OnRedraw(App& app, const Request& request) {
  long long number = 0;
  if (request.args.size() != 1 || !ParseWrestler(request.args[0], &number)) return std::nullopt;
  return Ok(app.scene.Redraw(int(number)));
}

Answer OnFillDelay(App& app, const Request& request) {
  long long ms = 0;
  if (request.args.size() != 1 || !ParseInt(request.args[0], 0, 600000, &ms)) return std::nullopt;
  app.scene.SetFillDelay(static_cast<DWORD>(ms));
  return "ok";
}

Answer OnStateSrv(App& app, const Request& request) {
  if (!request.args.empty()) return std::nullopt;
  return Ok(app.scene.KeepInShaderState());
}

Answer OnGrab(App& app, const Request& request) {
  const std::string& line = request.line;
  const std::vector<std::string>& args = request.args;
  // The path is the rest of the line after the method, spaces within it kept.
  size_t at = line.find_first_not_of(" \t", line.find("grab") + 4);
  at = at == std::string::npos ? at : line.find_first_not_of(" \t", line.find_first_of(" \t", at));
  if (args.size() < 2 || (args[0] != "simple" && args[0] != "copies" && args[0] != "any") || at == std::string::npos)
    return std::nullopt;
  std::string path = line.substr(at);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.pop_back();
  return Grab(app, args[0], path);
}

Answer OnDigest(App& app, const Request& request) {
  const std::vector<std::string>& args = request.args;
  long long number = 0, mip = 0;
  if (args.size() < 1 || args.size() > 2 || !ParseWrestler(args[0], &number) ||
      (args.size() == 2 && !ParseInt(args[1], 0, 15, &mip)))
    return std::nullopt;
  return Digest(app, int(number), mip);
}

Answer OnStress(App& app, const Request& request) {
  const std::vector<std::string>& args = request.args;
  long long threads = 0, count = 0;
  if (args.size() != 2 || !ParseInt(args[0], 1, 64, &threads) || !ParseInt(args[1], 1, 100000, &count))
    return std::nullopt;
  return Stress(app, int(threads), int(count));
}

struct Command {
  const char* name;
  Answer (*run)(App& app, const Request& request);
  // Answered "no device (…)" when the device could not be made.
  bool needs_device;
  // The reply after "error: usage: " when the handler finds the words do not fit; without one,
  // "error: bad arguments: LINE".
  std::string usage;
};

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"quit", OnQuit, false, ""},
      {"export", OnExport, false, "export mark|summary|swap|restore"},
      {"wait", OnWait, false, "wait MS"},
      {"state", OnState, false, ""},
      {"hold", OnHold, false, ""},
      {"presents", OnPresents, false, ""},
      {"window", OnWindow, false, "window [replace]"},
      {"selftest", OnSelfTest, true, ""},
      {"show", OnShow, true,
       "show N [via committed|committed1|committed2|placed1] (N 1.." + std::to_string(WrestlerCount()) + ")"},
      {"hide", OnHide, true, ""},
      {"release", OnRelease, true, "release N " + WrestlerRange()},
      {"decoys", OnDecoys, true, ""},
      {"digest", OnDigest, true, "digest N [MIP]"},
      {"stress", OnStress, true, "stress THREADS COUNT (1..64, 1..100000)"},
      {"grab", OnGrab, true, "grab simple|copies|any PATH"},
      {"redraw", OnRedraw, true, "redraw N " + WrestlerRange()},
      {"state-srv", OnStateSrv, true, ""},
      {"fill-delay", OnFillDelay, true, "fill-delay MS (0..600000)"},
  };
  return commands;
}

}  // namespace

std::string RunCommand(App& app, const std::string& line) {
  std::istringstream in(line);
  Request request;
  request.line = line;
  std::string name;
  if (!(in >> name)) return Error("empty command");
  for (std::string word; in >> word;) request.args.push_back(word);
  for (const Command& command : Commands()) {
    if (name != command.name) continue;
    if (command.needs_device && !app.gpu_error.empty()) return Error("no device (" + app.gpu_error + ")");
    Answer answer = command.run(app, request);
    if (answer) return *answer;
    return Error(command.usage.empty() ? "bad arguments: " + line : "usage: " + command.usage);
  }
  return Error("unknown command: " + line);
}

#include <cstdio>
#include <cstdlib>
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

std::string Export(App& app, const std::string& which) {
  const char* name = which == "mark"      ? "SabletintProbe_Mark"
                     : which == "summary" ? "SabletintProbe_Summary"
                     : which == "swap"    ? "SabletintProbe_Swap"
                     : which == "restore" ? "SabletintProbe_Restore"
                                          : nullptr;
  if (!name) return Error("usage: export mark|summary|swap|restore");
  if (!app.module) return Error("module not loaded");
  auto fn = reinterpret_cast<int(__cdecl*)()>(reinterpret_cast<void*>(GetProcAddress(app.module, name)));
  if (!fn) return Error(std::string("module has no export ") + name);
  return "ok " + std::to_string(fn());
}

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

std::string State(App& app) {
  std::string reply = "ok shown=" + std::to_string(app.scene.shown()) + " loaded=";
  std::vector<int> loaded = app.scene.Loaded();
  for (size_t i = 0; i < loaded.size(); ++i) reply += (i ? "," : "") + std::to_string(loaded[i]);
  return reply;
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

}  // namespace

std::string RunCommand(App& app, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return Error("empty command");
  const std::string& cmd = words[0];
  const size_t args = words.size() - 1;
  long long a = 0, b = 0;

  if (cmd == "quit" && args == 0) {
    app.quit = true;
    return "ok";
  }
  if (cmd == "export" && args == 1) return Export(app, words[1]);
  if (cmd == "wait") {
    if (args != 1 || !ParseInt(words[1], 0, 600000, &a)) return Error("usage: wait MS");
    app.RunFor(static_cast<DWORD>(a));
    return "ok";
  }
  if (cmd == "state" && args == 0) return State(app);
  if (cmd == "hold" && args == 0) {
    app.held = true;
    return "ok";
  }
  if (cmd == "presents" && args == 0) return "ok " + std::to_string(app.renderer.present_count());
  if (cmd == "window" && args <= 1) {
    if (args == 1 && words[1] != "replace") return Error("usage: window [replace]");
    if (args == 1) {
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

  // Everything below needs the device.
  static const char* const kDeviceCommands[] = {"selftest", "show", "hide",   "release",   "decoys",    "digest",
                                                "stress",   "grab", "redraw", "state-srv", "fill-delay"};
  bool known = false;
  for (const char* c : kDeviceCommands) known = known || cmd == c;
  if (!known) return Error("unknown command: " + line);
  if (!app.gpu_error.empty()) return Error("no device (" + app.gpu_error + ")");

  if (cmd == "selftest" && args == 0) return SelfTest(app);
  if (cmd == "decoys" && args == 0) return MakeDecoys(app);
  if (cmd == "hide" && args == 0) {
    app.scene.Hide();
    return "ok";
  }
  if (cmd == "show" && (args == 1 || args == 3)) {
    CreateVia via = app.default_via;
    if (!ParseInt(words[1], 1, WrestlerCount(), &a) ||
        (args == 3 && (words[2] != "via" || !ParseCreateVia(words[3], &via))))
      return Error("usage: show N [via committed|committed1|committed2|placed1] (N 1.." +
                   std::to_string(WrestlerCount()) + ")");
    std::string error = app.scene.Show(int(a), via);
    return error.empty() ? "ok" : Error(error);
  }
  if (cmd == "show" || cmd == "release" || cmd == "redraw") {
    if (args != 1 || !ParseInt(words[1], 1, WrestlerCount(), &a))
      return Error("usage: " + cmd + " N (1.." + std::to_string(WrestlerCount()) + ")");
    std::string error = cmd == "release" ? app.scene.Release(int(a)) : app.scene.Redraw(int(a));
    return error.empty() ? "ok" : Error(error);
  }
  if (cmd == "fill-delay") {
    if (args != 1 || !ParseInt(words[1], 0, 600000, &a)) return Error("usage: fill-delay MS (0..600000)");
    app.scene.SetFillDelay(static_cast<DWORD>(a));
    return "ok";
  }
  if (cmd == "state-srv" && args == 0) {
    std::string error = app.scene.KeepInShaderState();
    return error.empty() ? "ok" : Error(error);
  }
  if (cmd == "grab") {
    size_t at = line.find_first_not_of(" \t", line.find("grab") + 4);
    at = at == std::string::npos ? at : line.find_first_not_of(" \t", line.find_first_of(" \t", at));
    if (args < 2 || (words[1] != "simple" && words[1] != "copies" && words[1] != "any") || at == std::string::npos)
      return Error("usage: grab simple|copies|any PATH");
    std::string path = line.substr(at);
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.pop_back();
    return Grab(app, words[1], path);
  }
  if (cmd == "digest") {
    if (args < 1 || args > 2 || !ParseInt(words[1], 1, WrestlerCount(), &a) ||
        (args == 2 && !ParseInt(words[2], 0, 15, &b)))
      return Error("usage: digest N [MIP]");
    return Digest(app, int(a), b);
  }
  if (cmd == "stress") {
    if (args != 2 || !ParseInt(words[1], 1, 64, &a) || !ParseInt(words[2], 1, 100000, &b))
      return Error("usage: stress THREADS COUNT (1..64, 1..100000)");
    return Stress(app, int(a), int(b));
  }
  return Error("bad arguments: " + line);
}

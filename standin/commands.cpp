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
  if (mip >= desc.MipLevels) return Error("mip " + std::to_string(mip) + " beyond " + std::to_string(desc.MipLevels) + " levels");
  PackedMip read;
  std::string error = app.gpu.Read(texture, static_cast<UINT>(mip), &read);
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

  // Everything below needs the device.
  static const char* const kDeviceCommands[] = {"selftest", "show", "hide", "release", "decoys", "digest", "stress"};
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
  if (cmd == "show" || cmd == "release") {
    if (args != 1 || !ParseInt(words[1], 1, WrestlerCount(), &a))
      return Error("usage: " + cmd + " N (1.." + std::to_string(WrestlerCount()) + ")");
    std::string error = cmd == "show" ? app.scene.Show(int(a)) : app.scene.Release(int(a));
    return error.empty() ? "ok" : Error(error);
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

#include "hooks/game_device.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace {

constexpr int kMaxModules = 1024;

// The runtime's D3D12CreateDevice, as the import tables held it or a lookup by name returned it.
std::atomic<PFN_D3D12_CREATE_DEVICE> g_runtime_create{nullptr};

using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);
// The system's GetProcAddress, which the lookups the catch sees are passed on to.
std::atomic<GetProcAddressFn> g_runtime_lookup{nullptr};

// The first device the game made, with the catch's reference, until the worker takes it. Once taken
// (or given up) it holds kCatchClosed for good: a device made later has no taker, so the catch then
// keeps no reference to it, which would hold the game's device alive for the rest of the process.
const auto kCatchClosed = reinterpret_cast<ID3D12Device*>(uintptr_t{1});
std::atomic<ID3D12Device*> g_caught{nullptr};

HRESULT WINAPI CatchCreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL level, REFIID iid, void** device) {
  PFN_D3D12_CREATE_DEVICE runtime = g_runtime_create.load(std::memory_order_acquire);
  HRESULT hr = runtime(adapter, level, iid, device);
  // A null result pointer only asks whether a device could be made. Only the first device counts:
  // later ones share its tables.
  if (FAILED(hr) || !device || !*device || g_caught.load(std::memory_order_acquire)) return hr;
  ID3D12Device* base = nullptr;
  auto* made = static_cast<IUnknown*>(*device);
  if (FAILED(made->QueryInterface(__uuidof(ID3D12Device), reinterpret_cast<void**>(&base))) || !base) return hr;
  ID3D12Device* empty = nullptr;
  if (!g_caught.compare_exchange_strong(empty, base, std::memory_order_acq_rel)) base->Release();
  return hr;
}

// A game that loads d3d12.dll itself finds D3D12CreateDevice by name (delay-loaded imports do the
// same): that lookup hands out the catch, and every other one is passed on unchanged.
FARPROC WINAPI CatchGetProcAddress(HMODULE module, LPCSTR name) {
  FARPROC found = g_runtime_lookup.load(std::memory_order_acquire)(module, name);
  if (!found || !module || module != GetModuleHandleW(L"d3d12.dll")) return found;
  auto runtime = reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(
      reinterpret_cast<void*>(g_runtime_lookup.load(std::memory_order_relaxed)(module, "D3D12CreateDevice")));
  if (reinterpret_cast<void*>(found) != reinterpret_cast<void*>(runtime)) return found;
  // Stored before the catch is handed out, which calls it. Every lookup finds the same function.
  g_runtime_create.store(runtime, std::memory_order_release);
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CatchCreateDevice));
}

bool PointsInto(DWORD rva, DWORD size, DWORD image_size) {
  return rva != 0 && rva < image_size && size <= image_size - rva;
}

// Writes `catcher` into every import entry of `module` that holds one of `runtime` (a null ends it).
int PatchImports(HMODULE module, void* const* runtime, void* catcher) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return 0;
  const DWORD image_size = nt->OptionalHeader.SizeOfImage;
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!PointsInto(directory.VirtualAddress, sizeof(IMAGE_IMPORT_DESCRIPTOR), image_size)) return 0;
  int patched = 0;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name && import->FirstThunk; ++import) {
    if (!PointsInto(import->FirstThunk, sizeof(IMAGE_THUNK_DATA), image_size)) break;
    // Entries are matched by the address they hold, so names, ordinals and forwarders all count;
    // a table the loader has not filled yet holds no such address.
    for (auto* entry = reinterpret_cast<void**>(base + import->FirstThunk); *entry; ++entry) {
      bool held = false;
      for (void* const* r = runtime; *r; ++r) held |= *entry == *r;
      if (!held) continue;
      DWORD old_protect = 0;
      if (!VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &old_protect)) continue;
      InterlockedExchangePointer(entry, catcher);
      DWORD ignored = 0;
      VirtualProtect(entry, sizeof(void*), old_protect, &ignored);
      ++patched;
    }
  }
  return patched;
}

}  // namespace

int CatchGameDeviceCreation() {
  static HMODULE modules[kMaxModules];
  DWORD bytes = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return 0;
  const DWORD count = bytes / sizeof(HMODULE) < kMaxModules ? bytes / sizeof(HMODULE) : kMaxModules;
  int patched = 0;

  // Imports of D3D12CreateDevice itself, when d3d12.dll is already loaded.
  if (HMODULE d3d12 = GetModuleHandleW(L"d3d12.dll")) {
    void* runtime[] = {reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12CreateDevice")), nullptr};
    if (runtime[0]) {
      // Stored before any entry leads to the catch, which calls it.
      g_runtime_create.store(reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(runtime[0]), std::memory_order_release);
      for (DWORD i = 0; i < count; ++i)
        patched += PatchImports(modules[i], runtime, reinterpret_cast<void*>(&CatchCreateDevice));
    }
  }

  // Lookups by name, for a game that loads d3d12.dll later or never imports it. Only the game's
  // own modules: the system's libraries look up what they need unchanged, and so does this module,
  // whose own device (made when the game's was not caught) must not pass through the catch. An
  // import table may hold either library's GetProcAddress.
  void* lookup[3] = {};
  int found = 0;
  for (const wchar_t* library : {L"kernel32.dll", L"kernelbase.dll"})
    if (HMODULE system = GetModuleHandleW(library))
      if (void* f = reinterpret_cast<void*>(GetProcAddress(system, "GetProcAddress")))
        if (found == 0 || lookup[0] != f) lookup[found++] = f;
  if (found == 0) return patched;
  // Stored before any entry leads to the catch, which calls it.
  g_runtime_lookup.store(reinterpret_cast<GetProcAddressFn>(lookup[0]), std::memory_order_release);
  wchar_t windows[MAX_PATH];
  const UINT windows_chars = GetWindowsDirectoryW(windows, MAX_PATH);
  HMODULE self = nullptr;
  if (windows_chars == 0 || windows_chars >= MAX_PATH ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&CatchGetProcAddress), &self))
    return patched;
  for (DWORD i = 0; i < count; ++i) {
    if (modules[i] == self) continue;
    wchar_t path[MAX_PATH];
    const DWORD chars = GetModuleFileNameW(modules[i], path, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) continue;
    if (chars > windows_chars && path[windows_chars] == L'\\' &&
        CompareStringOrdinal(path, int(windows_chars), windows, int(windows_chars), TRUE) == CSTR_EQUAL)
      continue;
    patched += PatchImports(modules[i], lookup, reinterpret_cast<void*>(&CatchGetProcAddress));
  }
  return patched;
}

ID3D12Device* TakeCaughtGameDevice() {
  ID3D12Device* caught = g_caught.exchange(kCatchClosed, std::memory_order_acq_rel);
  return caught == kCatchClosed ? nullptr : caught;
}

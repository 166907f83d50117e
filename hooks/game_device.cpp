#include "hooks/game_device.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr int kMaxModules = 1024;

// The runtime's D3D12CreateDevice, as the import tables held it.
std::atomic<PFN_D3D12_CREATE_DEVICE> g_runtime_create{nullptr};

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

bool PointsInto(DWORD rva, DWORD size, DWORD image_size) {
  return rva != 0 && rva < image_size && size <= image_size - rva;
}

int PatchImports(HMODULE module, void* runtime) {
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
      if (*entry != runtime) continue;
      DWORD old_protect = 0;
      if (!VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &old_protect)) continue;
      InterlockedExchangePointer(entry, reinterpret_cast<void*>(&CatchCreateDevice));
      DWORD ignored = 0;
      VirtualProtect(entry, sizeof(void*), old_protect, &ignored);
      ++patched;
    }
  }
  return patched;
}

}  // namespace

int CatchGameDeviceCreation() {
  HMODULE d3d12 = GetModuleHandleW(L"d3d12.dll");
  if (!d3d12) return 0;
  auto runtime =
      reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12CreateDevice")));
  if (!runtime) return 0;
  // Stored before any entry leads to the catch, which calls it.
  g_runtime_create.store(runtime, std::memory_order_release);
  static HMODULE modules[kMaxModules];
  DWORD bytes = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return 0;
  const DWORD count = bytes / sizeof(HMODULE) < kMaxModules ? bytes / sizeof(HMODULE) : kMaxModules;
  // The module's own calls go through GetProcAddress, never through the catch.
  int patched = 0;
  for (DWORD i = 0; i < count; ++i) patched += PatchImports(modules[i], reinterpret_cast<void*>(runtime));
  return patched;
}

ID3D12Device* TakeCaughtGameDevice() {
  ID3D12Device* caught = g_caught.exchange(kCatchClosed, std::memory_order_acq_rel);
  return caught == kCatchClosed ? nullptr : caught;
}

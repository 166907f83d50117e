/*
 * Gets between a program and its Direct3D 12 device by swapping entries in the device's virtual
 * tables for hooks that call the saved routine and report resource creations, shader resource
 * views and descriptor copies to the observers. InstallDeviceHooks makes a short-lived device just
 * to reach those tables, and PatchDeviceTables passes the table of each interface it supports to
 * PatchVtable. PatchVtable keeps the old addresses in g_patched, and each hook finds its way back
 * to the real routine through that list. The order of writes there matters, since a hook can run
 * on another thread the moment its entry is swapped.
 */
#include "hooks/device_hooks.h"

#include <d3d12.h>
#include <dxgi1_6.h>

#include <atomic>

#include "common/compiler.h"
#include "common/module_state.h"
#include "common/probe_log.h"
#include "hooks/d3d12_newer.h"
#include "observe/copy_filter.h"
#include "observe/texture_log.h"
#include "observe/view_table.h"

namespace {

// Written only by InstallDeviceHooks, read by every hook without a lock: a record's table address
// is written before the count that makes it visible, its saved routines before the entries that
// lead to them change.
PatchedVtable g_patched[kMaxPatchedVtables];
// PatchVtable raises this by one for each new table, and FindSavedRoutine looks at no record at or
// past it. FirstTableRoutine reads record 0 without asking the count, so it depends on that
// record's table being null until it is filled.
std::atomic<int> g_patched_count{0};

// Gives the saved routine the type it is called with. The cast checks nothing, so Fn must be the
// exact signature of the method behind the slot. The hooks call the result without a null test,
// because an entry leads to a hook only after its old address was saved.
template <typename Fn>
Fn Saved(void* self, int index) {
  return reinterpret_cast<Fn>(FindSavedRoutine(self, index));
}

// A COM object starts with the pointer to its virtual table, so reading one word of the object
// gives the table's address. Two interfaces with the same table compare equal here even when the
// objects differ.
void** VtableOf(void* iface) { return *static_cast<void***>(iface); }

// The saved routine when the call came through the first table patched, the one the game's
// devices share; null otherwise (then FindSavedRoutine decides). Its table is written before any
// entry leads to a hook, and it stays null in an empty list.
inline void* FirstTableRoutine(void* self, int index) {
  if (g_patched[0].table != VtableOf(self)) return nullptr;
  // The slot can be null even when the table matches, if making that one entry writable failed.
  // The copy hooks take that null like a foreign table and go through FindSavedRoutine.
  return g_patched[0].saved[index].load(std::memory_order_relaxed);
}

using CreateCommittedResourceFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_HEAP_PROPERTIES*,
                                                              D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC*,
                                                              D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*, REFIID,
                                                              void**);
using CreatePlacedResourceFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, ID3D12Heap*, UINT64,
                                                           const D3D12_RESOURCE_DESC*, D3D12_RESOURCE_STATES,
                                                           const D3D12_CLEAR_VALUE*, REFIID, void**);
using CreateReservedResourceFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_RESOURCE_DESC*,
                                                             D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*, REFIID,
                                                             void**);
using CreateCommittedResource1Fn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_HEAP_PROPERTIES*,
                                                               D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC*,
                                                               D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*,
                                                               ID3D12ProtectedResourceSession*, REFIID, void**);
using CreateCommittedResource2Fn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_HEAP_PROPERTIES*,
                                                               D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC1*,
                                                               D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*,
                                                               ID3D12ProtectedResourceSession*, REFIID, void**);
using CreatePlacedResource1Fn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, ID3D12Heap*, UINT64,
                                                            const D3D12_RESOURCE_DESC1*, D3D12_RESOURCE_STATES,
                                                            const D3D12_CLEAR_VALUE*, REFIID, void**);
using CreateCommittedResource3Fn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_HEAP_PROPERTIES*,
                                                               D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC1*,
                                                               D3D12_BARRIER_LAYOUT, const D3D12_CLEAR_VALUE*,
                                                               ID3D12ProtectedResourceSession*, UINT32,
                                                               const DXGI_FORMAT*, REFIID, void**);
using CreatePlacedResource2Fn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, ID3D12Heap*, UINT64,
                                                            const D3D12_RESOURCE_DESC1*, D3D12_BARRIER_LAYOUT,
                                                            const D3D12_CLEAR_VALUE*, UINT32, const DXGI_FORMAT*,
                                                            REFIID, void**);
using CreateShaderResourceViewFn = void(STDMETHODCALLTYPE*)(ID3D12Device*, ID3D12Resource*,
                                                            const D3D12_SHADER_RESOURCE_VIEW_DESC*,
                                                            D3D12_CPU_DESCRIPTOR_HANDLE);
using CopyDescriptorsSimpleFn = void(STDMETHODCALLTYPE*)(ID3D12Device*, UINT, D3D12_CPU_DESCRIPTOR_HANDLE,
                                                         D3D12_CPU_DESCRIPTOR_HANDLE, D3D12_DESCRIPTOR_HEAP_TYPE);
using CopyDescriptorsFn = void(STDMETHODCALLTYPE*)(ID3D12Device*, UINT, const D3D12_CPU_DESCRIPTOR_HANDLE*, const UINT*,
                                                   UINT, const D3D12_CPU_DESCRIPTOR_HANDLE*, const UINT*,
                                                   D3D12_DESCRIPTOR_HEAP_TYPE);

// Only the fields D3D12_RESOURCE_DESC1 shares with D3D12_RESOURCE_DESC are read through this view.
const D3D12_RESOURCE_DESC* LeadingDesc(const D3D12_RESOURCE_DESC1* desc) {
  // The newer description has the same members in the same order and adds its mip region only at
  // the end, so the pointer is reinterpreted without copying. A null description stays null.
  return reinterpret_cast<const D3D12_RESOURCE_DESC*>(desc);
}

// All the creation hooks follow this pattern: find the real routine, call it with unchanged
// arguments, report, and return its HRESULT untouched. The report has to come second, since the
// result and the object in *out exist only after the call. The return address is taken in each
// hook's own body, because in a shared helper it would point into the hook instead of at the
// hook's caller.
HRESULT STDMETHODCALLTYPE HookCreateCommittedResource(ID3D12Device* self, const D3D12_HEAP_PROPERTIES* heap,
                                                      D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC* desc,
                                                      D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                                      REFIID riid, void** out) {
  const auto original = Saved<CreateCommittedResourceFn>(self, kSlotCreateCommittedResource);
  HRESULT hr = original(self, heap, heap_flags, desc, state, clear, riid, out);
  ObserveCreation(kSlotCreateCommittedResource, self, desc, heap, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreatePlacedResource(ID3D12Device* self, ID3D12Heap* heap, UINT64 offset,
                                                   const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                                   const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) {
  const auto original = Saved<CreatePlacedResourceFn>(self, kSlotCreatePlacedResource);
  HRESULT hr = original(self, heap, offset, desc, state, clear, riid, out);
  // A placed resource comes with an ID3D12Heap object and not with heap properties, so null stands
  // in for the properties that the committed variants pass on.
  ObserveCreation(kSlotCreatePlacedResource, self, desc, nullptr, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreateReservedResource(ID3D12Device* self, const D3D12_RESOURCE_DESC* desc,
                                                     D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                                     REFIID riid, void** out) {
  const auto original = Saved<CreateReservedResourceFn>(self, kSlotCreateReservedResource);
  HRESULT hr = original(self, desc, state, clear, riid, out);
  // A reserved resource is created without a heap, so there are no properties to report here
  // either.
  ObserveCreation(kSlotCreateReservedResource, self, desc, nullptr, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreateCommittedResource1(ID3D12Device* self, const D3D12_HEAP_PROPERTIES* heap,
                                                       D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC* desc,
                                                       D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                                       ID3D12ProtectedResourceSession* session, REFIID riid,
                                                       void** out) {
  const auto original = Saved<CreateCommittedResource1Fn>(self, kSlotCreateCommittedResource1);
  HRESULT hr = original(self, heap, heap_flags, desc, state, clear, session, riid, out);
  // The protected session goes to the real routine but is not part of the report; the slot is what
  // tells this variant from the first one.
  ObserveCreation(kSlotCreateCommittedResource1, self, desc, heap, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreateCommittedResource2(ID3D12Device* self, const D3D12_HEAP_PROPERTIES* heap,
                                                       D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC1* desc,
                                                       D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                                       ID3D12ProtectedResourceSession* session, REFIID riid,
                                                       void** out) {
  const auto original = Saved<CreateCommittedResource2Fn>(self, kSlotCreateCommittedResource2);
  HRESULT hr = original(self, heap, heap_flags, desc, state, clear, session, riid, out);
  // The real routine gets the full newer description, and only the observer gets the older view of
  // it.
  ObserveCreation(kSlotCreateCommittedResource2, self, LeadingDesc(desc), heap, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreatePlacedResource1(ID3D12Device* self, ID3D12Heap* heap, UINT64 offset,
                                                    const D3D12_RESOURCE_DESC1* desc, D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) {
  const auto original = Saved<CreatePlacedResource1Fn>(self, kSlotCreatePlacedResource1);
  HRESULT hr = original(self, heap, offset, desc, state, clear, riid, out);
  ObserveCreation(kSlotCreatePlacedResource1, self, LeadingDesc(desc), nullptr, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreateCommittedResource3(ID3D12Device* self, const D3D12_HEAP_PROPERTIES* heap,
                                                       D3D12_HEAP_FLAGS heap_flags, const D3D12_RESOURCE_DESC1* desc,
                                                       D3D12_BARRIER_LAYOUT layout, const D3D12_CLEAR_VALUE* clear,
                                                       ID3D12ProtectedResourceSession* session, UINT32 castable_count,
                                                       const DXGI_FORMAT* castable, REFIID riid, void** out) {
  const auto original = Saved<CreateCommittedResource3Fn>(self, kSlotCreateCommittedResource3);
  HRESULT hr = original(self, heap, heap_flags, desc, layout, clear, session, castable_count, castable, riid, out);
  // This variant takes a barrier layout where the earlier ones take a resource state, and a list
  // of castable formats. All of these are forwarded and none is reported.
  ObserveCreation(kSlotCreateCommittedResource3, self, LeadingDesc(desc), heap, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

HRESULT STDMETHODCALLTYPE HookCreatePlacedResource2(ID3D12Device* self, ID3D12Heap* heap, UINT64 offset,
                                                    const D3D12_RESOURCE_DESC1* desc, D3D12_BARRIER_LAYOUT layout,
                                                    const D3D12_CLEAR_VALUE* clear, UINT32 castable_count,
                                                    const DXGI_FORMAT* castable, REFIID riid, void** out) {
  const auto original = Saved<CreatePlacedResource2Fn>(self, kSlotCreatePlacedResource2);
  HRESULT hr = original(self, heap, offset, desc, layout, clear, castable_count, castable, riid, out);
  ObserveCreation(kSlotCreatePlacedResource2, self, LeadingDesc(desc), nullptr, hr, out, ST_RETURN_ADDRESS());
  return hr;
}

void STDMETHODCALLTYPE HookCreateShaderResourceView(ID3D12Device* self, ID3D12Resource* resource,
                                                    const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                    D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  const auto original = Saved<CreateShaderResourceViewFn>(self, kSlotCreateShaderResourceView);
  original(self, resource, desc, dest);
  // The view is tracked after the real routine has written the descriptor at dest. The method
  // returns nothing, so there is no result to check first.
  TrackView(self, resource, desc, dest);
}

// The copies: a miss is decided before anything else, and then the hook jumps on to the routine
// of the first table patched, read from its place without a search, leaving no frame of its own.
// Through that table, a simple copy whose runs were found set is counted from what the look found,
// and CopyDescriptors observes from its first range that may hold a tracked view; any other call
// (a simple copy that needs a closer look, or a call through another table) goes the whole way,
// out of line.
ST_NOINLINE void STDMETHODCALLTYPE ObservedCopyDescriptorsSimple(ID3D12Device* self, UINT count,
                                                                 D3D12_CPU_DESCRIPTOR_HANDLE dest,
                                                                 D3D12_CPU_DESCRIPTOR_HANDLE src,
                                                                 D3D12_DESCRIPTOR_HEAP_TYPE type) {
  // This goes through FindSavedRoutine and not FirstTableRoutine, so it also works for calls that
  // came through a second table or a copied one.
  const auto original = Saved<CopyDescriptorsSimpleFn>(self, kSlotCopyDescriptorsSimple);
  original(self, count, dest, src, type);
  ObserveCopyDescriptorsSimple(count, src, type);
}

void STDMETHODCALLTYPE HookCopyDescriptorsSimple(ID3D12Device* self, UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest,
                                                 D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  const auto original = reinterpret_cast<CopyDescriptorsSimpleFn>(FirstTableRoutine(self, kSlotCopyDescriptorsSimple));
  if (!original) return ObservedCopyDescriptorsSimple(self, count, dest, src, type);
  // Samplers, render targets and depth views live in other heap types, and shader resource views
  // cannot be among them, so those copies skip the look and go straight on.
  if (type == D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV) {
    const CopyLook look = LookAtCopy(src.ptr, count);
    // This is tested before the run count: when a closer look is needed, the count is left unread
    // and the out-of-line route does both the copy and the observing. Returning here also keeps
    // the copy from being made twice.
    if (look.closer) return ObservedCopyDescriptorsSimple(self, count, dest, src, type);
    if (look.runs != 0) {
      original(self, count, dest, src, type);
      // Only the source range is passed on, together with what the look already worked out, so the
      // search is not repeated after the copy.
      return CountCopyRuns(src.ptr, count, look.first_quotient, look.runs);
    }
  }
  // Reached for other heap types and for a look that found no runs. Nothing may follow this call,
  // or the hook would need a frame of its own on its most direct path.
  return original(self, count, dest, src, type);
}

ST_NOINLINE void STDMETHODCALLTYPE ObservedCopyDescriptors(ID3D12Device* self, UINT dest_ranges,
                                                           const D3D12_CPU_DESCRIPTOR_HANDLE* dest_starts,
                                                           const UINT* dest_sizes, UINT src_ranges,
                                                           const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts,
                                                           const UINT* src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  const auto original = Saved<CopyDescriptorsFn>(self, kSlotCopyDescriptors);
  original(self, dest_ranges, dest_starts, dest_sizes, src_ranges, src_starts, src_sizes, type);
  ObserveCopyDescriptors(src_ranges, src_starts, src_sizes, type);
}

void STDMETHODCALLTYPE HookCopyDescriptors(ID3D12Device* self, UINT dest_ranges,
                                           const D3D12_CPU_DESCRIPTOR_HANDLE* dest_starts, const UINT* dest_sizes,
                                           UINT src_ranges, const D3D12_CPU_DESCRIPTOR_HANDLE* src_starts,
                                           const UINT* src_sizes, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  const auto original = reinterpret_cast<CopyDescriptorsFn>(FirstTableRoutine(self, kSlotCopyDescriptors));
  if (!original)
    return ObservedCopyDescriptors(self, dest_ranges, dest_starts, dest_sizes, src_ranges, src_starts, src_sizes, type);
  // With no source array there is nothing to look through, so the call is passed on as it came and
  // the real routine deals with it.
  if (type == D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV && src_starts) {
    for (UINT i = 0; i < src_ranges; ++i) {
      // Direct3D lets the size array be null, which means that each range holds one descriptor;
      // hence the 1. Ranges that cannot count are skipped without calling anything else.
      if (!CopyMayCount(src_starts[i].ptr, src_sizes ? src_sizes[i] : 1)) continue;
      original(self, dest_ranges, dest_starts, dest_sizes, src_ranges, src_starts, src_sizes, type);
      // The copy above was made with all the ranges; only the observing starts late. With 5 source
      // ranges and the first hit at i = 2, the observer gets 3 ranges starting at the third, as
      // ranges 0 and 1 were already ruled out. A null size array must stay null and not be offset.
      // Returning ends the loop, so the copy happens once.
      return ObserveCopyDescriptors(src_ranges - i, src_starts + i, src_sizes ? src_sizes + i : nullptr, type);
    }
  }
  return original(self, dest_ranges, dest_starts, dest_sizes, src_ranges, src_starts, src_sizes, type);
}

// One newer device interface to ask for: its id, the level compared with each hook row's
// min_level, and the name used in the log.
struct DeviceLevel {
  const GUID* iid;
  int level;
  const char* name;
};

// Keep the rows in rising order of level: PatchDeviceTables reports the last one that succeeded as
// the highest.
const DeviceLevel kNewerDevices[] = {
    {&kIID_ID3D12Device4, 4, "Device4"},
    {&kIID_ID3D12Device8, 8, "Device8"},
    {&kIID_ID3D12Device10, 10, "Device10"},
};

// These protections are separate bits, so a mask finds any of them even when the page's value also
// carries a modifier such as PAGE_GUARD.
constexpr DWORD kExecuteRights = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// The page of a table may hold code too, which other threads may be running while the entry is
// written: it stays executable if it was.
DWORD WritableProtection(void* entry) {
  MEMORY_BASIC_INFORMATION page;
  // VirtualQuery returns the number of bytes it filled in. If it fails, the page is treated as
  // plain data and gets read and write access without execute.
  if (VirtualQuery(entry, &page, sizeof page) == sizeof page && (page.Protect & kExecuteRights))
    return PAGE_EXECUTE_READWRITE;
  return PAGE_READWRITE;
}

}  // namespace

// Each row of ST_HOOK_ROWS becomes one entry, with the slot, the hook and the log text all pasted
// from the method's name. A new row therefore needs both a kSlot constant and a Hook function with
// that exact suffix, or this does not compile.
const HookSpec HookTable[kHookCount] = {
#define ST_HOOK_SPEC(method, position, level) \
  {kSlot##method, position, level, reinterpret_cast<void*>(&Hook##method), #method},
    ST_HOOK_ROWS(ST_HOOK_SPEC)
#undef ST_HOOK_SPEC
};

// Searches twice: first for the record of this very table, then for any record that has the slot
// saved. The result is null only if no visible record has saved that slot.
void* FindSavedRoutine(void* iface, int saved_index) {
  void** table = VtableOf(iface);
  // The acquire pairs with the release in PatchVtable, so the table address and cleared slots of
  // each counted record can be read without a lock.
  int count = g_patched_count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    void* saved = g_patched[i].saved[saved_index].load(std::memory_order_relaxed);
    // Both conditions are needed. A matching table with an empty slot must not end the search with
    // null, since the second loop may still find a routine to borrow.
    if (g_patched[i].table == table && saved) return saved;
  }
  // A table we never saw that holds our hook (a copy of a patched table) borrows the first saved routine.
  for (int i = 0; i < count; ++i) {
    if (void* saved = g_patched[i].saved[saved_index].load(std::memory_order_relaxed)) return saved;
  }
  return nullptr;
}

// Puts the hooks for methods up to the given level into the table behind iface. It may be called
// again for the same table with a higher level, and then adds only what is still unhooked. Calls
// must not overlap: the count is read and raised in separate steps, so two at once could claim the
// same record.
void PatchVtable(void* iface, int level, const char* name) {
  void** table = VtableOf(iface);
  int count = g_patched_count.load(std::memory_order_relaxed);
  PatchedVtable* record = nullptr;
  for (int i = 0; i < count; ++i) {
    // A newer interface may share its table with the base device. Reusing the record keeps one set
    // of saved routines per table and does not use up another place.
    if (g_patched[i].table == table) record = &g_patched[i];
  }
  if (!record) {
    // With the list full, the table is left wholly unpatched, because a hook without a record
    // would have no saved routine of its own to call.
    if (count == kMaxPatchedVtables) return;
    record = &g_patched[count];
    record->table = table;
    for (std::atomic<void*>& saved : record->saved) saved.store(nullptr, std::memory_order_relaxed);
    // Published only now, with the table set and the slots null, so a concurrent search sees
    // either no record or one with no leftovers in it.
    g_patched_count.store(count + 1, std::memory_order_release);
  }
  for (const HookSpec& row : HookTable) {
    // An older interface's table may end before the newer methods, so its later positions must not
    // be touched. For example, level 8 takes the rows with min_level 0, 4 and 8 but skips those
    // with 10.
    if (row.min_level > level) continue;
    void** entry = &table[row.method_position];
    // Without this test a second pass would save the hook's own address as the original, and the
    // hook would then call itself without end.
    if (*entry == row.hook) continue;  // patched earlier, through this or another interface
    DWORD old_protect = 0;
    if (!VirtualProtect(entry, sizeof(void*), WritableProtection(entry), &old_protect)) {
      ProbeLog("could not hook %s (VirtualProtect %lu)", row.name, GetLastError());
      // A failure costs only this method: its entry and saved slot stay as they were, and the
      // remaining rows are still tried.
      continue;
    }
    // Must come before the exchange below, as another thread may enter the hook right after it and
    // look for this address.
    record->saved[row.saved_index].store(*entry, std::memory_order_relaxed);
    // One exchange of the aligned word: a caller sees the old routine or the hook, never a torn
    // address; it is a full barrier, so the saved routine is visible before the hook is.
    InterlockedExchangePointer(entry, row.hook);
    // VirtualProtect fails if it is given no place for the previous protection, so the variable is
    // needed even though its value is not used.
    DWORD ignored = 0;
    VirtualProtect(entry, sizeof(void*), old_protect, &ignored);
    FlushInstructionCache(GetCurrentProcess(), entry, sizeof(void*));
    ProbeLog("hooked %s via %s vtable %016llX [%zu]", row.name, name, PtrText(table),
             static_cast<size_t>(row.method_position));
  }
}

// Virtual tables belong to the implementation and not to one object, so hooks placed through a
// temporary device also catch devices that share its tables, and they stay after it is released.
// Returns false if no device could be made; true means that patching was attempted, not that every
// entry was hooked.
bool InstallDeviceHooks() {
  // GetModuleHandleW only finds modules already loaded and adds no reference, so this neither
  // loads Direct3D nor has anything to free.
  HMODULE d3d12 = GetModuleHandleW(L"d3d12.dll");
  HMODULE dxgi = GetModuleHandleW(L"dxgi.dll");
  if (!d3d12) {
    ProbeLog("d3d12.dll is not loaded - nothing to hook");
    return false;
  }
  auto create_device =
      reinterpret_cast<PFN_D3D12_CREATE_DEVICE>(reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12CreateDevice")));
  if (!create_device) {
    ProbeLog("D3D12CreateDevice not found");
    return false;
  }

  // Stays null if DXGI is not loaded, the factory lacks IDXGIFactory6 or the enumeration fails.
  // D3D12CreateDevice then takes the default adapter, so none of these failures stops the
  // installation.
  IUnknown* adapter = nullptr;
  if (dxgi) {
    using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);
    auto create_factory =
        reinterpret_cast<CreateFactoryFn>(reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
    IDXGIFactory6* factory = nullptr;
    if (create_factory && SUCCEEDED(create_factory(__uuidof(IDXGIFactory6), reinterpret_cast<void**>(&factory))) &&
        factory) {
      // Index 0 in high-performance order is the adapter ranked fastest, which on a machine with
      // two GPUs is usually the discrete one. The result is not checked because a null adapter is
      // a valid outcome.
      factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, __uuidof(IUnknown),
                                          reinterpret_cast<void**>(&adapter));
      factory->Release();
    }
  }

  ID3D12Device* device = nullptr;
  HRESULT hr =
      create_device(adapter, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&device));
  // Released before the result is judged, so that the failure path below does not leak it.
  if (adapter) adapter->Release();
  if (FAILED(hr) || !device) {
    ProbeLog("D3D12CreateDevice failed 0x%08lX", static_cast<unsigned long>(hr));
    return false;
  }
  PatchDeviceTables(device);
  device->Release();
  return true;
}

// Patches the base table first and then the table of each newer interface the device answers to.
// The caller keeps its reference to the device; each interface queried here is released again.
void PatchDeviceTables(ID3D12Device* device) {
  // Set before the first entry is swapped, so that code reached from a hook finds it in place even
  // if the hook runs at once.
  DescriptorIncrement = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  PatchVtable(device, 0, "Device");
  int level_reached = 0;
  for (const DeviceLevel& row : kNewerDevices) {
    void* iface = nullptr;
    if (SUCCEEDED(device->QueryInterface(*row.iid, &iface)) && iface) {
      PatchVtable(iface, row.level, row.name);
      // Only the listed levels can be reported: a device that supports 4 and 8 but not 10 is
      // logged as ID3D12Device8, even if it also offers Device9.
      level_reached = row.level;
      // QueryInterface added a reference. The table outlives it, so the patch remains after the
      // release.
      static_cast<IUnknown*>(iface)->Release();
    }
  }
  ProbeLog("device %016llX supports up to ID3D12Device%d; %d vtable(s) patched", PtrText(device), level_reached,
           PatchedVtableCount());
}

int PatchedVtableCount() { return g_patched_count.load(std::memory_order_acquire); }

// Empties the records but does not put the old routines back into any table. A table that still
// holds hooks would be skipped entry by entry if patched again, leaving its slots null, so a test
// must restore its entries or use a fresh table. No hook may be running meanwhile.
void ResetPatchedVtablesForTest() {
  for (PatchedVtable& record : g_patched) {
    record.table = nullptr;
    for (std::atomic<void*>& saved : record.saved) saved.store(nullptr);
  }
  g_patched_count.store(0, std::memory_order_release);
}

#include "observe/texture_log.h"

#include <cstdio>
#include <cstring>

#include "common/path_limit.h"
#include "common/probe_log.h"
#include "observe/render_registry.h"

namespace {

struct TexRecord : TexCreation {
  uint32_t time;  // ms since LoadTick when queued
};

// Taken exclusively by QueueTexRecord on the game's threads and by DrainTexQueue on the worker,
// each time only to copy one record or the counts; nothing else is taken while it is held.
SRWLOCK g_queue_lock = SRWLOCK_INIT;
// A fixed block in the module image: nothing is allocated on the game's threads.
TexRecord g_queue[kTexQueueSlots];
uint32_t g_written;  // record n lives in slot n mod kTexQueueSlots
uint32_t g_read;
int32_t g_dropped;

struct Shape {
  uint64_t width;
  uint32_t height;
  uint32_t format;
  uint16_t mip_levels;
  uint32_t count;
};

// Worker thread only (drain, mark, summary), so it needs no lock.
Shape g_shapes[kMaxShapes];
int32_t g_shape_count;

// A creation's kind is named by its method without "Create".
constexpr char kCreatePrefix[] = "Create";
constexpr size_t kCreatePrefixChars = sizeof kCreatePrefix - 1;

constexpr bool CreationMethodsStartWithCreate() {
  for (int kind = 0; kind < kCreationKindCount; ++kind) {
    for (size_t i = 0; i < kCreatePrefixChars; ++i)
      if (kHookSlotRows[kind].method[i] != kCreatePrefix[i]) return false;
  }
  return true;
}
static_assert(CreationMethodsStartWithCreate(), "each creation hook's method is named Create...");

const char* KindName(uint8_t kind) { return kHookSlotRows[kind % kCreationKindCount].method + kCreatePrefixChars; }

struct NamedFormat {
  uint32_t number;
  const char* name;
};

const NamedFormat kFormatNames[] = {
    {0, "TYPELESS?"},        {2, "RGBA32_FLOAT"}, {10, "RGBA16_FLOAT"}, {20, "D32S8"},      {24, "RGB10A2_UNORM"},
    {26, "R11G11B10_FLOAT"}, {28, "RGBA8_UNORM"}, {29, "RGBA8_SRGB"},   {40, "D32_FLOAT"},  {41, "R32_FLOAT"},
    {45, "D24S8"},           {49, "RG8_UNORM"},   {54, "R16_FLOAT"},    {61, "R8_UNORM"},   {71, "BC1_UNORM"},
    {72, "BC1_SRGB"},        {74, "BC2_UNORM"},   {75, "BC2_SRGB"},     {77, "BC3_UNORM"},  {78, "BC3_SRGB"},
    {80, "BC4_UNORM"},       {83, "BC5_UNORM"},   {87, "BGRA8_UNORM"},  {91, "BGRA8_SRGB"}, {95, "BC6H_UF16"},
    {98, "BC7_UNORM"},       {99, "BC7_SRGB"},
};

// Short name of a DXGI_FORMAT number; null for formats without one (logged as "fmt%u").
const char* FormatName(uint32_t format) {
  for (const NamedFormat& f : kFormatNames) {
    if (f.number == format) return f.name;
  }
  return nullptr;
}

// Square block-compressed textures at least this wide are marked "render-sized".
constexpr uint64_t kRenderSizedMinSide = 1024;

// Only annotates the log; the registry decides what a render is by its own, narrower rule.
bool IsRenderSized(uint64_t width, uint32_t height, uint32_t format) {
  const bool block_compressed = (format >= DXGI_FORMAT_BC1_TYPELESS && format <= DXGI_FORMAT_BC5_SNORM) ||
                                (format >= DXGI_FORMAT_BC6H_TYPELESS && format <= DXGI_FORMAT_BC7_UNORM_SRGB);
  return width == static_cast<uint64_t>(height) && width >= kRenderSizedMinSide && block_compressed;
}

// The format column: its short name, or the number; out holds at least 16 characters.
const char* FormatText(uint32_t format, char* out, size_t size) {
  const char* name = FormatName(format);
  if (name) return name;
  snprintf(out, size, "fmt%u", format);
  return out;
}

void CallerText(void* caller, char* out, size_t size) {
  HMODULE module = nullptr;
  if (caller &&
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<const char*>(caller), &module) &&
      module) {
    char path[kPathChars] = {};
    GetModuleFileNameA(module, path, sizeof path);
    path[sizeof path - 1] = '\0';
    const char* name = strrchr(path, '\\');
    name = name ? name + 1 : path;
    snprintf(
        out, size, "%s+0x%llX", name,
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(caller) - reinterpret_cast<uintptr_t>(module)));
    return;
  }
  snprintf(out, size, "%016llX", PtrText(caller));
}

void WriteRecordLine(const TexRecord& r) {
  char format_buffer[16];
  char caller[128];
  CallerText(r.caller, caller, sizeof caller);
  const char* note = "";
  if (r.hr < 0)
    note = "  FAILED";
  else if (IsRenderSized(r.width, r.height, r.format))
    note = "  <-- render-sized";
  ProbeLogWrite("[%9.3f] TEX %-18s %5llux%-5u %-14s mips=%-2u arr=%-3u flags=0x%02X heap=%-2d res=%016llX from %s%s\n",
                r.time / 1000.0, KindName(r.kind), static_cast<unsigned long long>(r.width), r.height,
                FormatText(r.format, format_buffer, sizeof format_buffer), static_cast<unsigned>(r.mip_levels),
                static_cast<unsigned>(r.depth_or_array), r.flags, r.heap_type, PtrText(r.resource), caller, note);
}

void CountShape(const TexRecord& r) {
  for (int i = 0; i < g_shape_count; ++i) {
    Shape& s = g_shapes[i];
    if (s.width == r.width && s.height == r.height && s.format == r.format && s.mip_levels == r.mip_levels) {
      ++s.count;
      return;
    }
  }
  // Past the last entry the record stays in the log but is not counted.
  if (g_shape_count < kMaxShapes) g_shapes[g_shape_count++] = {r.width, r.height, r.format, r.mip_levels, 1};
}

}  // namespace

void QueueTexRecord(const TexCreation& creation) {
  if (creation.dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D || creation.width < kLoggedTextureMinSide ||
      creation.height < kLoggedTextureMinSide)
    return;
  AcquireSRWLockExclusive(&g_queue_lock);
  if (g_written - g_read == kTexQueueSlots) {
    ++g_dropped;
    ReleaseSRWLockExclusive(&g_queue_lock);
    return;
  }
  TexRecord& r = g_queue[g_written % kTexQueueSlots];
  static_cast<TexCreation&>(r) = creation;
  r.time = MsSinceLoad();
  ++g_written;
  ReleaseSRWLockExclusive(&g_queue_lock);
}

void ObserveCreation(uint8_t kind, ID3D12Device* device, const D3D12_RESOURCE_DESC* desc,
                     const D3D12_HEAP_PROPERTIES* heap, HRESULT hr, void** out, void* caller) {
  if (!desc) return;
  void* resource = (out && hr >= 0) ? *out : nullptr;
  // Only the committed creations pass heap properties.
  int32_t heap_type = heap ? static_cast<int32_t>(heap->Type) : -1;
  QueueTexRecord({kind, static_cast<uint32_t>(desc->Dimension), desc->Width, desc->Height, desc->DepthOrArraySize,
                  desc->MipLevels, static_cast<uint32_t>(desc->Format), static_cast<uint32_t>(desc->Flags), heap_type,
                  hr, resource, caller});
  RegisterRender(device, {static_cast<uint32_t>(desc->Dimension), desc->Width, desc->Height, desc->MipLevels,
                          static_cast<uint32_t>(desc->Format), hr, out});
}

void DrainTexQueue() {
  AcquireSRWLockExclusive(&g_queue_lock);
  // Only what waits now: records the game queues meanwhile are the next drain's, so a game that
  // keeps creating textures cannot hold the control loop in here.
  const uint32_t end = g_written;
  while (g_read != end) {
    TexRecord r = g_queue[g_read % kTexQueueSlots];
    ++g_read;
    ReleaseSRWLockExclusive(&g_queue_lock);
    // Formatting, the module lookup and the write happen with no lock of ours held.
    WriteRecordLine(r);
    if (r.hr >= 0) CountShape(r);
    AcquireSRWLockExclusive(&g_queue_lock);
  }
  int32_t dropped = g_dropped;
  g_dropped = 0;
  ReleaseSRWLockExclusive(&g_queue_lock);
  if (dropped != 0) ProbeLog("(dropped %ld records - log thread too slow)", static_cast<long>(dropped));
  ProbeLogFlush();
}

void PlaceMark(int mark_number) {
  g_shape_count = 0;
  ProbeLog("==================== MARK %d ====================", mark_number);
}

void PrintShapeSummary() {
  ProbeLog("---- SUMMARY since last mark: %d distinct texture shapes ----", static_cast<int>(g_shape_count));
  for (int i = 0; i < g_shape_count; ++i) {
    const Shape& s = g_shapes[i];
    char format_buffer[16];
    ProbeLogWrite("            %5llux%-5u %-14s mips=%-2u  x%u%s\n", static_cast<unsigned long long>(s.width), s.height,
                  FormatText(s.format, format_buffer, sizeof format_buffer), static_cast<unsigned>(s.mip_levels),
                  s.count, IsRenderSized(s.width, s.height, s.format) ? "  <-- render-sized" : "");
  }
  ProbeLogFlush();
}

void ResetTexLogForTest() {
  AcquireSRWLockExclusive(&g_queue_lock);
  g_written = 0;
  g_read = 0;
  g_dropped = 0;
  ReleaseSRWLockExclusive(&g_queue_lock);
  g_shape_count = 0;
}

#include "transfer/pick_order.h"

#include <cstdio>

#include "common/probe_log.h"
#include "common/seams.h"
#include "observe/view_table.h"
#include "transfer/changed_renders.h"

PickOrderState PickOrder;

namespace {

// Drawn renders are those whose views were copied within this time before the pick.
constexpr uint32_t kDrawnWithinMs = 1500;
constexpr int kListedInLog = 8;
constexpr int kOrderTextRoom = 1024;
constexpr int kOrderTextStop = 900;
// Differences above this are ticks later than now, not ages: half the tick range.
constexpr uint32_t kLatestAge = 0x7FFFFFFFu;

// now - tick, with a tick later than now (a copy counted after the clock was read) as 0 ms ago.
uint32_t AgeAt(uint32_t now, uint32_t tick) {
  const uint32_t age = now - tick;
  return age > kLatestAge ? 0 : age;
}

void LogPick(uint32_t now, int drawn) {
  char text[kOrderTextRoom];
  int used = 0;
  text[0] = '\0';
  for (int i = 0; i < PickOrder.count && i < kListedInLog && used < kOrderTextStop; ++i) {
    const RenderId id = PickOrder.order[i];
    const RenderScreenStats stats = ScreenStatsOf(id);
    int n;
    if (stats.last_drawn_tick != 0)
      n = std::snprintf(text + used, kOrderTextRoom - used, " #%u(drawn %lums ago, on screen for %lums, %ld copies)",
                        id, static_cast<unsigned long>(AgeAt(now, stats.last_drawn_tick)),
                        static_cast<unsigned long>(stats.last_drawn_tick - stats.on_screen_since_tick),
                        static_cast<long>(stats.copy_count));
    else
      n = std::snprintf(text + used, kOrderTextRoom - used, " #%u(never drawn)", id);
    if (n < 0) break;
    used += n;
    if (used >= kOrderTextRoom) {
      used = kOrderTextRoom - 1;
      break;
    }
  }
  ProbeLog("pick: %d render(s) loaded, %d drawn in the last 1.5s; views tracked=%ld, view copies seen=%ld. Order:%s",
           PickOrder.count, drawn, static_cast<long>(TrackedViewCount()), static_cast<long>(TotalViewCopies()),
           used > 0 ? text : " (none)");
}

// Builds the order from the snapshot; returns the number of drawn renders at its head.
int BuildOrder(const RenderSnapshot& snapshot, uint32_t now) {
  RenderId drawn[kMaxRenders];
  uint32_t drawn_age[kMaxRenders];  // how long ago each came on screen
  int drawn_count = 0;
  RenderId rest[kMaxRenders];
  int rest_count = 0;
  for (int i = 0; i < snapshot.count; ++i) {
    // The snapshot's reference is this call's own.
    if (!GameHoldsTexture(snapshot.items[i].resource, 1)) continue;
    const RenderId id = snapshot.items[i].id;
    const RenderScreenStats stats = ScreenStatsOf(id);
    if (stats.last_drawn_tick != 0 && AgeAt(now, stats.last_drawn_tick) < kDrawnWithinMs) {
      // By age, which stays right across the tick counter's wrap. Stable: stops at the first entry
      // that came on screen at least as recently.
      const uint32_t age = AgeAt(now, stats.on_screen_since_tick);
      int at = drawn_count;
      while (at > 0 && drawn_age[at - 1] > age) {
        drawn[at] = drawn[at - 1];
        drawn_age[at] = drawn_age[at - 1];
        --at;
      }
      drawn[at] = id;
      drawn_age[at] = age;
      ++drawn_count;
    } else {
      rest[rest_count++] = id;
    }
  }
  int n = 0;
  for (int i = 0; i < drawn_count; ++i) PickOrder.order[n++] = drawn[i];
  for (int i = 0; i < rest_count; ++i) PickOrder.order[n++] = rest[i];
  PickOrder.count = n;
  return drawn_count;
}

}  // namespace

ScreenAge ScreenAgeOf(RenderId id) {
  const uint32_t now = NowTick();
  const RenderScreenStats stats = ScreenStatsOf(id);
  if (stats.last_drawn_tick == 0) return ScreenAge{false, 0, false};
  const uint32_t age = AgeAt(now, stats.last_drawn_tick);
  return ScreenAge{true, age, age < kDrawnWithinMs};
}

uint32_t SceneSignature() {
  RenderSnapshot snapshot;
  SnapshotRenders(&snapshot);
  // FNV-1a over each held render's id and its on-screen bit.
  uint32_t hash = 2166136261u;
  for (int i = 0; i < snapshot.count; ++i) {
    if (!GameHoldsTexture(snapshot.items[i].resource, 1)) continue;
    const uint64_t word = uint64_t{snapshot.items[i].id} * 2 + (ScreenAgeOf(snapshot.items[i].id).on_screen ? 1 : 0);
    for (int b = 0; b < 8; ++b) hash = (hash ^ static_cast<uint8_t>(word >> (8 * b))) * 16777619u;
  }
  ReleaseSnapshot(&snapshot);
  return hash;
}

ID3D12Resource* PickRender(bool fresh, RenderId* id) {
  RenderSnapshot snapshot;
  SnapshotRenders(&snapshot);
  const uint32_t now = NowTick();
  if (snapshot.count == 0) {
    ProbeLog("no render loaded right now - open a screen with a render first");
    return nullptr;
  }

  if (!fresh && PickOrder.count > 0) {
    PickOrder.cursor = (PickOrder.cursor + 1) % PickOrder.count;
  } else {
    const int drawn = BuildOrder(snapshot, now);
    PickOrder.cursor = 0;
    PickOrder.id_counter_at_pick = snapshot.id_counter;
    PickOrder.press_count = 0;
    LogPick(now, drawn);
    if (PickOrder.count == 0) {
      ProbeLog("every loaded render was released by the game");
      ReleaseSnapshot(&snapshot);
      return nullptr;
    }
  }

  ++PickOrder.press_count;
  const RenderId served = PickOrder.order[PickOrder.cursor];
  ID3D12Resource* result = nullptr;
  for (int i = 0; i < snapshot.count; ++i) {
    if (snapshot.items[i].id == served) {
      result = snapshot.items[i].resource;
      result->AddRef();
      break;
    }
  }
  if (!result) ProbeLog("render #%u is gone", served);
  *id = served;
  ReleaseSnapshot(&snapshot);
  return result;
}

void ResetPickOrderForTest() { PickOrder = PickOrderState{}; }

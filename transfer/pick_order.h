#pragma once
// The pick: which render the user means. Renders the game still holds, those drawn in the last
// 1.5 s first with the one that came on screen most recently (the least time ago) at the head; later calls can step
// through that order one render at a time.
#include <d3d12.h>

#include <cstdint>

#include "common/module_state.h"
#include "observe/render_registry.h"

struct PickOrderState {
  RenderId order[kMaxRenders];  // the candidates of the last fresh pick, in pick order
  int32_t count;                // 0 before the first fresh pick and after one that found nothing
  int32_t cursor;               // index of the render served last
  uint32_t id_counter_at_pick;  // the registry's id counter when the order was built
  int32_t press_count;          // renders served from this order: 1 right after the fresh pick
};
// Written only by PickRender, read by the swap test; guarded by the ActionLock that both callers hold.
extern PickOrderState PickOrder;

// With fresh set, or an empty order, builds a new order and serves its head; otherwise serves the
// next entry of the order. Returns the served render with a reference for the caller, or null
// (with the reason logged). *id is written whenever an entry was served, also when its render has
// left the registry. Caller holds the ActionLock.
ID3D12Resource* PickRender(bool fresh, RenderId* id);

// What the module knows of a render's place on screen: when the game last copied a view of it, and
// whether that was recent enough for the pick order to count it as drawn.
struct ScreenAge {
  bool seen_drawn;  // false: no copy of its views was ever counted (also a render made before the hooks)
  uint32_t ms;      // since the last counted copy; 0 when never seen drawn
  bool on_screen;   // drawn within the time the pick order counts as on screen
};
ScreenAge ScreenAgeOf(RenderId id);

// A number that changes when the game loads or releases a render or one comes on or goes off
// screen, so that the link's client knows when its list is out of date without asking for it.
// Caller holds the ActionLock.
uint32_t SceneSignature();

void ResetPickOrderForTest();

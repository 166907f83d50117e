#include "transfer/swap_action.h"

#include "common/probe_log.h"
#include "common/seams.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/pick_order.h"

namespace {

// The last press, successful or not; guarded by the ActionLock.
uint32_t g_last_swap_tick;
// The render that holds the swap test's pattern; 0 = none. Guarded by the ActionLock.
RenderId g_swap_render;

// Presses within this time of the previous one step through the order instead of picking afresh.
constexpr uint32_t kStepWindowMs = 6000;

}  // namespace

void SwapTest() {
  const uint32_t id_counter = RenderIdCounter();
  const uint32_t now = NowTick();
  const bool step = id_counter == PickOrder.id_counter_at_pick && g_swap_render != 0 &&
                    now - g_last_swap_tick <= kStepWindowMs && PickOrder.count > 0;
  // Stamped before anything can fail: the window counts from the last press.
  g_last_swap_tick = now;

  if (!EnsureCopyChannel()) {
    ProbeLog("F8: could not set up the copy queue");
    return;
  }
  RenderId id = 0;
  ID3D12Resource* render = PickRender(!step, &id);
  if (!render) return;

  if (g_swap_render != 0 && g_swap_render != id) {
    // Unless something else was written into it since: a put's picture is the player's.
    const int previous = FindChangedIndexOfId(g_swap_render);
    if (previous >= 0 && ChangedEntryAt(previous)->holds_pattern) RestoreChanged(previous);
  }
  TextureLayout layout;
  DescribeTexture(render, &layout);
  ProbeLog("F8 press %d: changing render #%u (%llux%u, %u mips), choice %d of %d", PickOrder.press_count, id,
           static_cast<unsigned long long>(layout.width), layout.height, layout.subresource_count, PickOrder.cursor + 1,
           PickOrder.count);
  if (BackUpRender(render, id, layout) && WriteIntoRender(render, id, layout, nullptr, true)) {
    g_swap_render = id;
    ProbeLog("F8: test pattern on render #%u", id);
  }
  render->Release();
}

void ForgetSwapRender() { g_swap_render = 0; }

void ForgetSwapRenderIf(RenderId id) {
  if (g_swap_render == id) ForgetSwapRender();
}

void RestoreAllChanged() {
  const int total = ChangedCount();
  if (total == 0) {
    ProbeLog("F7: nothing to restore");
    return;
  }
  const int restored = RestoreEveryChanged();
  ForgetSwapRender();
  ProbeLog("F7: restored %d of %d changed render(s)", restored, total);
}

uint32_t LastSwapTickForTest() { return g_last_swap_tick; }

RenderId SwapRenderForTest() { return g_swap_render; }

void SetSwapRenderForTest(RenderId id) { g_swap_render = id; }

void ResetSwapTestForTest() {
  g_last_swap_tick = 0;
  g_swap_render = 0;
}

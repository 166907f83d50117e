#include "entry/control_loop.h"

#include "common/module_state.h"
#include "common/seams.h"
#include "entry/game_window.h"
#include "keep/keep_pass.h"
#include "common/probe_log.h"
#include "observe/texture_log.h"
#include "observe/view_table.h"
#include "transfer/changed_renders.h"
#include "transfer/swap_action.h"

namespace {

enum KeySlot { kF9, kF10, kF8, kF7 };

// How often the texture log is drained and the views swept.
constexpr uint32_t kDrainIntervalMs = 500;

// A key fires when it is down now and was not down at its read in the previous turn; only the
// most significant bit of the state counts.
bool ReadKey(ControlState* state, int slot, int vk, bool key_down[4]) {
  key_down[slot] = (Seams.async_key_state(vk) & 0x8000) != 0;
  return key_down[slot] && !state->key_was_down[slot];
}

// The key test comes first; the flag is taken only when the key did not fire, so a key and its
// flag in one turn give two actions, the second in the next turn.
bool Wanted(bool in_foreground, bool fired, volatile LONG* flag) {
  if (in_foreground && fired) return true;
  return InterlockedExchange(flag, 0) != 0;
}

}  // namespace

void StartControlLoop(ControlState* state) {
  *state = ControlState{};
  state->last_drain_tick = NowTick();
}

void RunControlTurn(ControlState* state) {
  HWND foreground = Seams.foreground_window();
  FollowGameWindow(foreground);
  bool in_foreground = GameWindow && foreground == GameWindow;
  bool key_down[4] = {};

  bool mark_fired = ReadKey(state, kF9, VK_F9, key_down);
  bool summary_fired = ReadKey(state, kF10, VK_F10, key_down);
  if (Wanted(in_foreground, mark_fired, &TriggerFlags.mark)) {
    DrainTexQueue();
    PlaceMark(++state->mark_counter);
    MessageBeep(MB_OK);
  }
  if (Wanted(in_foreground, summary_fired, &TriggerFlags.summary)) {
    DrainTexQueue();
    PrintShapeSummary();
    MessageBeep(MB_ICONINFORMATION);
  }

  // Read only after this turn's mark and summary have run.
  bool swap_fired = ReadKey(state, kF8, VK_F8, key_down);
  bool restore_fired = ReadKey(state, kF7, VK_F7, key_down);
  if (Wanted(in_foreground, swap_fired, &TriggerFlags.swap)) {
    DrainTexQueue();
    EnterCriticalSection(&ActionLock);
    SwapTest();
    LeaveCriticalSection(&ActionLock);
    MessageBeep(MB_ICONWARNING);
  }
  if (Wanted(in_foreground, restore_fired, &TriggerFlags.restore)) {
    EnterCriticalSection(&ActionLock);
    RestoreAllChanged();
    LeaveCriticalSection(&ActionLock);
    MessageBeep(MB_OK);
  }
  for (int i = 0; i < 4; ++i) state->key_was_down[i] = key_down[i];

  // The action drains above do not move this timer.
  if (NowTick() - state->last_drain_tick >= kDrainIntervalMs) {
    DrainTexQueue();
    state->last_drain_tick = NowTick();
    SweepViewTable();
    // Noted by a game thread, which writes no file.
    if (TakeViewTableFullNotice())
      ProbeLog("views: the table of %d views is full; new views of renders are not counted", kViewSlots);
  }

  if (KeepPassWanted()) {
    EnterCriticalSection(&ActionLock);
    RunKeepPass();
    LeaveCriticalSection(&ActionLock);
  }
}

void ControlLoop(ControlState* state) {
  for (;;) {
    Sleep(50);
    RunControlTurn(state);
  }
}

#pragma once
// The control loop: hotkeys and export triggers, periodic drains, the keep pass.
#include <windows.h>

#include <cstdint>

// Worker-thread state kept across turns.
struct ControlState {
  int mark_counter;      // marks placed so far; the first mark is number 1
  bool key_was_down[4];  // F9, F10, F8, F7 at their reads in the previous turn
  uint32_t last_drain_tick;
};

// Clears the state and starts the drain timer.
void StartControlLoop(ControlState* state);
// One turn without its 50 ms sleep.
void RunControlTurn(ControlState* state);
// Never returns.
[[noreturn]] void ControlLoop(ControlState* state);

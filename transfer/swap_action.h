#pragma once
// F8: paints a test pattern into the render on screen; presses in quick succession step through
// the pick order, putting the game's contents back into the previous test render.
#include <cstdint>

// Caller holds the ActionLock.
void SwapTest();

// The tick of the last press; tests set it and start each case from 0.
uint32_t LastSwapTickForTest();
void ResetSwapTestForTest();

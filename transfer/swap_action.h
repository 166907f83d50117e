#pragma once
// F8: paints a test pattern into the render on screen; presses in quick succession step through
// the pick order, putting the game's contents back into the previous test render. F7: restores
// every changed render.
#include <cstdint>

#include "common/module_state.h"

// Caller holds the ActionLock.
void SwapTest();
// F7: RestoreEveryChanged, then ForgetSwapRender; nothing is forgotten when nothing was changed.
// Caller holds the ActionLock.
void RestoreAllChanged();
// The swap test has no render of its own any more (every changed render was restored): the next
// press picks afresh. Caller holds the ActionLock.
void ForgetSwapRender();
// The same, only when id is the swap test's render (that one render was restored).
void ForgetSwapRenderIf(RenderId id);

// The tick of the last press and the render that holds the pattern (0: none); tests set them and
// start each case from 0.
uint32_t LastSwapTickForTest();
RenderId SwapRenderForTest();
void SetSwapRenderForTest(RenderId id);
void ResetSwapTestForTest();

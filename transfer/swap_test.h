#pragma once
// F8: paints a test pattern into the render on screen. Caller holds the ActionLock.
void SwapTest();

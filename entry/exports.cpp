// The four exports, for a host program that loads the module.
#include <windows.h>

#include "common/module_state.h"

extern "C" {

// Each export posts its request and returns whether one was already pending; they never block
// and work on any thread, also before the worker runs or when it never starts.
__declspec(dllexport) int SabletintProbe_Mark() { return InterlockedExchange(&TriggerFlags.mark, 1); }
__declspec(dllexport) int SabletintProbe_Summary() { return InterlockedExchange(&TriggerFlags.summary, 1); }
__declspec(dllexport) int SabletintProbe_Swap() { return InterlockedExchange(&TriggerFlags.swap, 1); }
__declspec(dllexport) int SabletintProbe_Restore() { return InterlockedExchange(&TriggerFlags.restore, 1); }

}  // extern "C"

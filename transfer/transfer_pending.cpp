// The GPU transfer is not built yet: there is no copy channel and nothing has been changed.
#include "entry/probe_log.h"
#include "transfer/changed_renders.h"
#include "transfer/swap_test.h"

void RestoreAllChanged() { ProbeLog("F7: nothing to restore"); }
void SwapTest() { ProbeLog("F8: could not set up the copy queue"); }

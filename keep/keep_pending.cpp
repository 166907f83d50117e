// The keep store is not built yet: the first pass loads an empty index and the pass stops running.
#include "keep/keep_pass.h"

namespace {
volatile bool g_index_loaded;
}

bool KeepPassWanted() { return !g_index_loaded; }
void RunKeepPass() { g_index_loaded = true; }
// With no keep files there is never a listed fingerprint to forget.
void ForgetKeepFile(uint64_t) {}

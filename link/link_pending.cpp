// The link is not built yet: the thread ends at once and nothing listens.
#include "link/link_listener.h"

DWORD WINAPI LinkThread(void*) { return 0; }

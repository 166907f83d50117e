#pragma once
#include <windows.h>

// Opens the log, waits for the game window, installs the hooks, starts the link and runs the
// control loop. Returns only when the log cannot be opened or the hooks cannot be installed.
DWORD WINAPI WorkerThread(void* unused);

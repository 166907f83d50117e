#pragma once
#include <windows.h>

// Thread entry of the link: serves the web tool over a WebSocket on 127.0.0.1.
DWORD WINAPI LinkThread(void* unused);

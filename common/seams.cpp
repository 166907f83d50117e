/*
 * Binds the table to the Windows routines, in the struct's field order.
 */
#include "common/seams.h"

PlatformSeams Seams = {&GetTickCount, &GetAsyncKeyState,         &GetForegroundWindow, &EnumWindows,
                       &IsWindow,     &GetWindowThreadProcessId, &IsWindowVisible,     &GetWindowRect};

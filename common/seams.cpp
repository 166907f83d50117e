#include "common/seams.h"

PlatformSeams Seams = {&GetTickCount, &GetAsyncKeyState, &GetForegroundWindow};

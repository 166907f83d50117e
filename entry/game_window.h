#pragma once
// Which window is the game's: the hotkeys count only while it is in the foreground.
#include <windows.h>

// The game's main window; none until the window wait finds one. Written only on the worker thread.
extern HWND GameWindow;

// The first candidate in the system's enumeration order; none when there is none.
HWND SearchGameWindow();
// Once per control turn, with that turn's foreground window: a foreground candidate becomes the
// game window (a splash screen may have been found first, or the game made a new window); a game
// window that is gone or hidden is looked for again.
void FollowGameWindow(HWND foreground);

#pragma once
// Runs a piece of work once on the thread that owns a window, from another thread, with a bounded
// wait. Under Wine, a DXGI factory or a D3D12 device made on a thread of the module's own while the
// game's window thread presents can block both threads for good (both wait on the one X
// connection); made on the window thread itself, it cannot meet the game's Present or message loop.
//
// The work goes in through a thread-specific WH_CALLWNDPROC hook: the window thread calls the hook
// before it hands any message to one of its window procedures, so a harmless message sent with
// SendMessageTimeout makes it run there the next time that thread reads its messages.
#include <windows.h>

// Where a call stands. Moved on only by compare-exchange, so of a late hook call and the caller
// giving up, exactly one wins, and the work runs at most once.
enum WindowCallState : LONG {
  kWindowCallIdle,       // no call under way: the hook does nothing
  kWindowCallPending,    // posted: the first hook call on the window thread claims it
  kWindowCallClaimed,    // the window thread runs the work now
  kWindowCallDone,       // the work returned; `result` holds what it returned
  kWindowCallCancelled,  // the caller gave up before the window thread claimed it: it never runs
};

// One call at a time; the module makes one (the device hooks) with a few attempts.
struct WindowThreadCall {
  bool (*work)();       // runs on the window thread, at most once per call
  volatile LONG state;  // a WindowCallState
  bool result;          // what `work` returned; read only once `state` is kWindowCallDone
  HANDLE done;          // manual-reset event, set by the window thread when `work` has returned
  DWORD window_thread;  // the thread that owns the window, which the hook is set on
  DWORD ran_on_thread;  // the thread `work` ran on (for the tests); 0 until it runs
};

enum class WindowCallOutcome {
  kRan,          // the work ran on the window thread: its result is in `*result`
  kNoAnswer,     // the window thread handled no message within the wait; the work will never run
  kNoWindow,     // the window is gone, or the hook could not be set: the work did not run
  kStillRunning  // the window thread took the work but did not finish it within the longer wait
};

// Runs `work` on the window's thread and waits for it up to `answer_ms` for the thread to take it,
// then up to `finish_ms` for the work to return. Must not be called on the window's own thread.
// One call at a time.
WindowCallOutcome CallOnWindowThread(HWND window, bool (*work)(), DWORD answer_ms, DWORD finish_ms, bool* result);

// The state of the last call (tests look at where the work ran, and that a late message did nothing).
const WindowThreadCall& LastWindowThreadCall();

#include "entry/window_thread_call.h"

namespace {

// Static, never freed: a hook call delivered after the caller returned still finds it. Written by
// the caller only while no hook call can claim it (idle, done or cancelled), its fields before the
// exchange that makes it pending.
WindowThreadCall g_call;

LRESULT CALLBACK CallWindowProcHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0 &&
      InterlockedCompareExchange(&g_call.state, kWindowCallClaimed, kWindowCallPending) == kWindowCallPending) {
    g_call.ran_on_thread = GetCurrentThreadId();
    g_call.result = g_call.work();
    InterlockedExchange(&g_call.state, kWindowCallDone);
    SetEvent(g_call.done);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

WindowCallOutcome CallOnWindowThread(HWND window, bool (*work)(), DWORD answer_ms, DWORD finish_ms, bool* result) {
  *result = false;
  DWORD thread = GetWindowThreadProcessId(window, nullptr);
  if (!thread) return WindowCallOutcome::kNoWindow;
  if (thread == GetCurrentThreadId()) return WindowCallOutcome::kNoWindow;
  LONG state = g_call.state;
  // A call the window thread took and has not finished keeps the record.
  if (state == kWindowCallPending || state == kWindowCallClaimed) return WindowCallOutcome::kStillRunning;
  if (!g_call.done && !(g_call.done = CreateEventW(nullptr, TRUE, FALSE, nullptr))) return WindowCallOutcome::kNoWindow;
  ResetEvent(g_call.done);
  g_call.work = work;
  g_call.result = false;
  g_call.window_thread = thread;
  g_call.ran_on_thread = 0;
  InterlockedExchange(&g_call.state, kWindowCallPending);

  // No module handle: the hook procedure is in this process and the hook is for one of its threads.
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &CallWindowProcHook, nullptr, thread);
  if (!hook) {
    InterlockedExchange(&g_call.state, kWindowCallCancelled);
    return WindowCallOutcome::kNoWindow;
  }
  // WM_NULL does nothing in any window procedure; the hook runs before it.
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, answer_ms, &answer);

  // Of the window thread taking it late and this thread giving up, only one wins.
  if (InterlockedCompareExchange(&g_call.state, kWindowCallCancelled, kWindowCallPending) == kWindowCallPending) {
    UnhookWindowsHookEx(hook);
    return IsWindow(window) ? WindowCallOutcome::kNoAnswer : WindowCallOutcome::kNoWindow;
  }
  // Claimed: the work runs or ran on the window thread.
  DWORD waited = WaitForSingleObject(g_call.done, finish_ms);
  UnhookWindowsHookEx(hook);
  if (waited != WAIT_OBJECT_0) return WindowCallOutcome::kStillRunning;
  *result = g_call.result;
  return WindowCallOutcome::kRan;
}

const WindowThreadCall& LastWindowThreadCall() { return g_call; }

/*
 * Defines the module-wide state and builds file paths from ModuleDir.
 */
#include "common/module_state.h"

#include <cwchar>

wchar_t ModuleDir[kPathChars];
uint32_t LoadTick;
CRITICAL_SECTION ActionLock;
TriggerFlagSet TriggerFlags;
std::atomic<uint32_t> DescriptorIncrement{0};

bool ModuleFilePath(const wchar_t* name, wchar_t (&out)[kPathChars]) {
  int n = _snwprintf(out, kPathChars, L"%ls\\%ls", ModuleDir, name);
  // A count equal to kPathChars means no terminator was written.
  if (n < 0 || n >= int(kPathChars)) {
    out[259] = L'\0';
    return false;
  }
  return true;
}

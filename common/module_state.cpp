#include "common/module_state.h"

#include <cwchar>

wchar_t ModuleDir[260];
uint32_t LoadTick;
CRITICAL_SECTION ActionLock;
TriggerFlagSet TriggerFlags;
std::atomic<uint32_t> DescriptorIncrement{0};

bool ModuleFilePath(const wchar_t* name, wchar_t (&out)[260]) {
  int n = _snwprintf(out, 260, L"%ls\\%ls", ModuleDir, name);
  if (n < 0 || n >= 260) {
    out[259] = L'\0';
    return false;
  }
  return true;
}

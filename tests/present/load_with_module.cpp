// Starts a program with the module in it the way a mod loader does (mod_loader.h), for trying the
// module by hand in programs of any kind:
//   load_with_module PROGRAM.exe MODULE.dlp
// Waits for the program to end and exits with its code; 98 when it could not be started with the
// module. The module's log is written beside the module, as always.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/present/mod_loader.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: load_with_module PROGRAM.exe MODULE.dlp\n");
    return 2;
  }
  wchar_t program_path[MAX_PATH], module_path[MAX_PATH];
  if (!GetFullPathNameW(argv[1], MAX_PATH, program_path, nullptr) ||
      !GetFullPathNameW(argv[2], MAX_PATH, module_path, nullptr)) {
    fprintf(stderr, "load_with_module: a path is too long\n");
    return 2;
  }
  LoadedProgram program;
  StartWithModule(program_path, module_path, &program);
  if (!program.error.empty()) {
    fprintf(stderr, "load_with_module: %s\n", program.error.c_str());
    return 98;
  }
  WaitForSingleObject(program.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(program.process, &code);
  return static_cast<int>(code);
}

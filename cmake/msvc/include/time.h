// Stand-in for the one declaration of the Microsoft C runtime's time.h that Wine's copy of it (the
// C headers script/check-msvc compiles against) leaves out; libc++'s threads name it. Only the check
// sees this file.
#pragma once
#include_next <time.h>

#ifndef _CRT_NO_TIME_T
struct timespec {
  time_t tv_sec;
  long tv_nsec;
};
#endif

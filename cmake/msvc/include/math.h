// Stand-in for what the Microsoft C runtime's math.h declares and Wine's copy of it (the C headers
// script/check-msvc compiles against) leaves out. Only the check sees this file; the module itself
// calls none of these. libc++'s <cmath>, reached through <atomic> and <chrono>, names every one.
#pragma once
#include_next <math.h>

// The runtime exports these (ucrtbase.dll).
extern "C" {
_ACRTIMP double __cdecl erfc(double);
_ACRTIMP float __cdecl erfcf(float);
_ACRTIMP double __cdecl nexttoward(double, long double);
_ACRTIMP float __cdecl nexttowardf(float, long double);
}

// long double is double under the Microsoft ABI. The runtime has every "l" form (some inline on
// top of the double ones, some exported); here all of them are the double ones, which is all a
// compilation needs. Wine 10's copy has atan2l itself: clang-cl.cmake looks and then defines
// SABLETINT_MSVC_CRT_HAS_ATAN2L.
#define SABLETINT_MSVC_LONG_DOUBLE_1(name) \
  inline long double name##l(long double x) { return name(static_cast<double>(x)); }
#define SABLETINT_MSVC_LONG_DOUBLE_2(name)                       \
  inline long double name##l(long double x, long double y) {     \
    return name(static_cast<double>(x), static_cast<double>(y)); \
  }
SABLETINT_MSVC_LONG_DOUBLE_1(acos)
SABLETINT_MSVC_LONG_DOUBLE_1(acosh)
SABLETINT_MSVC_LONG_DOUBLE_1(asin)
SABLETINT_MSVC_LONG_DOUBLE_1(asinh)
SABLETINT_MSVC_LONG_DOUBLE_1(atan)
SABLETINT_MSVC_LONG_DOUBLE_1(atanh)
SABLETINT_MSVC_LONG_DOUBLE_1(cbrt)
SABLETINT_MSVC_LONG_DOUBLE_1(ceil)
SABLETINT_MSVC_LONG_DOUBLE_1(cos)
SABLETINT_MSVC_LONG_DOUBLE_1(cosh)
SABLETINT_MSVC_LONG_DOUBLE_1(erf)
SABLETINT_MSVC_LONG_DOUBLE_1(erfc)
SABLETINT_MSVC_LONG_DOUBLE_1(exp)
SABLETINT_MSVC_LONG_DOUBLE_1(exp2)
SABLETINT_MSVC_LONG_DOUBLE_1(expm1)
SABLETINT_MSVC_LONG_DOUBLE_1(fabs)
SABLETINT_MSVC_LONG_DOUBLE_1(floor)
SABLETINT_MSVC_LONG_DOUBLE_1(lgamma)
SABLETINT_MSVC_LONG_DOUBLE_1(log)
SABLETINT_MSVC_LONG_DOUBLE_1(log10)
SABLETINT_MSVC_LONG_DOUBLE_1(log1p)
SABLETINT_MSVC_LONG_DOUBLE_1(log2)
SABLETINT_MSVC_LONG_DOUBLE_1(logb)
SABLETINT_MSVC_LONG_DOUBLE_1(nearbyint)
SABLETINT_MSVC_LONG_DOUBLE_1(sin)
SABLETINT_MSVC_LONG_DOUBLE_1(sinh)
SABLETINT_MSVC_LONG_DOUBLE_1(sqrt)
SABLETINT_MSVC_LONG_DOUBLE_1(tan)
SABLETINT_MSVC_LONG_DOUBLE_1(tanh)
SABLETINT_MSVC_LONG_DOUBLE_1(tgamma)
#ifndef SABLETINT_MSVC_CRT_HAS_ATAN2L
SABLETINT_MSVC_LONG_DOUBLE_2(atan2)
#endif
SABLETINT_MSVC_LONG_DOUBLE_2(fdim)
SABLETINT_MSVC_LONG_DOUBLE_2(fmax)
SABLETINT_MSVC_LONG_DOUBLE_2(fmin)
SABLETINT_MSVC_LONG_DOUBLE_2(fmod)
SABLETINT_MSVC_LONG_DOUBLE_2(hypot)
SABLETINT_MSVC_LONG_DOUBLE_2(nextafter)
SABLETINT_MSVC_LONG_DOUBLE_2(pow)
SABLETINT_MSVC_LONG_DOUBLE_2(remainder)
#undef SABLETINT_MSVC_LONG_DOUBLE_1
#undef SABLETINT_MSVC_LONG_DOUBLE_2
inline long double frexpl(long double x, int* e) { return frexp(static_cast<double>(x), e); }
inline int ilogbl(long double x) { return ilogb(static_cast<double>(x)); }
inline long double ldexpl(long double x, int e) { return ldexp(static_cast<double>(x), e); }
inline long double modfl(long double x, long double* i) {
  double whole;
  const double fraction = modf(static_cast<double>(x), &whole);
  *i = whole;
  return fraction;
}
inline long double nexttowardl(long double x, long double y) {
  return nextafter(static_cast<double>(x), static_cast<double>(y));
}
inline long double remquol(long double x, long double y, int* q) {
  return remquo(static_cast<double>(x), static_cast<double>(y), q);
}
inline long double scalblnl(long double x, long e) { return scalbln(static_cast<double>(x), e); }
inline long double scalbnl(long double x, int e) { return scalbn(static_cast<double>(x), e); }

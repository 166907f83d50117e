/*
 * Selects one set of macros per toolchain; stdio.h has to come before the tests because it
 * supplies __MINGW_PRINTF_FORMAT.
 */
#pragma once
#include <stdio.h>  // defines which printf family the runtime uses
// The compiler-specific builtins the module needs, behind one macro each.
#if defined(_MSC_VER)
#include <intrin.h>
#define ST_RETURN_ADDRESS() _ReturnAddress()
// Expands to nothing, so this branch leaves format strings unchecked.
#define ST_PRINTF_FORMAT(fmt_index, first_arg)
#define ST_NOINLINE __declspec(noinline)
#define ST_FORCEINLINE __forceinline
#define ST_UNLIKELY(condition) (condition)
#elif defined(__MINGW_PRINTF_FORMAT)
#define ST_RETURN_ADDRESS() __builtin_return_address(0)
// Both indexes count from 1, and a non-static member function's implicit this takes the first.
#define ST_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_index, first_arg)))
#define ST_NOINLINE __attribute__((noinline))
#define ST_FORCEINLINE inline __attribute__((always_inline))
// The double negation yields 0 or 1, so pointers and wide values fit the builtin's long argument.
#define ST_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#else
#define ST_RETURN_ADDRESS() __builtin_return_address(0)
#define ST_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define ST_NOINLINE __attribute__((noinline))
#define ST_FORCEINLINE inline __attribute__((always_inline))
#define ST_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#endif

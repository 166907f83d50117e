// Read before every source by script/check-msvc's build (/FI in clang-cl.cmake): settings that
// make Wine's copies of the Windows headers behave as the Windows SDK's do under MSVC. Only the
// check sees this file.
#pragma once

// WCHAR is wchar_t, as in the SDK (Wine makes it char16_t unless told otherwise).
#define WINE_UNICODE_NATIVE

// __uuidof of the interfaces: the SDK attaches the ids with __declspec(uuid), which Wine's
// headers leave out; their own table of ids (one selectany constant per interface) stands in.
#define __WINE_UUID_ATTR __declspec(selectany)

// Wine's winnt.h defines InterlockedCompareExchange128 as an inline function named like the
// compiler's intrinsic, which clang-cl refuses to see redefined; the module never calls it.
#define _InterlockedCompareExchange128 WineHeaderInterlockedCompareExchange128

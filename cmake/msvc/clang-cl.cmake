# The module's code for an MSVC-compatible compiler, for script/check-msvc (the msvc preset): clang-cl
# in MSVC mode (Microsoft's ABI and language rules, _MSC_VER defined, no GNU extensions, pedantic
# warnings as errors). Microsoft's SDK and STL cannot be had here, so Wine's copies of the Windows
# and C runtime headers and LLVM's libc++ stand in for them, with the few settings and declarations
# of this folder (see the comments there). Nothing is linked: Microsoft's libraries are not here.
#
# The LLVM is the one script/llvm-version names (clang-tools-N, libc++-N-dev); Wine's headers are
# libwine-dev's. script/check-msvc says which package is missing before it configures.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# Read again by every try_compile, which sees only the variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SABLETINT_MSVC_LLVM)
if(NOT SABLETINT_MSVC_LLVM)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../script/llvm-version OUTPUT_VARIABLE SABLETINT_MSVC_LLVM
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE llvm_found)
  if(NOT llvm_found EQUAL 0)
    message(FATAL_ERROR "no LLVM installed whole (script/llvm-version): run script/bootstrap")
  endif()
  set(SABLETINT_MSVC_LLVM ${SABLETINT_MSVC_LLVM} CACHE STRING "The LLVM version whose clang-cl and libc++ check the module")
endif()
set(llvm /usr/lib/llvm-${SABLETINT_MSVC_LLVM})
set(CMAKE_C_COMPILER ${llvm}/bin/clang-cl)
set(CMAKE_CXX_COMPILER ${llvm}/bin/clang-cl)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
# Nothing is linked or archived (no-link.cmake); CMake's own checks of the compiler compile alone.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/no-link.cmake)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(wine /usr/include/wine/wine)
set(msvc ${CMAKE_CURRENT_LIST_DIR})
# What the C runtime headers of this Wine declare themselves (Wine 10's more than Wine 8's), so that
# include/ here declares only the rest.
set(crt_has "")
file(STRINGS ${wine}/msvcrt/time.h timespec REGEX "^struct timespec([^_a-z0-9]|$)")
if(timespec)
  string(APPEND crt_has " /DSABLETINT_MSVC_CRT_HAS_TIMESPEC")
endif()
file(STRINGS ${wine}/msvcrt/math.h atan2l REGEX "[^_a-z0-9]atan2l *\\(")
if(atan2l)
  string(APPEND crt_has " /DSABLETINT_MSVC_CRT_HAS_ATAN2L")
endif()

# /X: no include path from the environment. The stand-in headers are searched as system headers,
# libc++ first, before even the compiler's own (its wrappers of stddef.h and the like must come
# first: libc++ 19 checks that they did), hence -isystem; then, after the compiler's, the C runtime
# (-imsvc, searched in this order). /arch:AVX2 because clang-cl 14's immintrin.h declares the AVX2
# intrinsics only then (Microsoft's always does); the code still calls them only after its run-time
# check. _LIBCPP_NO_VCRUNTIME: libc++ declares std::exception and std::type_info itself, as
# Microsoft's vcruntime headers are not here.
set(runtime "/X /FI${msvc}/prelude.h -imsvc ${msvc}/include -imsvc ${wine}/msvcrt -imsvc ${wine}/windows")
set(CMAKE_C_FLAGS_INIT "/WX /clang:-Wpedantic /arch:AVX2${crt_has} ${runtime}")
set(CMAKE_CXX_FLAGS_INIT
    "/WX /clang:-Wpedantic /arch:AVX2 /D_LIBCPP_NO_VCRUNTIME${crt_has} /clang:-isystem${llvm}/include/c++/v1 ${runtime}")

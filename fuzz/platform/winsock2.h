#pragma once
// A stand-in for the few WinSock calls of the link's frame code, so that it builds natively for
// fuzzing: the socket reads from the fuzzer's input and writes into a sink (fuzz/socket_standin.cpp).
#include <cstddef>
#include <cstdint>

using SOCKET = uintptr_t;
using DWORD = unsigned long;
using ULONG = unsigned long;
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;

// WinSock's fd_set (a count and an array) under a name of its own: the system's select.h, brought
// in by the C library's headers, has another fd_set and select. timeval is the system's.
#include <sys/select.h>
#define fd_set StandinFdSet
#define select StandinSelect
struct StandinFdSet {
  unsigned fd_count;
  SOCKET fd_array[64];
};

int select(int ignored, fd_set* readable, fd_set* writable, fd_set* failed, const timeval* timeout);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* buffer, int length, int flags);
struct WSABUF {
  ULONG len;
  char* buf;
};
// Without overlapped sends: the last two arguments are always null.
int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, void* overlapped, void* routine);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
using u_long = unsigned long;
inline constexpr long FIONBIO = 0x8004667E;
inline constexpr int WSAEWOULDBLOCK = 10035;
int ioctlsocket(SOCKET s, long command, u_long* argument);
int WSAGetLastError();
DWORD GetTickCount();

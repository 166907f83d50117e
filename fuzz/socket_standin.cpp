#include "fuzz/socket_standin.h"

#include <winsock2.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/probe_log.h"

namespace fuzz_socket {
namespace {

const uint8_t* g_data = nullptr;
size_t g_left = 0;
uint32_t g_seed = 1;
std::vector<uint8_t> g_sent;

}  // namespace

void Feed(const uint8_t* data, size_t size, uint32_t chunk_seed) {
  g_data = data;
  g_left = size;
  g_seed = chunk_seed | 1;
  g_sent.clear();
}

const std::vector<uint8_t>& Sent() { return g_sent; }

}  // namespace fuzz_socket

using namespace fuzz_socket;

int recv(SOCKET, char* buffer, int length, int) {
  if (length <= 0 || g_left == 0) return 0;
  g_seed = g_seed * 1103515245u + 12345u;
  size_t piece = 1 + (g_seed >> 8) % 65536;
  if (piece > static_cast<size_t>(length)) piece = static_cast<size_t>(length);
  if (piece > g_left) piece = g_left;
  std::memcpy(buffer, g_data, piece);
  g_data += piece;
  g_left -= piece;
  return static_cast<int>(piece);
}

// The input is all there at once: every wait is over at once.
int select(int, fd_set*, fd_set*, fd_set*, const timeval*) { return 1; }

int send(SOCKET, const char* buffer, int length, int) {
  if (length <= 0) return -1;
  g_sent.insert(g_sent.end(), buffer, buffer + length);
  return length;
}

int WSASend(SOCKET, WSABUF* buffers, DWORD count, DWORD* sent, DWORD, void*, void*) {
  *sent = 0;
  for (DWORD i = 0; i < count; ++i) {
    g_sent.insert(g_sent.end(), buffers[i].buf, buffers[i].buf + buffers[i].len);
    *sent += buffers[i].len;
  }
  return 0;
}

int setsockopt(SOCKET, int, int, const char*, int) { return 0; }

// The stand-in socket never blocks and never fails but by its end: no call would block.
int ioctlsocket(SOCKET, long, u_long*) { return 0; }
int WSAGetLastError() { return 0; }

DWORD GetTickCount() { return 0; }

// The log's formatting runs as in the module; the line goes nowhere.
void ProbeLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

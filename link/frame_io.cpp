// Frames on the socket: the link thread alone reads and writes it, so nothing here takes a lock.
#include <winsock2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/probe_log.h"
#include "link/frames.h"

namespace {

bool ReceiveExactly(LinkSocket socket, uint8_t* out, uint64_t n) {
  uint64_t got = 0;
  while (got < n) {
    uint64_t ask = n - got < kSocketChunkBytes ? n - got : kSocketChunkBytes;
    int r = recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(out + got), static_cast<int>(ask), 0);
    if (r <= 0) return false;
    got += static_cast<uint64_t>(r);
  }
  return true;
}

int Fail(uint8_t* message, uint8_t* frame) {
  std::free(message);
  std::free(frame);
  return 0;
}

}  // namespace

int ReadMessage(LinkSocket socket, uint8_t** data, uint64_t* length) {
  *data = nullptr;
  *length = 0;
  uint8_t* message = nullptr;
  uint64_t committed = 0;
  uint64_t total = 0;
  int kind = 0;
  for (;;) {
    uint8_t head[14];
    if (!ReceiveExactly(socket, head, 2)) return Fail(message, nullptr);
    uint8_t first[2] = {head[0], head[1]};
    if (!ReceiveExactly(socket, head + 2, FrameHeadRestBytes(first))) return Fail(message, nullptr);
    FrameHead frame;
    ParseFrameHead(head, &frame);

    // Both checks come before any allocation: the length is the peer's word.
    if (frame.length > kMaxMessageBytes) {
      ProbeLog("link: message too large");
      return Fail(message, nullptr);
    }
    total += frame.length;
    if (total > kMaxMessageBytes) {
      ProbeLog("link: message too large");
      return Fail(message, nullptr);
    }
    uint8_t* payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frame.length) + 1));
    if (!payload) return Fail(message, nullptr);
    if (!ReceiveExactly(socket, payload, frame.length)) return Fail(message, payload);
    if (frame.masked)
      for (uint64_t i = 0; i < frame.length; ++i) payload[i] ^= frame.mask[i & 3];

    if (frame.opcode >= 8) {
      if (frame.opcode == 8) {
        SendFrame(socket, 8, payload, frame.length >= 2 ? 2 : 0);
        return Fail(message, payload);
      }
      if (frame.opcode == 9) SendFrame(socket, 10, payload, frame.length);
      std::free(payload);
      total = committed;
      continue;
    }

    if (frame.opcode != 0) kind = frame.opcode;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(message, static_cast<size_t>(total) + 1));
    if (!grown) return Fail(message, payload);
    message = grown;
    if (frame.length) std::memcpy(message + committed, payload, static_cast<size_t>(frame.length));
    committed = total;
    message[committed] = 0;
    std::free(payload);
    if (frame.fin) {
      if (kind == 0) return Fail(message, nullptr);
      *data = message;
      *length = committed;
      return kind;
    }
  }
}

bool SendAll(LinkSocket socket, const void* data, uint64_t length) {
  const char* bytes = static_cast<const char*>(data);
  uint64_t sent = 0;
  while (sent < length) {
    uint64_t ask = length - sent < kSocketChunkBytes ? length - sent : kSocketChunkBytes;
    int r = send(static_cast<SOCKET>(socket), bytes + sent, static_cast<int>(ask), 0);
    if (r <= 0) return false;
    sent += static_cast<uint64_t>(r);
  }
  return true;
}

bool SendFrame(LinkSocket socket, int opcode, const void* data, uint64_t length) {
  uint8_t head[10];
  size_t head_size = BuildFrameHead(opcode, length, head);
  if (!SendAll(socket, head, head_size)) return false;
  return length == 0 || SendAll(socket, data, length);
}

bool SendText(LinkSocket socket, const char* format, ...) {
  char text[kTextReplyBytes];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return SendFrame(socket, 1, text, 0);
  if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
  return SendFrame(socket, 1, text, static_cast<uint64_t>(n));
}

bool SendError(LinkSocket socket, const char* msg) {
  return SendText(socket, "{\"op\":\"error\",\"msg\":\"%s\"}", msg);
}

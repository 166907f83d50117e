// Frames on the socket: the link thread alone reads and writes it, so nothing here takes a lock.
#include <winsock2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/probe_log.h"
#include "link/frames.h"

namespace {

// The send side of the one connection a link thread serves. Once a send has failed or timed out,
// the peer may hold part of a frame: anything sent after it would land inside that frame, so
// every later send fails too and the connection loop ends the connection.
struct SendState {
  bool failed = false;
  bool armed = false;  // a reply's first send has started its deadline
  uint32_t start = 0;  // GetTickCount at that first send
  DWORD applied = 0;   // the SO_SNDTIMEO last set, 0 = none yet
};
thread_local SendState t_send;
DWORD g_reply_send_timeout_ms = 10000;

bool SendFailed() {
  t_send.failed = true;
  return false;
}

// Receives n bytes into out, unmasking each piece as it arrives (while it is in the cache); the
// piece's first byte is byte number phase of the frame's payload.
bool ReceivePayload(LinkSocket socket, uint8_t* out, uint64_t n, const FrameHead& frame) {
  uint64_t got = 0;
  while (got < n) {
    uint64_t ask = n - got < kSocketChunkBytes ? n - got : kSocketChunkBytes;
    int r = recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(out + got), static_cast<int>(ask), 0);
    if (r <= 0) return false;
    if (frame.masked) UnmaskPayload(out + got, static_cast<uint64_t>(r), frame.mask, got);
    got += static_cast<uint64_t>(r);
  }
  return true;
}

bool ReceiveExactly(LinkSocket socket, uint8_t* out, uint64_t n) {
  static const FrameHead kPlain = {};
  return ReceivePayload(socket, out, n, kPlain);
}

// Room for need bytes in the block, the committed ones kept. A message in many frames (a browser
// sends a large one in frames of about 128 KiB) grows the block by doubling: growing it to the exact
// size frame by frame copies the whole message again for every frame, which under Wine turned a
// 16 MiB put into seconds.
bool Reserve(ReceiveBlock* block, uint64_t need, uint64_t committed) {
  if (need <= block->capacity) return true;
  if (committed) {
    const uint64_t doubled = block->capacity * 2;
    const uint64_t most = kMaxMessageBytes + 1;
    if (need < doubled) need = doubled < most ? doubled : most;
  }
  uint8_t* grown = static_cast<uint8_t*>(committed ? std::realloc(block->data, static_cast<size_t>(need))
                                                   : std::malloc(static_cast<size_t>(need)));
  if (!grown) return false;
  if (!committed) std::free(block->data);
  block->data = grown;
  block->capacity = need;
  return true;
}

}  // namespace

void FreeReceiveBlock(ReceiveBlock* block) {
  std::free(block->data);
  *block = ReceiveBlock{};
}

int ReadMessage(LinkSocket socket, ReceiveBlock* block, uint64_t* length) {
  *length = 0;
  uint64_t committed = 0;
  int kind = 0;
  for (;;) {
    uint8_t head[14];
    if (!ReceiveExactly(socket, head, 2)) return 0;
    uint8_t first[2] = {head[0], head[1]};
    if (!ReceiveExactly(socket, head + 2, FrameHeadRestBytes(first))) return 0;
    FrameHead frame;
    ParseFrameHead(head, &frame);

    // Both checks come before any allocation: the length is the peer's word.
    if (frame.length > kMaxMessageBytes || committed + frame.length > kMaxMessageBytes) {
      ProbeLog("link: message too large");
      return 0;
    }

    if (frame.opcode >= kFirstControlOpcode) {
      // A control frame has a block of its own: the message being assembled stays where it is.
      uint8_t* payload = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(frame.length) + 1));
      if (!payload) return 0;
      if (!ReceivePayload(socket, payload, frame.length, frame)) {
        std::free(payload);
        return 0;
      }
      BeginReply();
      if (frame.opcode == kOpcodeClose) {
        SendFrame(socket, kOpcodeClose, payload, frame.length >= 2 ? 2 : 0);
        std::free(payload);
        return 0;
      }
      const bool answered = frame.opcode != kOpcodePing || SendFrame(socket, kOpcodePong, payload, frame.length);
      std::free(payload);
      if (!answered) return 0;
      continue;
    }

    const uint64_t total = committed + frame.length;
    if (!Reserve(block, total + 1, committed)) return 0;
    if (!ReceivePayload(socket, block->data + committed, frame.length, frame)) return 0;
    if (frame.opcode != kOpcodeContinuation) kind = frame.opcode;
    committed = total;
    block->data[committed] = 0;
    if (frame.fin) {
      if (kind == 0) return 0;
      *length = committed;
      return kind;
    }
  }
}

void StartConnectionSends() { t_send = SendState{}; }

void BeginReply() { t_send.armed = false; }

bool ReplySendFailed() { return t_send.failed; }

void SetReplySendTimeoutForTest(unsigned long ms) { g_reply_send_timeout_ms = ms; }

bool SendAll(LinkSocket socket, const void* data, uint64_t length) {
  if (t_send.failed) return false;
  if (!t_send.armed) {
    t_send.armed = true;
    t_send.start = GetTickCount();
  }
  const SOCKET s = static_cast<SOCKET>(socket);
  const char* bytes = static_cast<const char*>(data);
  uint64_t sent = 0;
  while (sent < length) {
    // Each send may block only for what is left of the reply's time.
    const uint32_t spent = GetTickCount() - t_send.start;
    if (spent >= g_reply_send_timeout_ms) return SendFailed();
    const DWORD left = g_reply_send_timeout_ms - spent;
    if (left != t_send.applied) {
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&left), sizeof left);
      t_send.applied = left;
    }
    uint64_t ask = length - sent < kSocketChunkBytes ? length - sent : kSocketChunkBytes;
    int r = send(s, bytes + sent, static_cast<int>(ask), 0);
    if (r <= 0) return SendFailed();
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
  if (n <= 0) return SendFrame(socket, kOpcodeText, text, 0);
  if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
  return SendFrame(socket, kOpcodeText, text, static_cast<uint64_t>(n));
}

bool SendError(LinkSocket socket, const char* msg) {
  return SendText(socket, "{\"op\":\"error\",\"msg\":\"%s\"}", msg);
}

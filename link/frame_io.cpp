// Frames on the socket: the link thread alone reads and writes it, so nothing here takes a lock.
#include <winsock2.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/probe_log.h"
#include "common/put_marks.h"
#include "link/frame_io.h"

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
// Whether this thread's connection socket is non-blocking (UseNonBlockingCalls): each call is then
// tried first and waited for only when it would block.
thread_local bool t_non_blocking = false;

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
DWORD g_reply_send_timeout_ms = 10000;

bool SendFailed() {
  t_send.failed = true;
  return false;
}

DWORD g_idle_timeout_ms = kIdleTimeoutMs;
DWORD g_stall_timeout_ms = kStallTimeoutMs;
DWORD g_message_timeout_ms = kMessageTimeoutMs;

// The receive side of one ReadMessage: which bound the next wait runs under.
struct Receive {
  SOCKET socket;
  ReceiveBlock* block;
  bool begun = false;       // a byte of the current frame, or of the message, has arrived
  uint32_t quiet_from = 0;  // outside a message: when the last frame ended or the wait began
  uint32_t begun_at = 0;    // the first byte of the message (or of the lone control frame)
  uint32_t last_byte_at = 0;
  MessageWatch* watching = nullptr;  // the message's watch once it has started
  uint64_t watch_base = 0;           // bytes of the message before the payload being received
  bool reporting = false;            // the payload being received is the watched message's
  LateUnmask* late = nullptr;        // the watched message's payload is left masked for it
};

void SettleLate(void* context, uint64_t bytes) { static_cast<LateUnmask*>(context)->Settle(bytes); }

// Whether the socket has bytes within ms of start, select's own timeout checked against the clock.
bool SelectReadable(SOCKET socket, uint32_t start, uint32_t ms) {
  for (;;) {
    const uint32_t spent = GetTickCount() - start;
    if (spent >= ms) return false;
    const uint32_t left = ms - spent;
    fd_set readable;
    readable.fd_count = 1;
    readable.fd_array[0] = socket;
    timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    const int ready = select(0, &readable, nullptr, nullptr, &wait);
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
}

// Whether the socket has bytes (or its end) already, without waiting: select with a zero timeout.
bool ReadableNow(SOCKET socket) {
  fd_set readable;
  readable.fd_count = 1;
  readable.fd_array[0] = socket;
  timeval none = {0, 0};
  return select(0, &readable, nullptr, nullptr, &none) > 0;
}

// The time left under the bound that applies now; false, with its log line, when it has run out.
bool TimeLeft(const Receive* r, uint32_t now, uint32_t* left) {
  if (!r->begun) {
    const uint32_t spent = now - r->quiet_from;
    if (spent >= g_idle_timeout_ms) {
      ProbeLog("link: closing a connection that sent nothing for %lu ms", static_cast<unsigned long>(spent));
      return false;
    }
    *left = g_idle_timeout_ms - spent;
    return true;
  }
  const uint32_t stalled = now - r->last_byte_at, taken = now - r->begun_at;
  if (stalled >= g_stall_timeout_ms) {
    ProbeLog("link: closing a connection that stalled inside a message for %lu ms",
             static_cast<unsigned long>(stalled));
    return false;
  }
  if (taken >= g_message_timeout_ms) {
    ProbeLog("link: closing a connection whose message took over %lu ms", static_cast<unsigned long>(taken));
    return false;
  }
  *left = g_stall_timeout_ms - stalled;
  if (g_message_timeout_ms - taken < *left) *left = g_message_timeout_ms - taken;
  return true;
}

// Waits until the socket has bytes, under the bound that applies; false, with its log line, when
// the bound runs out first. select's own timeout is not trusted alone (Wine 10's recv was seen
// ignoring SO_RCVTIMEO): each turn checks the clock.
bool WaitForBytes(Receive* r) {
  for (;;) {
    const uint32_t now = GetTickCount();
    uint32_t left;
    if (!TimeLeft(r, now, &left)) return false;
    if (SelectReadable(r->socket, now, left)) return true;
  }
}

// One recv of at most n bytes into out once bytes are there; false when the connection ended or a
// bound ran out.
bool ReceiveSome(Receive* r, uint8_t* out, size_t n, size_t* got) {
  int received;
  if (t_non_blocking) {
    // Bytes that are there already are taken without a select first: for a large message that
    // halves the calls into the Wine server (64 MiB took 35-50 ms so, 70-117 with a select before
    // every recv). The bounds still hold while bytes keep coming.
    for (;;) {
      uint32_t left;
      if (!TimeLeft(r, GetTickCount(), &left)) return false;
      MarkPut(PutMark::kReceiveBegin);
      received = recv(r->socket, reinterpret_cast<char*>(out), static_cast<int>(n), 0);
      MarkPut(PutMark::kReceiveEnd);
      if (received >= 0 || !WouldBlock()) break;
      if (r->reporting && r->watching->idle) r->watching->idle(r->watching->context);
      if (!WaitForBytes(r)) return false;
    }
  } else {
    if (r->reporting && r->watching->idle) r->watching->idle(r->watching->context);
    if (!WaitForBytes(r)) return false;
    MarkPut(PutMark::kReceiveBegin);
    received = recv(r->socket, reinterpret_cast<char*>(out), static_cast<int>(n), 0);
    MarkPut(PutMark::kReceiveEnd);
  }
  if (received <= 0) return false;
  const uint32_t now = GetTickCount();
  if (!r->begun) r->begun_at = now;
  r->begun = true;
  r->last_byte_at = now;
  *got = static_cast<size_t>(received);
  return true;
}

// Fills out with n bytes, those received ahead first, unmasking each piece as it arrives (while it
// is in the cache) when a frame is given; the piece's first byte is byte number phase of the
// frame's payload.
bool ReceivePayload(Receive* r, uint8_t* out, uint64_t n, const FrameHead* frame) {
  ReceiveBlock* block = r->block;
  // The watched message's bytes are left to its reader's threads and the end of the message.
  const bool unmask_now = frame && frame->masked && !(r->reporting && r->late);
  uint64_t got = 0;
  while (got < n) {
    if (block->ahead_start == block->ahead_end) {
      size_t received = 0;
      if (n - got >= kReceiveAheadBytes) {
        const uint64_t ask = n - got < kSocketChunkBytes ? n - got : kSocketChunkBytes;
        if (!ReceiveSome(r, out + got, static_cast<size_t>(ask), &received)) return false;
        if (unmask_now) {
          MarkPut(PutMark::kUnmaskBegin);
          UnmaskPayload(out + got, received, frame->mask, got);
          MarkPut(PutMark::kUnmaskEnd);
        }
        got += received;
        if (r->reporting) {
          MarkPut(PutMark::kRowsBegin);
          r->watching->arrived(r->watching->context, r->watch_base + got);
          MarkPut(PutMark::kRowsEnd);
        }
        continue;
      }
      if (!ReceiveSome(r, block->ahead, kReceiveAheadBytes, &received)) return false;
      block->ahead_start = 0;
      block->ahead_end = received;
    }
    const size_t held = block->ahead_end - block->ahead_start;
    const size_t take = n - got < held ? static_cast<size_t>(n - got) : held;
    std::memcpy(out + got, block->ahead + block->ahead_start, take);
    block->ahead_start += take;
    if (unmask_now) UnmaskPayload(out + got, take, frame->mask, got);
    got += take;
    if (r->reporting) r->watching->arrived(r->watching->context, r->watch_base + got);
  }
  return true;
}

bool ReceiveExactly(Receive* r, uint8_t* out, uint64_t n) { return ReceivePayload(r, out, n, nullptr); }

// The frames RFC 6455 forbids a client: unmasked, with reserved bits but no extension, with a
// reserved opcode, or a control frame that is fragmented or longer than 125 bytes. Null when the
// frame is allowed.
const char* ProtocolFault(const uint8_t* head, const FrameHead& frame) {
  if (!frame.masked) return "an unmasked frame";
  if (head[0] & kReservedBits) return "reserved bits set";
  if ((frame.opcode > kOpcodeBinary && frame.opcode < kFirstControlOpcode) || frame.opcode > kOpcodePong)
    return "a reserved opcode";
  if (frame.opcode >= kFirstControlOpcode && (!frame.fin || frame.length > kMaxControlBytes))
    return "a fragmented or long control frame";
  return nullptr;
}

// Closes with 1002: the peer broke the protocol.
void CloseForProtocolError(LinkSocket socket, const char* fault) {
  ProbeLog("link: closing a connection that sent %s", fault);
  const uint8_t code[2] = {static_cast<uint8_t>(kCloseProtocolError >> 8), static_cast<uint8_t>(kCloseProtocolError)};
  BeginReply();
  SendFrame(socket, kOpcodeClose, code, sizeof code);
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
  std::free(block->ahead);
  delete block->late;
  *block = ReceiveBlock{};
}

bool PeerLeftAfterMessage(LinkSocket socket, ReceiveBlock* block) {
  const SOCKET s = static_cast<SOCKET>(socket);
  if (!block->ahead) return false;
  if (block->ahead_start > 0) {
    std::memmove(block->ahead, block->ahead + block->ahead_start, block->ahead_end - block->ahead_start);
    block->ahead_end -= block->ahead_start;
    block->ahead_start = 0;
  }
  // Only what is there already: a wait of even a millisecond (more under Wine) here is paid by
  // every put. A non-blocking socket is asked by the recv alone, one call into the Wine server
  // where a select before it makes two.
  while (block->ahead_end < kReceiveAheadBytes && (t_non_blocking || ReadableNow(s))) {
    const int received = recv(s, reinterpret_cast<char*>(block->ahead + block->ahead_end),
                              static_cast<int>(kReceiveAheadBytes - block->ahead_end), 0);
    if (received < 0 && t_non_blocking && WouldBlock()) break;
    if (received <= 0) return true;
    block->ahead_end += static_cast<size_t>(received);
  }
  return HeldFramesClose(block->ahead + block->ahead_start, block->ahead_end - block->ahead_start);
}

bool ReadableWithin(LinkSocket socket, uint32_t ms) {
  return SelectReadable(static_cast<SOCKET>(socket), GetTickCount(), ms);
}

void SetReceiveTimeoutsForTest(uint32_t idle_ms, uint32_t stall_ms, uint32_t message_ms) {
  g_idle_timeout_ms = idle_ms;
  g_stall_timeout_ms = stall_ms;
  g_message_timeout_ms = message_ms;
}

namespace {

// ReadMessage, with the watch of the message left to its caller to stop.
int ReadWatchedMessage(LinkSocket socket, ReceiveBlock* block, uint64_t* length, Receive& r) {
  if (!block->ahead) {
    block->ahead = static_cast<uint8_t*>(std::malloc(kReceiveAheadBytes));
    if (!block->ahead) return 0;
    block->ahead_start = block->ahead_end = 0;
  }
  uint64_t committed = 0;
  int kind = 0;
  for (;;) {
    uint8_t head[14];
    if (!ReceiveExactly(&r, head, 2)) return 0;
    uint8_t first[2] = {head[0], head[1]};
    if (!ReceiveExactly(&r, head + 2, FrameHeadRestBytes(first))) return 0;
    FrameHead frame;
    ParseFrameHead(head, &frame);
    if (const char* fault = ProtocolFault(head, frame)) {
      CloseForProtocolError(socket, fault);
      return 0;
    }

    if (frame.opcode >= kFirstControlOpcode) {
      // Apart from the message being assembled, which stays where it is.
      uint8_t payload[kMaxControlBytes];
      if (!ReceivePayload(&r, payload, frame.length, &frame)) return 0;
      BeginReply();
      if (frame.opcode == kOpcodeClose) {
        SendFrame(socket, kOpcodeClose, payload, frame.length >= 2 ? 2 : 0);
        return 0;
      }
      if (frame.opcode == kOpcodePing && !SendFrame(socket, kOpcodePong, payload, frame.length)) return 0;
      if (kind == 0) {
        // A control frame between messages: the idle bound starts again.
        r.begun = false;
        r.quiet_from = GetTickCount();
      }
      continue;
    }

    // Checked before any allocation: the length is the peer's word.
    if (frame.length > kMaxMessageBytes || committed + frame.length > kMaxMessageBytes) {
      ProbeLog("link: message too large");
      return 0;
    }
    const uint64_t total = committed + frame.length;
    MessageWatch* watch = block->watch;
    if (r.watching && total > r.watching->expected) {
      r.watching->stop(r.watching->context);
      r.watching = nullptr;
      // Nothing reads the bytes now: what is still masked is unmasked here, and the rest as it comes.
      if (r.late) r.late->Settle(committed);
      r.late = nullptr;
    } else if (committed == 0 && frame.opcode == kOpcodeBinary && watch && watch->expected >= total &&
               watch->expected <= kMaxMessageBytes) {
      // Room for the whole message, so that it stays where the watch saw it start.
      if (!Reserve(block, watch->expected + 1, 0)) return 0;
      MarkPut(PutMark::kPixelsBegin);
      if (!block->late) block->late = new (std::nothrow) LateUnmask;
      PayloadSettle settle;
      if (block->late) {
        block->late->Begin(block->data, watch->expected);
        settle = PayloadSettle{SettleLate, block->late};
      }
      if (watch->start(watch->context, block->data, settle)) {
        r.watching = watch;
        r.late = block->late;
      }
    }
    if (r.late && !r.late->AddFrame(committed, frame.mask)) {
      // Too many frames to wait: those before are unmasked now (beside the reader's threads), this
      // one and the rest as they arrive.
      r.late->Settle(committed);
      r.late = nullptr;
    }
    if (!Reserve(block, total + 1, committed)) return 0;
    r.watch_base = committed;
    r.reporting = r.watching != nullptr;
    const bool received = ReceivePayload(&r, block->data + committed, frame.length, &frame);
    r.reporting = false;
    if (!received) return 0;
    if (frame.opcode != kOpcodeContinuation) kind = frame.opcode;
    committed = total;
    block->data[committed] = 0;
    if (frame.fin) {
      if (kind == 0) return 0;
      // Whole: what the reader's threads have not unmasked yet is unmasked here, beside them.
      if (r.late) {
        MarkPut(PutMark::kUnmaskBegin);
        r.late->Settle(committed);
        MarkPut(PutMark::kUnmaskEnd);
      }
      r.late = nullptr;
      *length = committed;
      return kind;
    }
  }
}

}  // namespace

int ReadMessage(LinkSocket socket, ReceiveBlock* block, uint64_t* length) {
  *length = 0;
  Receive r = {static_cast<SOCKET>(socket), block};
  r.quiet_from = GetTickCount();
  const int kind = ReadWatchedMessage(socket, block, length, r);
  if (kind == 0 && r.watching) r.watching->stop(r.watching->context);
  return kind;
}

void StartConnectionSends() {
  t_send = SendState{};
  t_non_blocking = false;
}

void UseNonBlockingCalls(LinkSocket socket) {
  u_long on = 1;
  t_non_blocking = ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on) == 0;
}

void BeginReply() { t_send.armed = false; }

bool ReplySendFailed() { return t_send.failed; }

void SetReplySendTimeoutForTest(unsigned long ms) { g_reply_send_timeout_ms = ms; }

bool SendAll(LinkSocket socket, const void* data, uint64_t length) {
  const SendPiece piece = {data, length};
  return SendPieces(socket, &piece, 1);
}

bool SendPieces(LinkSocket socket, const SendPiece* pieces, size_t count) {
  if (t_send.failed) return false;
  if (!t_send.armed) {
    t_send.armed = true;
    t_send.start = GetTickCount();
  }
  const SOCKET s = static_cast<SOCKET>(socket);
  size_t piece = 0;
  uint64_t sent_of_piece = 0;  // bytes of pieces[piece] already out
  for (;;) {
    while (piece < count && sent_of_piece == pieces[piece].length) ++piece, sent_of_piece = 0;
    if (piece == count) return true;
    // Each call may block only for what is left of the reply's time.
    const uint32_t spent = GetTickCount() - t_send.start;
    if (spent >= g_reply_send_timeout_ms) return SendFailed();
    const DWORD left = g_reply_send_timeout_ms - spent;
    // A blocking socket bounds each call by SO_SNDTIMEO. A non-blocking one needs no timeout set
    // (a call into the Wine server for every reply): a send that finds no room waits for it by
    // select, within the same deadline.
    if (!t_non_blocking && left != t_send.applied) {
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&left), sizeof left);
      t_send.applied = left;
    }
    WSABUF buffers[kMaxSendPieces];
    DWORD used = 0;
    uint64_t ask = 0;
    uint64_t from = sent_of_piece;
    for (size_t i = piece; i < count && used < kMaxSendPieces && ask < kSendCallBytes; ++i, from = 0) {
      uint64_t n = pieces[i].length - from;
      if (n > kSendCallBytes - ask) n = kSendCallBytes - ask;
      if (n == 0) continue;
      buffers[used].buf = const_cast<char*>(static_cast<const char*>(pieces[i].data) + from);
      buffers[used].len = static_cast<ULONG>(n);
      ++used;
      ask += n;
    }
    DWORD sent = 0;
    if (WSASend(s, buffers, used, &sent, 0, nullptr, nullptr) != 0) {
      if (!t_non_blocking || !WouldBlock()) return SendFailed();
      fd_set writable;
      writable.fd_count = 1;
      writable.fd_array[0] = s;
      timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
      if (select(0, nullptr, &writable, nullptr, &wait) < 0) return SendFailed();
      continue;
    }
    if (sent == 0) return SendFailed();
    // A blocking send normally takes everything; a shorter one goes on where it stopped.
    for (uint64_t rest = sent; rest > 0;) {
      const uint64_t in_piece = pieces[piece].length - sent_of_piece;
      const uint64_t step = rest < in_piece ? rest : in_piece;
      sent_of_piece += step;
      rest -= step;
      if (sent_of_piece == pieces[piece].length) ++piece, sent_of_piece = 0;
    }
  }
}

bool SendFrame(LinkSocket socket, int opcode, const void* data, uint64_t length) {
  uint8_t head[10];
  size_t head_size = BuildFrameHead(opcode, length, head);
  if (length <= kTextReplyBytes) {
    // Replies and pongs go out in one send: each send is a round trip to the Wine server, and with
    // Nagle off the head would travel in a packet of its own.
    uint8_t frame[sizeof head + kTextReplyBytes];
    std::memcpy(frame, head, head_size);
    if (length) std::memcpy(frame + head_size, data, static_cast<size_t>(length));
    return SendAll(socket, frame, head_size + length);
  }
  if (!SendAll(socket, head, head_size)) return false;
  return SendAll(socket, data, length);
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

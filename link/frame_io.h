#pragma once
// WebSocket messages on an upgraded link socket: reading whole messages within the receive bounds,
// and the sends of a connection's replies. The frames' heads are frames.h's.
#include <cstddef>
#include <cstdint>

#include "common/compiler.h"
#include "link/frames.h"
#include "link/late_unmask.h"
#include "link/link_socket.h"

// The most one recv call asks for. Under Wine 8 a put's pixels (9.4 MB) took about 15 ms in recv
// calls of 1 MiB and 6 in calls of 8 MiB; asked 32 MiB at a time, 64 MiB of them took longer again.
inline constexpr size_t kSocketChunkBytes = 8388608;
// The most one send call hands over: more than any reply, so that a reply goes out in one call
// (under Wine 8 a 2.4 MB image went out of the process about 15 % quicker in one call than in calls
// of 1 MiB).
inline constexpr uint64_t kSendCallBytes = uint64_t{1} << 30;
// Bytes received ahead of the frame being read: one recv serves many small frames (received one
// by one, a frame of a few bytes cost two receives, a third of a millisecond or more under Wine).
// A payload with more than this left to come is received straight into its place.
inline constexpr size_t kReceiveAheadBytes = 65536;
// Text replies are formatted into this many bytes, their NUL included.
inline constexpr size_t kTextReplyBytes = 1024;

// The link serves one page at a time, so a peer that stops sending must not hold it. Outside a
// message, the next frame must begin within kIdleTimeoutMs of the last one (or of the last reply);
// the page sends a request well inside it while it stays open. Once a frame or a message in
// fragments has begun, the peer may leave it without a byte for at most kStallTimeoutMs, and the
// whole of it, control frames between its fragments included, must arrive within
// kMessageTimeoutMs of its first byte (64 MiB takes well under a second on the loopback).
inline constexpr uint32_t kIdleTimeoutMs = 60000;
inline constexpr uint32_t kStallTimeoutMs = 10000;
inline constexpr uint32_t kMessageTimeoutMs = 60000;

// The block a connection's messages arrive in, kept from one message to the next: a put's pixels
// then land in pages that are already mapped. It grows to the largest message of the connection, or
// to the size a watch expected of one (at most kMaxMessageBytes and a NUL) and is freed when the connection ends. With
// it go the bytes received ahead of the next frame (kReceiveAheadBytes, allocated at the first read)
// and the state of a watched message's unmasking (allocated at the first watched message).
struct MessageWatch;
struct ReceiveBlock {
  MessageWatch* watch = nullptr;  // of the next binary message, when set
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
  uint8_t* ahead = nullptr;
  size_t ahead_start = 0;
  size_t ahead_end = 0;
  LateUnmask* late = nullptr;
};
void FreeReceiveBlock(ReceiveBlock* block);

// Told of a binary message's bytes as they arrive, so that its reader can start on them (a put's
// pixels are encoded while they come in). When the first frame of a binary message arrives, the
// block makes room for `expected` bytes at once, so the message's place stays put while it
// arrives, and start is called with it; arrived then gives the count of the message's bytes in
// place, after every piece. They may still be masked: the reader calls the settle it was given
// (from any of its threads) for the bytes it is about to read; without one they arrive unmasked.
// The receiving thread itself only receives, and once the message is whole, every byte is
// unmasked before ReadMessage returns. stop comes before the place can move or be written again
// unless the message was read whole: the message runs past `expected`, or the connection ends
// inside it; no settle may run after stop returns. A watch whose start returned false is told
// nothing more.
struct MessageWatch {
  uint64_t expected = 0;  // 0: nothing to watch
  bool (*start)(void* context, const uint8_t* data, PayloadSettle settle) = nullptr;
  void (*arrived)(void* context, uint64_t bytes) = nullptr;
  // The receiving thread is about to wait for more of the message: a cheap moment to wake other
  // threads, whose wake-up may take the receiving thread's processor for a while. May be null.
  void (*idle)(void* context) = nullptr;
  void (*stop)(void* context) = nullptr;
  void* context = nullptr;
};

// Reads one whole message, answering pings and closes on the way. Returns its kind (kOpcodeText or
// kOpcodeBinary) with its *length payload bytes and a NUL in block->data, valid until the next
// call; 0 when the connection is over: the peer closed it or broke the protocol (answered with a
// close frame, kCloseProtocolError), or a bound above ran out. Small frames are served from the
// bytes received ahead; the rest of a large payload is received straight into its place in the
// block and unmasked there as it arrives.
int ReadMessage(LinkSocket socket, ReceiveBlock* block, uint64_t* length);
// Whether the peer has left after the message just read: the connection ended, or a close frame
// is among the bytes already there (taken in without waiting, and left for the next ReadMessage).
// A browser asked to close a socket still sends what it had queued, then its close frame: this
// tells a put whose page gave up (Cancel, the tab closed) from one that is still wanted.
bool PeerLeftAfterMessage(LinkSocket socket, ReceiveBlock* block);
// Whether bytes (or the end of the connection) arrive within ms, by select and the clock, never by a
// receive timeout (Wine 10's recv was seen ignoring SO_RCVTIMEO on a connection the peer closed).
bool ReadableWithin(LinkSocket socket, uint32_t ms);
// The receive bounds; tests shorten them.
void SetReceiveTimeoutsForTest(uint32_t idle_ms, uint32_t stall_ms, uint32_t message_ms);
// The sends of one connection: StartConnectionSends when it is accepted, BeginReply before each
// reply. All sends of a reply share one deadline (10 s from its first send); once a send has failed
// or run out of time every later send of the connection fails, and ReplySendFailed says so: the
// peer may hold part of a frame, so the connection has to end.
void StartConnectionSends();
// Makes the connection's socket non-blocking for the rest of its life (until the next
// StartConnectionSends): receives take what is there without a select first, and sends need no
// send timeout set; every bound above holds the same. Without it (or where the socket refuses),
// each receive waits by select first and each send runs under SO_SNDTIMEO.
void UseNonBlockingCalls(LinkSocket socket);
void BeginReply();
bool ReplySendFailed();
// The reply deadline; tests shorten it.
void SetReplySendTimeoutForTest(unsigned long ms);
// All bytes; true when all went out.
bool SendAll(LinkSocket socket, const void* data, uint64_t length);
// Pieces of memory sent one after the other as one stream, gathered into as few calls as
// kSendCallBytes and kMaxSendPieces allow; true when all went out.
struct SendPiece {
  const void* data;
  uint64_t length;
};
inline constexpr size_t kMaxSendPieces = 64;
bool SendPieces(LinkSocket socket, const SendPiece* pieces, size_t count);
bool SendFrame(LinkSocket socket, int opcode, const void* data, uint64_t length);
// A printf-style text of at most 1023 bytes as one text frame.
bool SendText(LinkSocket socket, const char* format, ...) ST_PRINTF_FORMAT(2, 3);
// The error reply {"op":"error","msg":...}; msg is one of the fixed texts of the requests.
bool SendError(LinkSocket socket, const char* msg);

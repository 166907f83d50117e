#pragma once
// WebSocket frames (RFC 6455 base framing) on an upgraded link socket. The server never fragments
// and never masks; no extension is in use, so the reserved bits carry nothing.
#include <cstddef>
#include <cstdint>

#include "common/compiler.h"
#include "link/link_socket.h"

// The most one frame's payload, and the payloads of one message together, may hold (inclusive).
inline constexpr uint64_t kMaxMessageBytes = 67108864;
// The most one recv or send call asks for.
inline constexpr size_t kSocketChunkBytes = 1048576;
// Text replies are formatted into this many bytes, their NUL included.
inline constexpr size_t kTextReplyBytes = 1024;

// Opcodes; those from kFirstControlOpcode up are control frames.
inline constexpr int kOpcodeContinuation = 0;
inline constexpr int kOpcodeText = 1;
inline constexpr int kOpcodeBinary = 2;
inline constexpr int kFirstControlOpcode = 8;
inline constexpr int kOpcodeClose = 8;
inline constexpr int kOpcodePing = 9;
inline constexpr int kOpcodePong = 10;

struct FrameHead {
  bool fin;
  int opcode;
  bool masked;
  uint64_t length;
  uint8_t mask[4];  // zeros when not masked
};

// The bytes that follow the first two of a frame's head: the extended length and the masking key.
size_t FrameHeadRestBytes(const uint8_t (&first)[2]);
// Parses a head whose first two bytes and FrameHeadRestBytes further bytes lie in bytes.
void ParseFrameHead(const uint8_t* bytes, FrameHead* out);
// XORs length payload bytes with the masking key, payload[0] being byte number phase of the frame's
// payload (so a frame can be unmasked piece by piece as it arrives).
void UnmaskPayload(uint8_t* payload, uint64_t length, const uint8_t (&mask)[4], uint64_t phase);
// The head of an unmasked final frame; returns its size (2, 4 or 10).
size_t BuildFrameHead(int opcode, uint64_t length, uint8_t (&head)[10]);

// The block a connection's messages arrive in, kept from one message to the next: a put's pixels
// then land in pages that are already mapped. It grows to the largest message of the connection
// (at most kMaxMessageBytes and a NUL) and is freed when the connection ends.
struct ReceiveBlock {
  uint8_t* data = nullptr;
  uint64_t capacity = 0;
};
void FreeReceiveBlock(ReceiveBlock* block);

// Reads one whole message, answering pings and closes on the way. Returns its kind (kOpcodeText,
// kOpcodeBinary, or 3-7 reserved data) with its *length payload bytes and a NUL in block->data, valid
// until the next call; 0 when the connection is over. Each data frame is received straight into
// its place in the block and unmasked there as it arrives.
int ReadMessage(LinkSocket socket, ReceiveBlock* block, uint64_t* length);
// The sends of one connection: StartConnectionSends when it is accepted, BeginReply before each
// reply. All sends of a reply share one deadline (10 s from its first send); once a send has failed
// or run out of time every later send of the connection fails, and ReplySendFailed says so: the
// peer may hold part of a frame, so the connection has to end.
void StartConnectionSends();
void BeginReply();
bool ReplySendFailed();
// The reply deadline; tests shorten it.
void SetReplySendTimeoutForTest(unsigned long ms);
// All bytes, in calls of at most 1 MiB; true when all went out.
bool SendAll(LinkSocket socket, const void* data, uint64_t length);
bool SendFrame(LinkSocket socket, int opcode, const void* data, uint64_t length);
// A printf-style text of at most 1023 bytes as one text frame.
bool SendText(LinkSocket socket, const char* format, ...) ST_PRINTF_FORMAT(2, 3);
// The error reply {"op":"error","msg":...}; msg is one of the fixed texts of the requests.
bool SendError(LinkSocket socket, const char* msg);

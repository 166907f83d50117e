#pragma once
// WebSocket frames (RFC 6455 base framing): their heads and payloads, free of platform calls (the
// socket half is frame_io.h). The server never fragments and never masks; no extension is in use,
// so the reserved bits carry nothing.
#include <cstddef>
#include <cstdint>

// The most one frame's payload, and the payloads of one message together, may hold (inclusive).
inline constexpr uint64_t kMaxMessageBytes = 67108864;
// The most a control frame's payload may hold.
inline constexpr uint64_t kMaxControlBytes = 125;

// Opcodes; those from kFirstControlOpcode up are control frames.
inline constexpr int kOpcodeContinuation = 0;
inline constexpr int kOpcodeText = 1;
inline constexpr int kOpcodeBinary = 2;
inline constexpr int kFirstControlOpcode = 8;
inline constexpr int kOpcodeClose = 8;
inline constexpr int kOpcodePing = 9;
inline constexpr int kOpcodePong = 10;
// The reserved bits of a frame's first byte: no extension is in use, so each must be clear.
inline constexpr uint8_t kReservedBits = 0x70;

// Close codes the link sends.
inline constexpr int kCloseProtocolError = 1002;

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
// Whether the frames held in bytes (received but not yet read) include a close frame: each whole
// frame is passed over by its head, and the walk ends at the first that is not all there.
bool HeldFramesClose(const uint8_t* bytes, size_t n);
// XORs length payload bytes with the masking key, payload[0] being byte number phase of the frame's
// payload (so a frame can be unmasked piece by piece as it arrives).
void UnmaskPayload(uint8_t* payload, uint64_t length, const uint8_t (&mask)[4], uint64_t phase);
// The head of an unmasked final frame; returns its size (2, 4 or 10).
size_t BuildFrameHead(int opcode, uint64_t length, uint8_t (&head)[10]);

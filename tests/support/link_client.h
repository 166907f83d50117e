#pragma once
// The page's side of the link, for the Windows tests: a WinSock client that sends the upgrade
// request, masked frames as a browser does, and reads the server's frames back.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace link_test {

struct Frame {
  int opcode = -1;  // -1: the connection ended or timed out
  bool fin = false;
  std::string payload;
};

class LinkClient {
 public:
  LinkClient() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
  }
  ~LinkClient() { Close(); }

  // Every later call waits at most timeout_ms (each read or write call on its own deadline). The
  // socket does not block: each wait is a select whose time this client checks itself, never a
  // socket timeout (Wine 10's recv was seen ignoring SO_RCVTIMEO on a closed connection).
  bool Connect(int port, DWORD timeout_ms = 10000) {
    Close();
    timeout_ms_ = timeout_ms;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    u_long nonblocking = 1;
    ioctlsocket(socket_, FIONBIO, &nonblocking);
    if (receive_buffer_)
      setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer_),
                 sizeof receive_buffer_);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = htons(static_cast<u_short>(port));
    if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
    const DWORD start = GetTickCount();
    if (!Wait(true, start)) return false;
    int error = 0;
    int size = sizeof error;
    getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    return error == 0;
  }
  void SetTimeout(DWORD timeout_ms) { timeout_ms_ = timeout_ms; }
  // A receive buffer of this many bytes for the next connection (0: the system's), so that a
  // server's large reply is still being sent while the client has read nothing.
  void SetReceiveBuffer(int bytes) { receive_buffer_ = bytes; }
  void Close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  bool SendRaw(const std::string& bytes) {
    const DWORD start = GetTickCount();
    size_t sent = 0;
    while (sent < bytes.size()) {
      const size_t ask = bytes.size() - sent < (1u << 20) ? bytes.size() - sent : (1u << 20);
      int r = send(socket_, bytes.data() + sent, static_cast<int>(ask), 0);
      if (r > 0) {
        sent += static_cast<size_t>(r);
      } else if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK || !Wait(true, start)) {
        return false;
      }
    }
    return true;
  }
  // Everything up to the blank line of the HTTP answer; "" when the server closed first.
  std::string ReadAnswer() {
    const DWORD start = GetTickCount();
    std::string text;
    char c;
    while (text.size() < 4096 && text.find("\r\n\r\n") == std::string::npos) {
      if (!Receive(&c, 1, start)) break;
      text += c;
    }
    return text;
  }
  // Everything the server sends until it closes (or the time runs out).
  std::string ReadToEnd() {
    const DWORD start = GetTickCount();
    std::string text;
    char chunk[16384];
    for (;;) {
      int r = recv(socket_, chunk, sizeof chunk, 0);
      if (r > 0) {
        text.append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK || !Wait(false, start)) {
        return text;
      }
    }
  }
  // Whether nothing has arrived yet, not even the server's close.
  bool Quiet() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval now = {0, 0};
    return select(0, &readable, nullptr, nullptr, &now) == 0;
  }
  // Whether the server has closed the connection (nothing more arrives in the time).
  bool Closed() {
    char c;
    return !Receive(&c, 1, GetTickCount());
  }

  static std::string UpgradeRequest(const std::string& origin_line) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + origin_line +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }
  // The handshake of a page served from origin; true on the 101 answer with the right accept value.
  bool Upgrade(int port, const std::string& origin = "http://localhost:8000") {
    if (!Connect(port)) return false;
    SendRaw(UpgradeRequest("Origin: " + origin + "\r\n"));
    return ReadAnswer() ==
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  }

  // One frame as a browser sends it: masked, with the shortest length form unless long_form.
  static std::string FrameBytes(int opcode, const std::string& payload, bool fin = true, bool masked = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint8_t mask_bit = masked ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(mask_bit | n);
    } else if (n < 65536) {
      out += static_cast<char>(mask_bit | 126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(mask_bit | 127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
    }
    const uint8_t mask[4] = {0x3A, 0xC5, 0x11, 0x7E};
    if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
    const size_t at = out.size();
    out += payload;
    if (masked)
      for (size_t i = 0; i < payload.size(); ++i) out[at + i] = static_cast<char>(out[at + i] ^ mask[i & 3]);
    return out;
  }
  bool SendFrame(int opcode, const std::string& payload, bool fin = true) {
    return SendRaw(FrameBytes(opcode, payload, fin));
  }
  bool SendText(const std::string& text) { return SendFrame(1, text); }

  bool ReceiveExactly(char* out, uint64_t n) { return Receive(out, n, GetTickCount()); }
  // The next frame of the server; head_size tells which length form it used.
  Frame ReadFrame(size_t* head_size = nullptr) {
    const DWORD start = GetTickCount();
    Frame frame;
    uint8_t head[10];
    if (!Receive(reinterpret_cast<char*>(head), 2, start)) return frame;
    uint64_t n = head[1] & 0x7F;
    size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra && !Receive(reinterpret_cast<char*>(head + 2), extra, start)) return frame;
    if (extra) {
      n = 0;
      for (size_t i = 0; i < extra; ++i) n = n << 8 | head[2 + i];
    }
    if (head_size) *head_size = 2 + extra;
    if (head[1] & 0x80 || n > (uint64_t{1} << 28)) return frame;  // the server never masks
    frame.payload.resize(static_cast<size_t>(n));
    if (n && !Receive(&frame.payload[0], n, start)) return frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    return frame;
  }
  // The payload of the next text frame; "" when something else came.
  std::string ReadText() {
    Frame frame = ReadFrame();
    return frame.opcode == 1 ? frame.payload : "";
  }

 private:
  // Until the socket can be written (or read), or the time since start runs out.
  bool Wait(bool write, DWORD start) {
    for (;;) {
      const DWORD spent = GetTickCount() - start;
      if (spent >= timeout_ms_) return false;
      // Short turns, each checked against the clock.
      const DWORD turn = timeout_ms_ - spent < 100 ? timeout_ms_ - spent : 100;
      fd_set ready;
      ready.fd_count = 1;
      ready.fd_array[0] = socket_;
      fd_set failed = ready;
      timeval wait = {0, static_cast<long>(turn * 1000)};
      const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &wait);
      if (r < 0) return false;
      if (r > 0) return true;
    }
  }
  // n bytes, by the deadline of the call that began at start.
  bool Receive(char* out, uint64_t n, DWORD start) {
    uint64_t got = 0;
    while (got < n) {
      const uint64_t ask = n - got < (1u << 20) ? n - got : (1u << 20);
      int r = recv(socket_, out + got, static_cast<int>(ask), 0);
      if (r > 0) {
        got += static_cast<uint64_t>(r);
      } else if (r == 0 || WSAGetLastError() != WSAEWOULDBLOCK || !Wait(false, start)) {
        return false;
      }
    }
    return true;
  }

  SOCKET socket_ = INVALID_SOCKET;
  DWORD timeout_ms_ = 10000;
  int receive_buffer_ = 0;
};

}  // namespace link_test

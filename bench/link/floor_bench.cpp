// The native side of the link benchmark: the client a player's browser stands for, and the floors
// its machine sets. link_bench (under Wine) drives it one command line at a time over a control
// connection, so that the put and each of its floors run interleaved, round by round:
//   connect PORT        the WebSocket handshake with the module (kept until the next connect or a
//                       disconnect)
//   disconnect          closes it
//   target              {"op":"target"}, its reply and image frame: "ok MS ID BYTES"
//   put ID W H Q        a put of the W x H test picture (quality Q: exact or best), masked as a
//                       browser masks it: "ok MS MODULE_MS BYTES"
//   native N            N bytes from this process into a receiver of its own over loopback, a
//                       connection and a block kept from run to run: "ok MS"
//   wine PORT N         the same N bytes into link_bench's receiver under Wine: "ok MS"
//   fromwine PORT N W   N bytes out of link_bench's sender under Wine, asked for with one, sent in
//                       calls of 1 MiB (W = chunks) or in one call (W = whole): "ok MS"
//   encode W H Q        the threaded encode of the same picture into a 1536 x 1536, 11-level render
//                       on the default threads, as the module runs it: "ok MS"
// Prints "floor port P" on standard output once it listens; ends when the control connection
// does. Judges nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/image_fit.h"
#include "image/texture_layout.h"

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  *port = ntohs(a.sin_port);
  return fd;
}

// The picture every put and encode of a size uses: the same bytes link_bench used to send.
const std::vector<uint8_t>& Picture(int w, int h) {
  static std::map<std::pair<int, int>, std::vector<uint8_t>> made;
  std::vector<uint8_t>& p = made[{w, h}];
  if (p.empty()) {
    p.resize(size_t(w) * h * 4);
    uint32_t x = 12345;
    for (uint8_t& b : p) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  }
  return p;
}

// One client frame as a browser sends it: final, masked.
std::string Frame(int opcode, const std::string& payload) {
  std::string out(1, char(0x80 | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += char(0x80 | n);
  } else if (n < 65536) {
    out += char(0x80 | 126);
    out += char(n >> 8), out += char(n);
  } else {
    out += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += char(n >> (8 * i));
  }
  const uint8_t mask[4] = {0x3A, 0xC5, 0x11, 0x7E};
  out.append(reinterpret_cast<const char*>(mask), 4);
  const size_t at = out.size();
  out += payload;
  for (size_t i = 0; i < payload.size(); ++i) out[at + i] = char(out[at + i] ^ mask[i % 4]);
  return out;
}

// One server frame's payload (unmasked); false when the connection ends.
bool ReadFrame(int fd, std::string* payload) {
  uint8_t head[2];
  if (!RecvAll(fd, head, 2)) return false;
  uint64_t n = head[1] & 0x7F;
  if (n == 126 || n == 127) {
    uint8_t ext[8];
    const int len = n == 126 ? 2 : 8;
    if (!RecvAll(fd, ext, size_t(len))) return false;
    n = 0;
    for (int i = 0; i < len; ++i) n = n << 8 | ext[i];
  }
  payload->resize(n);
  return n == 0 || RecvAll(fd, &(*payload)[0], n);
}

std::string PutBytes(const std::string& id, int w, int h, const std::string& quality) {
  std::string head = "{\"op\":\"put\",\"id\":" + id + ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h);
  if (quality != "exact") head += ",\"quality\":\"" + quality + "\"";
  head += "}";
  const std::vector<uint8_t>& p = Picture(w, h);
  return Frame(1, head) + Frame(2, std::string(p.begin(), p.end()));
}

// A receiver that reads "p" + 8-byte length + that many bytes into one block kept from run to
// run, and answers each with one byte.
void Receive(int fd) {
  std::vector<char> block;
  char op;
  while (RecvAll(fd, &op, 1)) {
    uint64_t n = 0;
    if (!RecvAll(fd, &n, 8)) break;
    if (block.size() < n) block.resize(n);
    if (!RecvAll(fd, block.data(), n) || !SendAll(fd, "k", 1)) break;
  }
  close(fd);
}

// n bytes pushed through fd, answered with one byte.
double Push(int fd, const std::string& bytes) {
  const double start = NowMs();
  const uint64_t n = bytes.size();
  char ack;
  if (!SendAll(fd, "p", 1) || !SendAll(fd, &n, 8) || !SendAll(fd, bytes.data(), n) || !RecvAll(fd, &ack, 1)) return -1;
  return NowMs() - start;
}

}  // namespace

int main() {
  TextureLayout layout;
  if (!ComputeBc3Layout(1536, 1536, 11, kFormatBc3Unorm, &layout)) return 1;
  int control_port = 0;
  const int control_listener = Listen(&control_port);
  std::printf("floor port %d\n", control_port);
  std::fflush(stdout);
  const int control = accept(control_listener, nullptr, nullptr);
  close(control_listener);

  int native_client = -1, module = -1;
  std::map<int, int> wine;  // port -> connection
  std::thread native_receiver;
  std::string pending;  // the put frames of the last size asked for
  std::string line;
  char c;
  while (RecvAll(control, &c, 1)) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::istringstream in(line);
    line.clear();
    std::string op;
    in >> op;
    std::string reply = "fail";
    char text[128];
    if (op == "connect") {
      int port = 0;
      in >> port;
      if (module >= 0) close(module);
      module = Connect(port);
      const std::string ask =
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: "
          "http://localhost:8000\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      std::string answer;
      if (module >= 0 && SendAll(module, ask.data(), ask.size()))
        while (answer.find("\r\n\r\n") == std::string::npos && RecvAll(module, &c, 1)) answer += c;
      if (answer.find(" 101 ") != std::string::npos) reply = "ok";
    } else if (op == "target" && module >= 0) {
      const std::string ask = Frame(1, "{\"op\":\"target\"}");
      std::string text_reply, image;
      const double start = NowMs();
      if (SendAll(module, ask.data(), ask.size()) && ReadFrame(module, &text_reply) && ReadFrame(module, &image)) {
        const double ms = NowMs() - start;
        const size_t at = text_reply.find("\"id\":");
        std::snprintf(text, sizeof text, "ok %.3f %ld %zu", ms,
                      at == std::string::npos ? 0L : std::atol(&text_reply[at + 5]), image.size());
        reply = text;
      }
    } else if (op == "put" && module >= 0) {
      std::string id, quality;
      int w = 0, h = 0;
      in >> id >> w >> h >> quality;
      const std::string bytes = PutBytes(id, w, h, quality);
      std::string answer;
      const double start = NowMs();
      if (SendAll(module, bytes.data(), bytes.size()) && ReadFrame(module, &answer)) {
        const double ms = NowMs() - start;
        const size_t at = answer.find("\"ms\":");
        if (answer.find("\"ok\":true") != std::string::npos && at != std::string::npos) {
          std::snprintf(text, sizeof text, "ok %.3f %ld %zu", ms, std::atol(&answer[at + 5]), bytes.size());
          reply = text;
        }
      }
    } else if (op == "native") {
      size_t n = 0;
      in >> n;
      if (native_client < 0) {
        int port = 0;
        const int listener = Listen(&port);
        native_client = Connect(port);
        const int served = accept(listener, nullptr, nullptr);
        close(listener);
        native_receiver = std::thread(Receive, served);
      }
      const double ms = Push(native_client, std::string(n, 'p'));
      if (ms >= 0) std::snprintf(text, sizeof text, "ok %.3f", ms), reply = text;
    } else if (op == "wine") {
      int port = 0;
      size_t n = 0;
      in >> port >> n;
      if (!wine.count(port)) wine[port] = Connect(port);
      const double ms = wine[port] < 0 ? -1 : Push(wine[port], std::string(n, 'p'));
      if (ms >= 0) std::snprintf(text, sizeof text, "ok %.3f", ms), reply = text;
    } else if (op == "fromwine") {
      int port = 0;
      uint64_t n = 0;
      std::string calls;
      in >> port >> n >> calls;
      if (!wine.count(port)) wine[port] = Connect(port);
      const int fd = wine[port];
      std::vector<char> into(n);
      const double start = NowMs();
      if (fd >= 0 && SendAll(fd, calls == "whole" ? "G" : "g", 1) && SendAll(fd, &n, 8) &&
          RecvAll(fd, into.data(), n)) {
        std::snprintf(text, sizeof text, "ok %.3f", NowMs() - start);
        reply = text;
      }
    } else if (op == "encode") {
      int w = 0, h = 0;
      std::string quality;
      in >> w >> h >> quality;
      const std::vector<uint8_t>& p = Picture(w, h);
      const double start = NowMs();
      uint8_t* contents = EncodeMipChainThreads(p.data(), w, h, layout, DefaultImageThreads(),
                                                quality == "best" ? Bc3Quality::kBest : Bc3Quality::kExact);
      const double ms = NowMs() - start;
      if (contents) std::snprintf(text, sizeof text, "ok %.3f", ms), reply = text;
      std::free(contents);
    } else if (op == "disconnect") {
      if (module >= 0) close(module);
      module = -1;
      reply = "ok";
    } else if (op == "threads") {
      std::snprintf(text, sizeof text, "ok %d", DefaultImageThreads());
      reply = text;
    }
    reply += "\n";
    if (!SendAll(control, reply.data(), reply.size())) break;
  }
  if (native_client >= 0) close(native_client);
  if (native_receiver.joinable()) native_receiver.join();
  for (auto& [port, fd] : wine)
    if (fd >= 0) close(fd);
  if (module >= 0) close(module);
  close(control);
  return 0;
}

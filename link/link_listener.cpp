// WinSock's header must come before windows.h, which the listener's own header brings in.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "link/link_listener.h"

#include <cstdint>
#include <cstring>

#include "common/probe_log.h"
#include "link/connection.h"
#include "link/handshake.h"
#include "link/link_settings.h"
#include "link/page_request.h"

std::atomic<int32_t> LinkPort{0};

namespace {

// Requests read or answered at once by the accepting thread; more connections wait in the backlog.
constexpr int kRequestSlots = 16;
// Accepted WebSockets that wait for the one connection, as the backlog held them before; one more
// is answered kBusy at once.
constexpr int kWaitingUpgrades = 4;
// All of an answer must go out within this time.
constexpr uint32_t kAnswerTimeoutMs = 10000;
// While an upgrade waits, the accepting thread looks at the connection thread at least this often,
// should its wake-up datagram be lost.
constexpr DWORD kWakeCheckMs = 500;
constexpr int kBacklog = 16;

const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

enum class SlotState { kFree, kReading, kSending, kDraining, kWaiting };

// One accepted connection until it is answered and closed, or handed to the connection thread.
struct RequestSlot {
  SlotState state = SlotState::kFree;
  SOCKET socket = INVALID_SOCKET;
  // When the current state began, on the real clock (GetTickCount): tests hold the clock seam still.
  uint32_t since = 0;
  uint32_t limit = 0;  // its length in ms
  char request[kRequestBufferBytes];
  size_t received = 0;
  // The answer: its head, then the body (a carried file or nothing).
  char head[kPageAnswerHeadBytes];
  const char* out = nullptr;
  size_t out_length = 0;
  const unsigned char* body = nullptr;
  size_t body_length = 0;
  size_t sent = 0;
  // An accepted upgrade waiting for the connection thread, in arrival order.
  UpgradeRequest upgrade;
  uint64_t order = 0;
  bool has_data = false;  // the waiting peer sent more: no longer watched for its close
};

// What the accepting thread hands to the connection thread. The accepting thread writes socket and
// request only while busy is false, then sets it and signals handed; the connection thread clears
// busy when it has closed the connection and sends a datagram to wake_address.
struct ConnectionHandoff {
  HANDLE handed = nullptr;
  std::atomic<bool> busy{false};
  SOCKET socket = INVALID_SOCKET;
  UpgradeRequest request;
  SOCKET wake = INVALID_SOCKET;
  sockaddr_in wake_address = {};
};

void SetBlocking(SOCKET s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &mode);
}

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

DWORD WINAPI ConnectionThread(void* context) {
  ConnectionHandoff& handoff = *static_cast<ConnectionHandoff*>(context);
  for (;;) {
    WaitForSingleObject(handoff.handed, INFINITE);
    const SOCKET client = handoff.socket;
    if (CompleteHandshake(client, handoff.request)) ServeConnection(client);
    CloseLinkSocket(client);
    handoff.busy = false;
    if (handoff.wake != INVALID_SOCKET)
      sendto(handoff.wake, "", 1, 0, reinterpret_cast<const sockaddr*>(&handoff.wake_address),
             sizeof handoff.wake_address);
  }
}

// A datagram socket on loopback that the connection thread sends to when it is free again.
void OpenWakeSocket(ConnectionHandoff* handoff) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  int size = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return;
  }
  SetBlocking(s, false);
  handoff->wake_address = address;
  handoff->wake = s;
}

class RequestFront {
 public:
  RequestFront(SOCKET listener, int port, ConnectionHandoff* handoff)
      : listener_(listener), port_(port), handoff_(handoff) {}

  void Run() {
    SetBlocking(listener_, false);
    for (;;) {
      Wait();
      const uint32_t now = GetTickCount();
      for (RequestSlot& slot : slots_) Advance(&slot, now);
      HandOver();
    }
  }

 private:
  // Until a socket is ready or the nearest time limit passes.
  void Wait() {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    bool room = false;
    // Idle, the thread sleeps until a socket is ready; a limit or a waiting upgrade bounds the wait.
    uint32_t wait = UINT32_MAX;
    const uint32_t now = GetTickCount();
    for (RequestSlot& slot : slots_) {
      if (slot.state == SlotState::kFree) {
        room = true;
        continue;
      }
      if (slot.state == SlotState::kSending) FD_SET(slot.socket, &writable);
      if (slot.state == SlotState::kReading || slot.state == SlotState::kDraining ||
          (slot.state == SlotState::kWaiting && !slot.has_data))
        FD_SET(slot.socket, &readable);
      const uint32_t spent = now - slot.since;
      const uint32_t left = slot.state == SlotState::kWaiting ? kWakeCheckMs
                            : spent >= slot.limit             ? 0
                                                              : slot.limit - spent;
      if (left < wait) wait = left;
    }
    if (room) FD_SET(listener_, &readable);
    if (handoff_->wake != INVALID_SOCKET) FD_SET(handoff_->wake, &readable);
    timeval timeout = {static_cast<long>(wait / 1000), static_cast<long>(wait % 1000) * 1000};
    const int ready = select(0, &readable, &writable, nullptr, wait == UINT32_MAX ? nullptr : &timeout);
    if (ready < 0) Sleep(50);  // no socket to wait on would fail at once, and so again and again
    if (ready <= 0) return;
    if (handoff_->wake != INVALID_SOCKET && FD_ISSET(handoff_->wake, &readable)) {
      char datagram[16];
      while (recv(handoff_->wake, datagram, sizeof datagram, 0) >= 0) {
      }
    }
    if (room && FD_ISSET(listener_, &readable)) AcceptWaiting();
    for (RequestSlot& slot : slots_)
      if (slot.state != SlotState::kFree)
        slot_ready_[&slot - slots_] = FD_ISSET(slot.socket, &readable) || FD_ISSET(slot.socket, &writable);
  }

  void AcceptWaiting() {
    for (RequestSlot& slot : slots_) {
      if (slot.state != SlotState::kFree) continue;
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      SetBlocking(client, false);
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      slot.socket = client;
      slot.received = 0;
      slot.request[0] = '\0';
      slot.has_data = false;
      Enter(&slot, SlotState::kReading, kRequestTimeoutMs);
      slot_ready_[&slot - slots_] = false;
    }
  }

  void Enter(RequestSlot* slot, SlotState state, uint32_t limit) {
    slot->state = state;
    slot->since = GetTickCount();
    slot->limit = limit;
  }

  void Free(RequestSlot* slot) {
    closesocket(slot->socket);
    slot->socket = INVALID_SOCKET;
    slot->state = SlotState::kFree;
  }

  void Advance(RequestSlot* slot, uint32_t now) {
    if (slot->state == SlotState::kFree) return;
    const bool ready = slot_ready_[slot - slots_];
    slot_ready_[slot - slots_] = false;
    const bool late = slot->state != SlotState::kWaiting && now - slot->since >= slot->limit;
    switch (slot->state) {
      case SlotState::kReading:
        if (ready) Read(slot);
        if (slot->state == SlotState::kReading && late) StartDrain(slot);  // unanswered, as a stalled peer is
        break;
      case SlotState::kSending:
        if (ready) Send(slot);
        if (slot->state == SlotState::kSending && late) Free(slot);
        break;
      case SlotState::kDraining:
        if (ready) Drain(slot);
        if (slot->state == SlotState::kDraining && late) Free(slot);
        break;
      case SlotState::kWaiting:
        if (ready) WatchWaiting(slot);
        break;
      case SlotState::kFree:
        break;
    }
  }

  void Read(RequestSlot* slot) {
    const int r = recv(slot->socket, slot->request + slot->received,
                       static_cast<int>(kRequestBufferBytes - 1 - slot->received), 0);
    if (r < 0 && WouldBlock()) return;
    if (r <= 0) {
      Free(slot);
      return;
    }
    const size_t from = slot->received >= 3 ? slot->received - 3 : 0;
    slot->received += static_cast<size_t>(r);
    slot->request[slot->received] = '\0';
    const bool complete = HeadEnded(slot, from);
    if (complete || slot->received == kRequestBufferBytes - 1) Answer(slot, complete);
  }

  // Whether the blank line has arrived; the bytes before from were looked at before.
  static bool HeadEnded(const RequestSlot* slot, size_t from) {
    for (size_t i = from; i + 4 <= slot->received; ++i)
      if (std::memcmp(slot->request + i, "\r\n\r\n", 4) == 0) return true;
    return false;
  }

  // A whole request, or as much of it as the buffer holds.
  void Answer(RequestSlot* slot, bool complete) {
    if (IsUpgradeRequest(slot->request, slot->received)) {
      // A NUL among the received bytes ends the text there: the headers behind it are not seen.
      const HandshakeVerdict verdict = ReviewUpgradeRequest(slot->request, &slot->upgrade);
      if (verdict != HandshakeVerdict::kAccept) {
        const char* refusal = RefusalAnswer(verdict);
        StartSend(slot, refusal, std::strlen(refusal), nullptr, 0);
      } else if (WaitingCount() >= kWaitingUpgrades) {
        StartSend(slot, kBusy, sizeof kBusy - 1, nullptr, 0);
      } else {
        slot->order = ++arrivals_;
        Enter(slot, SlotState::kWaiting, 0);
      }
      return;
    }
    const PageAnswer answer = JudgePageRequest(slot->request, slot->received, complete, port_);
    const size_t head = BuildPageAnswerHead(answer, port_, slot->head, sizeof slot->head);
    // The page itself and the refusals but the 404s, which a browser's own asks (its icon) draw;
    // not the page's HEADs, which ask only whether anything listens.
    if (answer.with_body && std::strcmp(answer.file->path, "/index.html") == 0) ProbeLog("link: page served");
    if (answer.status != kStatusOk && answer.status != kStatusNotFound)
      ProbeLog("link: refused a page request (%d)", answer.status);
    if (head == 0) {
      StartDrain(slot);
      return;
    }
    StartSend(slot, slot->head, head, answer.with_body ? answer.file->bytes : nullptr,
              answer.with_body ? answer.file->size : 0);
  }

  int WaitingCount() const {
    int n = 0;
    for (const RequestSlot& slot : slots_) n += slot.state == SlotState::kWaiting;
    return n;
  }

  void StartSend(RequestSlot* slot, const char* head, size_t head_length, const unsigned char* body,
                 size_t body_length) {
    slot->out = head;
    slot->out_length = head_length;
    slot->body = body;
    slot->body_length = body_length;
    slot->sent = 0;
    Enter(slot, SlotState::kSending, kAnswerTimeoutMs);
    Send(slot);
  }

  void Send(RequestSlot* slot) {
    const size_t total = slot->out_length + slot->body_length;
    while (slot->sent < total) {
      const bool in_head = slot->sent < slot->out_length;
      const char* from = in_head ? slot->out + slot->sent
                                 : reinterpret_cast<const char*>(slot->body) + (slot->sent - slot->out_length);
      const size_t left = in_head ? slot->out_length - slot->sent : total - slot->sent;
      const int r = send(slot->socket, from, static_cast<int>(left), 0);
      if (r < 0 && WouldBlock()) return;
      if (r <= 0) {
        Free(slot);
        return;
      }
      slot->sent += static_cast<size_t>(r);
    }
    StartDrain(slot);
  }

  // The answer is out: the peer is told so and what it still sends (a pipelined second request, the
  // rest of a long one) is read and dropped until it closes, for a bounded time.
  void StartDrain(RequestSlot* slot) {
    shutdown(slot->socket, SD_SEND);
    Enter(slot, SlotState::kDraining, kDrainTimeoutMs);
  }

  void Drain(RequestSlot* slot) {
    char scratch[4096];
    for (;;) {
      const int r = recv(slot->socket, scratch, sizeof scratch, 0);
      if (r < 0 && WouldBlock()) return;
      if (r <= 0) {
        Free(slot);
        return;
      }
    }
  }

  // A waiting peer that has gone away leaves the queue; one that sends early keeps its place.
  void WatchWaiting(RequestSlot* slot) {
    char c;
    const int r = recv(slot->socket, &c, 1, MSG_PEEK);
    if (r < 0 && WouldBlock()) return;
    if (r <= 0)
      Free(slot);
    else
      slot->has_data = true;
  }

  void HandOver() {
    if (handoff_->busy) return;
    RequestSlot* first = nullptr;
    for (RequestSlot& slot : slots_)
      if (slot.state == SlotState::kWaiting && (!first || slot.order < first->order)) first = &slot;
    if (!first) return;
    SetBlocking(first->socket, true);
    handoff_->socket = first->socket;
    handoff_->request = first->upgrade;
    handoff_->busy = true;
    first->socket = INVALID_SOCKET;
    first->state = SlotState::kFree;
    SetEvent(handoff_->handed);
  }

  const SOCKET listener_;
  const int port_;
  ConnectionHandoff* const handoff_;
  RequestSlot slots_[kRequestSlots];
  bool slot_ready_[kRequestSlots] = {};
  uint64_t arrivals_ = 0;
};

}  // namespace

// Loopback only, and exclusively: another program may not bind the same port over the link.
uintptr_t ListenOnLoopback(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  address.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, kBacklog) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

DWORD WINAPI LinkThread(void*) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    ProbeLog("link: WSAStartup failed");
    return 0;
  }
  SOCKET listener = INVALID_SOCKET;
  for (int port = kFirstLinkPort; port <= kLastLinkPort && listener == INVALID_SOCKET; ++port) {
    listener = ListenOnLoopback(port);
    if (listener != INVALID_SOCKET) {
      LinkPort = port;
      ProbeLog("link: waiting for %s on 127.0.0.1:%d", WebToolHost, port);
      ProbeLog("link: the page is at http://127.0.0.1:%d/", port);
    }
  }
  if (listener == INVALID_SOCKET) {
    ProbeLog("link: no free port in %d-%d", kFirstLinkPort, kLastLinkPort);
    return 0;
  }
  ServeListener(listener);
  return 0;
}

void ServeListener(uintptr_t listener) {
  sockaddr_in address = {};
  int size = sizeof address;
  getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size);
  // Both live as long as the process: the threads never end.
  ConnectionHandoff* handoff = new ConnectionHandoff;
  handoff->handed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OpenWakeSocket(handoff);
  HANDLE thread = CreateThread(nullptr, 0, &ConnectionThread, handoff, 0, nullptr);
  if (!handoff->handed || !thread) {
    ProbeLog("link: could not start the connection thread");
    return;
  }
  CloseHandle(thread);
  RequestFront* front = new RequestFront(static_cast<SOCKET>(listener), ntohs(address.sin_port), handoff);
  front->Run();
}

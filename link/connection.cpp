#include "link/connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "common/version.h"
#include "link/frame_io.h"
#include "link/keep_access.h"
#include "link/keep_request_fields.h"
#include "link/keep_requests.h"
#include "link/message_fields.h"
#include "link/target_put.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/pick_order.h"
#include "transfer/swap_action.h"

namespace {

constexpr int kPutHeaderBytes = 512;  // 511 characters of the header and a NUL
constexpr int kRequestNameBytes = 32;

void ReadRequestName(const char* text, char (&name)[kRequestNameBytes]) {
  std::memset(name, 0, sizeof name);
  ReadStringField(text, "op", name, sizeof name);
}

// Caller holds the ActionLock. Both numbers say what this request did: the renders written back
// and the keep files forgotten (those of the restored renders included). Keep files it could not
// delete ("notForgotten") and those of earlier runs it left unasked ("left", see LinkForgetAllKept)
// are named only when there are any; "all":1 asks for every keep file of the folder.
void Restore(LinkSocket socket, bool everything) {
  const int32_t kept_before = LinkKeepCount();
  const int restored = RestoreEveryChanged();
  ForgetSwapRender();
  const LinkForgetCounts counts = LinkForgetAllKept(everything);
  const int forgot = static_cast<int>(kept_before - LinkKeepCount() + counts.unlisted_forgotten);
  ProbeLog("link: restored %d render(s), forgot %d kept render(s)", restored, forgot);
  char extra[64] = "";
  int at = 0;
  if (counts.not_forgotten > 0)
    at += std::snprintf(extra + at, sizeof extra - at, ",\"notForgotten\":%d", static_cast<int>(counts.not_forgotten));
  if (counts.left > 0) std::snprintf(extra + at, sizeof extra - at, ",\"left\":%d", static_cast<int>(counts.left));
  if (counts.not_forgotten > 0)
    ProbeLog("link: %d kept render(s) could not be forgotten", static_cast<int>(counts.not_forgotten));
  SendText(socket, "{\"op\":\"restore\",\"count\":%d,\"forgot\":%d%s}", restored, forgot, extra);
}

// Answers one text message that is not a "put" header.
void DispatchRequest(LinkSocket socket, const char* text, int port) {
  char name[kRequestNameBytes];
  ReadRequestName(text, name);
  if (std::strcmp(name, "hello") == 0) {
    EnterCriticalSection(&ActionLock);
    int32_t kept = LinkKeepCount();
    const uint32_t scene = SceneSignature();
    LeaveCriticalSection(&ActionLock);
    SendText(socket, "{\"op\":\"hello\",\"plugin\":\"%s\",\"game\":\"WWE 2K26\",\"port\":%d,\"kept\":%d,\"scene\":%lu}",
             SABLETINT_VERSION, port, static_cast<int>(kept), static_cast<unsigned long>(scene));
    return;
  }
  if (DispatchKeepRequest(socket, name, text)) return;
  if (!CapturedDevice()) {
    SendError(socket, "The game has not loaded any render yet. Open the roster first.");
    return;
  }
  const bool target = std::strcmp(name, "target") == 0;
  if (target || std::strcmp(name, "next") == 0) {
    ServeTarget(socket, name, target);
    return;
  }
  // Held until the request is answered.
  EnterCriticalSection(&ActionLock);
  if (!EnsureCopyChannel()) {
    SendError(socket, "could not set up the GPU copy queue");
  } else if (std::strcmp(name, "restore") == 0) {
    Restore(socket, ReadIntField(text, "all", 0) != 0);
  } else {
    SendError(socket, "unknown request");
  }
  LeaveCriticalSection(&ActionLock);
}

}  // namespace

void ServeConnection(LinkSocket socket, int port) {
  char put_header[kPutHeaderBytes] = {};
  ReceiveBlock block;
  PutStream stream;
  UseNonBlockingCalls(socket);
  for (;;) {
    uint64_t length = 0;
    int kind = ReadMessage(socket, &block, &length);
    if (kind == 0) {
      EndPutStream(&stream, &block);
      FreeReceiveBlock(&block);
      // A pong or a close that could not go out ends the connection inside the read.
      if (ReplySendFailed()) ProbeLog("link: a reply could not be sent");
      ProbeLog("link: disconnected");
      return;
    }
    const uint8_t* data = block.data;
    BeginReply();
    const char* text = reinterpret_cast<const char*>(data);
    if (kind == kOpcodeText) {
      char name[kRequestNameBytes];
      ReadRequestName(text, name);
      if (std::strcmp(name, "put") == 0 || std::strcmp(name, kKeepFileUpload) == 0) {
        std::strncpy(put_header, text, sizeof put_header - 1);
        put_header[sizeof put_header - 1] = '\0';
        // The pixels that follow are encoded as they arrive.
        if (std::strcmp(name, "put") == 0)
          PreparePutStream(&stream, &block, put_header);
        else
          EndPutStream(&stream, &block);
      } else {
        DispatchRequest(socket, text, port);
      }
    } else if (put_header[0]) {
      if (IsKeepFileUpload(put_header))
        HandleKeepFileUpload(socket, &block, put_header, data, length);
      else
        HandlePut(socket, &block, put_header, data, length, &stream);
      put_header[0] = '\0';
      EndPutStream(&stream, &block);
    } else {
      // The page waits for a reply to every binary it sends.
      SendText(socket, "{\"op\":\"put\",\"ok\":false,\"msg\":\"%s\"}", "pixels without a put header");
    }
    if (ReplySendFailed()) {
      EndPutStream(&stream, &block);
      FreeReceiveBlock(&block);
      ProbeLog("link: a reply could not be sent");
      ProbeLog("link: disconnected");
      return;
    }
  }
}

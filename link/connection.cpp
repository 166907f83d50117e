#include "link/connection.h"

#include <cstdlib>
#include <cstring>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "common/version.h"
#include "link/frames.h"
#include "link/keep_access.h"
#include "link/keep_request_fields.h"
#include "link/keep_requests.h"
#include "link/link_listener.h"
#include "link/message_fields.h"
#include "link/target_put.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/pick_order.h"

namespace {

void ReadRequestName(const char* text, char (&name)[kRequestNameBytes]) {
  std::memset(name, 0, sizeof name);
  ReadStringField(text, "op", name, sizeof name);
}

// Caller holds the ActionLock. Both numbers say what this request did: the renders written back
// and the keep files forgotten (those of the restored renders included).
void Restore(LinkSocket socket) {
  const int32_t kept_before = LinkKeepCount();
  const int restored = RestoreEveryChanged();
  LastSwapId = 0;
  LinkForgetAllKept();
  const int forgot = static_cast<int>(kept_before - LinkKeepCount());
  ProbeLog("link: restored %d render(s), forgot %d kept render(s)", restored, forgot);
  SendText(socket, "{\"op\":\"restore\",\"count\":%d,\"forgot\":%d}", restored, forgot);
}

}  // namespace

void DispatchRequest(LinkSocket socket, const char* text) {
  char name[kRequestNameBytes];
  ReadRequestName(text, name);
  if (std::strcmp(name, "hello") == 0) {
    EnterCriticalSection(&ActionLock);
    int32_t kept = LinkKeepCount();
    LeaveCriticalSection(&ActionLock);
    SendText(socket, "{\"op\":\"hello\",\"plugin\":\"%s\",\"game\":\"WWE 2K26\",\"port\":%d,\"kept\":%d}",
             SABLETINT_VERSION, static_cast<int>(LinkPort.load()), static_cast<int>(kept));
    return;
  }
  if (DispatchKeepRequest(socket, name, text)) return;
  if (!CapturedDevice()) {
    SendError(socket, "The game has not loaded any render yet. Open the roster first.");
    return;
  }
  // Held until the request is answered, the target's image included.
  EnterCriticalSection(&ActionLock);
  const bool target = std::strcmp(name, "target") == 0;
  if (!EnsureCopyChannel()) {
    SendError(socket, "could not set up the GPU copy queue");
  } else if (target || std::strcmp(name, "next") == 0) {
    RenderId id = 0;
    ID3D12Resource* resource = PickRender(target, &id);
    if (!resource) {
      SendError(socket, "No render on screen. Highlight a wrestler in the game first.");
    } else {
      ProbeLog("link: %s -> render #%u", name, id);
      SendTarget(socket, resource, id);
      resource->Release();
    }
  } else if (std::strcmp(name, "restore") == 0) {
    Restore(socket);
  } else {
    SendError(socket, "unknown request");
  }
  LeaveCriticalSection(&ActionLock);
}

void ServeConnection(LinkSocket socket) {
  char put_header[kPutHeaderBytes] = {};
  ReceiveBlock block;
  for (;;) {
    uint64_t length = 0;
    int kind = ReadMessage(socket, &block, &length);
    if (kind == 0) {
      FreeReceiveBlock(&block);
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
      } else {
        DispatchRequest(socket, text);
      }
    } else if (kind == kOpcodeBinary && put_header[0]) {
      if (IsKeepFileUpload(put_header))
        HandleKeepFileUpload(socket, put_header, data, length);
      else
        HandlePut(socket, put_header, data, length);
      put_header[0] = '\0';
    }
    if (ReplySendFailed()) {
      FreeReceiveBlock(&block);
      ProbeLog("link: a reply could not be sent");
      ProbeLog("link: disconnected");
      return;
    }
  }
}

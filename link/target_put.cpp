#include "link/target_put.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/probe_log.h"
#include "common/put_marks.h"
#include "image/image_fit.h"
#include "keep/keep_store.h"
#include "link/frame_io.h"
#include "link/keep_access.h"
#include "link/message_fields.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/dds_dump.h"
#include "transfer/pick_order.h"

namespace {

// Both sides bounded before the product, which then fits in 64 bits with room to spare.
bool PutSizeValid(int64_t w, int64_t h, uint64_t pixel_bytes) {
  if (w < 1 || w > kMaxPutSide || h < 1 || h > kMaxPutSide) return false;
  return pixel_bytes == static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
}

// The render with a reference for the caller: from the registry, or else from a backup the
// ChangedList still holds for a render the registry has dropped. Caller holds the ActionLock.
ID3D12Resource* FindPutRender(RenderId id) {
  if (id == 0) return nullptr;
  ID3D12Resource* resource = RenderResource(id);
  if (resource) return resource;
  int index = FindChangedIndexOfId(id);
  if (index < 0) return nullptr;
  const ChangedEntry* entry = ChangedEntryAt(index);
  if (!entry || !entry->resource) return nullptr;
  entry->resource->AddRef();
  return entry->resource;
}

Bc3Quality QualityOf(const char* header) {
  char quality[8] = "";
  ReadStringField(header, "quality", quality, sizeof quality);
  return std::strcmp(quality, "best") == 0 ? Bc3Quality::kBest : Bc3Quality::kExact;
}

// Whether contents made for layout a fit b: the same levels, blocks and places.
bool SameContentsForm(const TextureLayout& a, const TextureLayout& b) {
  if (a.width != b.width || a.height != b.height || a.subresource_count != b.subresource_count ||
      a.total_size != b.total_size)
    return false;
  for (uint32_t i = 0; i < a.subresource_count && i < kMaxSubresources; ++i) {
    const SubresourceFootprint &x = a.footprints[i], &y = b.footprints[i];
    if (x.offset != y.offset || x.width != y.width || x.height != y.height || x.row_pitch != y.row_pitch ||
        a.row_counts[i] != b.row_counts[i])
      return false;
  }
  return true;
}

bool StartStreamedPut(void* context, const uint8_t* data, PayloadSettle settle) {
  PutStream* s = static_cast<PutStream*>(context);
  s->pixels = data;
  // Each band unmasks the rows it reads, if no other thread has yet.
  s->bands = StartMipChainStream(data, s->w, s->h, s->layout, DefaultImageThreads(), s->quality,
                                 PictureGate{settle.settle, settle.context});
  return s->bands != nullptr;
}

// The bands let go here wake the pool's threads only once the link thread waits for bytes (or at
// the last rows): woken at once, a helper often took the link thread's processor from its recv.
void PixelsArrived(void* context, uint64_t bytes) {
  PutStream* s = static_cast<PutStream*>(context);
  BandStreamRows(s->bands, static_cast<int32_t>(bytes / (static_cast<uint64_t>(s->w) * 4)), false);
}

void PixelsAwaited(void* context) {
  PutStream* s = static_cast<PutStream*>(context);
  if (s->bands) BandStreamWake(s->bands);
}

void StopStreamedPut(void* context) {
  PutStream* s = static_cast<PutStream*>(context);
  if (s->bands) CancelBandStream(s->bands);
  s->bands = nullptr;
}

// The contents the stream made from these pixels for this layout, or nullptr (the stream dropped)
// when it made none or made them for something else.
uint8_t* TakeStreamedContents(PutStream* s, const uint8_t* pixels, int64_t w, int64_t h, const TextureLayout& layout,
                              Bc3Quality quality) {
  if (!s || !s->bands) return nullptr;
  if (s->pixels != pixels || s->w != w || s->h != h || s->quality != quality || !SameContentsForm(s->layout, layout)) {
    StopStreamedPut(s);
    return nullptr;
  }
  uint8_t* contents = FinishBandStream(s->bands);
  s->bands = nullptr;
  return contents;
}

// A put whose page gave up before its picture went in: nothing of it is written, and no reply
// goes to a page that is not there.
void LogPageLeft(RenderId id) {
  ProbeLog("link: the page left before its put into render #%u was written: nothing written", id);
}

}  // namespace

void PreparePutStream(PutStream* stream, ReceiveBlock* block, const char* header) {
  EndPutStream(stream, block);
  const int64_t w = ReadIntField(header, "w", 0);
  const int64_t h = ReadIntField(header, "h", 0);
  if (!PutSizeValid(w, h, static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4)) return;
  const RenderId id = static_cast<RenderId>(static_cast<uint64_t>(ReadIntField(header, "id", 0)));
  // The lock only for the lookup: the reference keeps the texture while it is described.
  EnterCriticalSection(&ActionLock);
  ID3D12Resource* resource = FindPutRender(id);
  LeaveCriticalSection(&ActionLock);
  if (!resource) return;
  DescribeTexture(resource, &stream->layout);
  resource->Release();
  if (stream->layout.subresource_count == 0) return;
  stream->w = static_cast<int32_t>(w);
  stream->h = static_cast<int32_t>(h);
  stream->quality = QualityOf(header);
  stream->watch.expected = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
  stream->watch.start = StartStreamedPut;
  stream->watch.arrived = PixelsArrived;
  stream->watch.idle = PixelsAwaited;
  stream->watch.stop = StopStreamedPut;
  stream->watch.context = stream;
  block->watch = &stream->watch;
}

void EndPutStream(PutStream* stream, ReceiveBlock* block) {
  StopStreamedPut(stream);
  if (block->watch == &stream->watch) block->watch = nullptr;
  stream->watch = MessageWatch{};
}

namespace {

// The longest head BuildFrameHead writes.
constexpr size_t kFrameHeadMostBytes = 10;
// The target reply's text frame with its longest text, the image frame's head and the DDS headers.
constexpr size_t kTargetHeadBytes = kFrameHeadMostBytes + kTextReplyBytes + kFrameHeadMostBytes + kDdsHeadBytes;

// The bytes that go out before the top level's rows: the target reply as a text frame, the image
// frame's head and the DDS headers. Caller holds the ActionLock (the ChangedList and the screen
// ages are read).
size_t BuildTargetHead(ID3D12Resource* resource, RenderId id, const TextureLayout& layout,
                       uint8_t (&out)[kTargetHeadBytes]) {
  const bool changed = FindChangedEntry(resource) != nullptr;
  // What the module saw of the render on screen, so that the client claims "on screen" only from it.
  const ScreenAge seen = ScreenAgeOf(id);
  char drawn[16] = "null";
  if (seen.seen_drawn) std::snprintf(drawn, sizeof drawn, "%lu", static_cast<unsigned long>(seen.ms));
  char text[kTextReplyBytes];
  int n = std::snprintf(
      text, sizeof text,
      "{\"op\":\"target\",\"id\":%u,\"w\":%llu,\"h\":%u,\"mips\":%u,\"changed\":%s,\"drawnMsAgo\":%s,\"onScreen\":%s}",
      id, static_cast<unsigned long long>(layout.width), layout.height, layout.subresource_count,
      changed ? "true" : "false", drawn, seen.on_screen ? "true" : "false");
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
  uint8_t frame_head[kFrameHeadMostBytes];
  size_t at = BuildFrameHead(kOpcodeText, static_cast<uint64_t>(n), frame_head);
  std::memcpy(out, frame_head, at);
  std::memcpy(out + at, text, static_cast<size_t>(n));
  at += static_cast<size_t>(n);
  const uint64_t image_size = layout.row_sizes[0] * layout.row_counts[0];
  const size_t image_head = BuildFrameHead(kOpcodeBinary, kDdsHeadBytes + image_size, frame_head);
  std::memcpy(out + at, frame_head, image_head);
  at += image_head;
  uint8_t dds[kDdsHeadBytes];
  FillDdsHead(layout, DdsForm::kTopLevel, dds);
  std::memcpy(out + at, dds, sizeof dds);
  return at + sizeof dds;
}

// The head, then the top level's rows packed, straight out of the read-back: rows that lie packed
// already (row pitch = row size) are one piece, so head and image go out in one call; otherwise
// each row is a piece without the pitch's slack, kMaxSendPieces to a call.
void SendHeadAndRows(LinkSocket socket, const uint8_t* head, size_t head_size, const LentReadBack& lent,
                     const TextureLayout& layout) {
  const SubresourceFootprint& top = layout.footprints[0];
  const uint64_t row_size = layout.row_sizes[0];
  const bool packed = top.row_pitch == row_size;
  const uint32_t count = packed ? 1 : layout.row_counts[0];
  const uint64_t piece_size = packed ? row_size * layout.row_counts[0] : row_size;
  const uint8_t* image = lent.bytes + top.offset;
  SendPiece pieces[kMaxSendPieces];
  size_t n = 0;
  pieces[n++] = {head, head_size};
  for (uint32_t i = 0; i < count; ++i) {
    pieces[n++] = {image + uint64_t{i} * top.row_pitch, piece_size};
    if (n < kMaxSendPieces && i + 1 < count) continue;
    if (!SendPieces(socket, pieces, n)) return;
    n = 0;
  }
}

}  // namespace

void ServeTarget(LinkSocket socket, const char* name, bool fresh) {
  EnterCriticalSection(&ActionLock);
  if (!EnsureCopyChannel()) {
    SendError(socket, "could not set up the GPU copy queue");
    LeaveCriticalSection(&ActionLock);
    return;
  }
  RenderId id = 0;
  ID3D12Resource* resource = PickRender(fresh, &id);
  if (!resource) {
    SendError(socket, "No render on screen. Highlight a wrestler in the game first.");
    LeaveCriticalSection(&ActionLock);
    return;
  }
  ProbeLog("link: %s -> render #%u", name, id);
  TextureLayout layout;
  DescribeTexture(resource, &layout);
  // Only the top level is sent, so only the top level is read back.
  LentReadBack lent;
  const bool read = LendTopLevel(resource, layout, &lent);
  uint8_t head[kTargetHeadBytes];
  const size_t head_size = read ? BuildTargetHead(resource, id, layout, head) : 0;
  resource->Release();
  // The rows go out of the channel's read-back buffer itself, lent to this request: the lock is let
  // go for the sends, which call no device method and take no lock, so a page that reads slowly
  // (or stops reading until the send deadline) holds up no GPU action. The channel hands the lent
  // buffer to no other transfer, and it is given back under the lock after the last send, also
  // after one that failed because the page left.
  LeaveCriticalSection(&ActionLock);
  if (!read) {
    SendError(socket, "could not read the render");
    return;
  }
  SendHeadAndRows(socket, head, head_size, lent, layout);
  EnterCriticalSection(&ActionLock);
  ReturnReadBack(&lent);
  LeaveCriticalSection(&ActionLock);
}

void HandlePut(LinkSocket socket, ReceiveBlock* block, const char* header, const uint8_t* pixels, uint64_t pixel_bytes,
               PutStream* stream) {
  MarkPut(PutMark::kPutBegin);
  const uint32_t start = GetTickCount();
  const int64_t id_field = ReadIntField(header, "id", 0);
  const int64_t w = ReadIntField(header, "w", 0);
  const int64_t h = ReadIntField(header, "h", 0);
  const RenderId id = static_cast<RenderId>(static_cast<uint64_t>(id_field));
  if (!PutSizeValid(w, h, pixel_bytes)) {
    SendText(socket, "{\"op\":\"put\",\"ok\":false,\"msg\":\"%s\"}", "bad image size");
    return;
  }
  // Whether the page left is asked once, after the encode: the stream has encoded most of the
  // picture by now, and a look into the socket here costs a call into the Wine server while the
  // pool's helpers wake (2-7 ms measured for a 512 x 512 put).

  EnterCriticalSection(&ActionLock);
  ID3D12Resource* resource = FindPutRender(id);
  if (!resource) {
    LeaveCriticalSection(&ActionLock);
    SendText(socket, "{\"op\":\"put\",\"ok\":false,\"msg\":\"%s\"}",
             "That render is no longer loaded. Pick the wrestler again.");
    return;
  }
  const bool keep = ReadIntField(header, "keep", 0) != 0;
  const Bc3Quality quality = QualityOf(header);
  bool ok = false;
  bool kept = false;
  // A failure's reason in words for the reply, as the log words it.
  const char* reason = "could not set up the GPU copy queue";
  bool released = false;
  bool index_full = false;
  bool left = false;  // the page went away while its picture was encoded
  if (EnsureCopyChannel()) {
    TextureLayout layout;
    DescribeTexture(resource, &layout);
    reason = ChangedCount() >= kMaxChanged ? "too many changed renders - press F7 first" : "could not read the render";
    const bool backed_up_before = FindChangedEntry(resource) != nullptr;
    // The keep save goes first: with little room on the disk, a dump must not take it.
    if (layout.subresource_count && BackUpRender(resource, id, layout, BackupDump::kLater)) {
      reason = "could not encode the picture";
      MarkPut(PutMark::kBandsBegin);
      uint8_t* contents = TakeStreamedContents(stream, pixels, w, h, layout, quality);
      if (!contents)
        contents = EncodeMipChainThreads(pixels, static_cast<int32_t>(w), static_cast<int32_t>(h), layout,
                                         DefaultImageThreads(), quality);
      MarkPut(PutMark::kBandsEnd);
      // The encode takes long enough for a page to give up meanwhile.
      left = contents && PeerLeftAfterMessage(socket, block);
      if (contents && !left) {
        MarkPut(PutMark::kWriteBegin);
        ok = WriteIntoRender(resource, id, layout, contents, false);
        MarkPut(PutMark::kWriteEnd);
        released = !ok && !GameHoldsTexture(resource, 1);
        reason = "could not write into the render";
        const ChangedEntry* entry = ok && keep ? FindChangedEntry(resource) : nullptr;
        if (entry) {
          kept = SaveKeepFile(entry->fingerprint, layout, contents);
          index_full = !kept && KeepIndexFull() && !KeepIndexHas(entry->fingerprint);
        }
      }
      RecycleContents(contents, layout.total_size);
      // A page that left gets no change, so a backup made for its picture goes again (its entry
      // carries this put's id): the render stays one the module has not changed.
      if (left && !backed_up_before) DropChangedEntry(FindChangedIndexOfId(id));
      WritePendingDump(resource);
    }
  }
  resource->Release();
  const int32_t kept_total = LinkKeepCount();
  LeaveCriticalSection(&ActionLock);

  if (left) {
    LogPageLeft(id);
    return;
  }
  const unsigned long ms = static_cast<uint32_t>(GetTickCount() - start);
  ProbeLog("link: put %lldx%lld into render #%u: %s (%lums)%s", static_cast<long long>(w), static_cast<long long>(h),
           id, ok ? "ok" : "FAILED", ms, kept ? ", kept for next time" : "");
  // Named only when a keep was asked for and the picture went in but not into a keep file.
  const char* keep_error = !ok || !keep || kept ? ""
                           : index_full ? ",\"keepError\":\"1024 renders are kept already. Restore everything to "
                                          "forget them, then send this picture again.\""
                                        : ",\"keepError\":\"The picture could not be saved for next time.\"";
  MarkPut(PutMark::kReplyBegin);
  if (ok) {
    SendText(socket, "{\"op\":\"put\",\"ok\":true,\"id\":%u,\"ms\":%lu,\"kept\":%s,\"keptTotal\":%d%s}", id, ms,
             kept ? "true" : "false", static_cast<int>(kept_total), keep_error);
  } else {
    char words[96];
    if (released)
      std::snprintf(words, sizeof words, "render #%u was released by the game, not written", id);
    else
      std::snprintf(words, sizeof words, "%s", reason);
    SendText(socket,
             "{\"op\":\"put\",\"ok\":false,\"id\":%u,\"ms\":%lu,\"kept\":false,\"keptTotal\":%d,\"reason\":\"%s\","
             "\"released\":%s}",
             id, ms, static_cast<int>(kept_total), words, released ? "true" : "false");
  }
  MarkPut(PutMark::kReplyEnd);
}

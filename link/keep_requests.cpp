/*
 * Answers the link's requests on kept renders: a request arrives by name through the dispatcher,
 * while a keep file sent in comes with its bytes through its own entry. The keep index, the table
 * of game fingerprints and the changed renders are shared state, touched only under the
 * ActionLock. Listing and uploading both build a picture of the loaded renders, which pairs a keep
 * file with a render by fingerprint and must be released before the lock is left. The list, file,
 * forget and upload handlers copy what they need under the lock and reply after it; the restore of
 * one render replies while still holding it.
 */
#include "link/keep_requests.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/module_state.h"
#include "common/probe_log.h"
#include "image/little_endian.h"
#include "keep/keep_file.h"
#include "keep/keep_import.h"
#include "keep/keep_store.h"
#include "link/connection.h"
#include "link/frame_io.h"
#include "link/keep_access.h"
#include "link/keep_request_fields.h"
#include "link/message_fields.h"
#include "observe/render_registry.h"
#include "transfer/changed_renders.h"
#include "transfer/copy_channel.h"
#include "transfer/dds_dump.h"
#include "transfer/keep_pass.h"
#include "transfer/swap_action.h"

// The list reply gives kMaxKeepFileBytes to the page as largestFile, so a file of that size has to
// pass as a single message.
static_assert(kMaxKeepFileBytes <= kMaxMessageBytes, "a keep file arrives in one link message");

namespace {

// The game's own fingerprint of a render that is not changed, read back once per render: the game
// fills a render once, and a restore brings the same pixels back. Slot by RenderSlotOf; a slot that
// names another render is stale. Guarded by the ActionLock.
struct GameFingerprint {
  RenderId id;
  Fingerprint fingerprint;
};
GameFingerprint g_game_fingerprints[kRenderSlots];

void RememberGameFingerprint(RenderId id, Fingerprint fingerprint) {
  // 0 stands for unknown and is not stored, so a render that could not be read back is tried again
  // at the next collection. Storing overwrites whatever render held the slot before.
  if (fingerprint != 0) g_game_fingerprints[RenderSlotOf(id)] = {id, fingerprint};
}

// One loaded render and the fingerprint of the game's own contents of it (0 when unknown).
struct LoadedRender {
  // Valid only until ReleaseLoaded gives the snapshot back; nothing here adds a reference of its
  // own.
  ID3D12Resource* resource;  // the snapshot's reference
  RenderId id;
  Fingerprint fingerprint;
  bool changed;
  uint64_t width;
  uint32_t height;
};

// Callers put this on the heap, as it holds a full snapshot and an entry for each of kMaxRenders
// renders.
struct LoadedRenders {
  RenderSnapshot snapshot;
  LoadedRender renders[kMaxRenders];
  int count;
};

// Caller holds the ActionLock. A render the module has changed is known by its backup; any other is
// read back once, while the game still holds it. Give back with ReleaseLoaded.
void CollectLoaded(LoadedRenders* out) {
  out->count = 0;
  SnapshotRenders(&out->snapshot);
  // Without a device or copy channel the renders are still listed, but those neither changed nor
  // remembered keep fingerprint 0.
  const bool channel = CapturedDevice() && EnsureCopyChannel();
  for (int i = 0; i < out->snapshot.count; ++i) {
    const RenderItem& item = out->snapshot.items[i];
    LoadedRender& render = out->renders[out->count];
    const D3D12_RESOURCE_DESC desc = item.resource->GetDesc();
    render = {item.resource, item.id, 0, false, desc.Width, desc.Height};
    // Changed renders come first because their pixels are no longer the game's: a read-back would
    // give the fingerprint of the replacement, and the keep file would no longer match. The entry
    // holds the fingerprint of the game's contents, which also refreshes the slot for the time
    // after a restore.
    if (const ChangedEntry* entry = FindChangedEntry(item.resource)) {
      render.fingerprint = entry->fingerprint;
      render.changed = true;
      RememberGameFingerprint(item.id, entry->fingerprint);
    } else if (g_game_fingerprints[RenderSlotOf(item.id)].id == item.id) {
      // The slot counts only when it names this very id, since two renders can share a slot and
      // the later one displaces the earlier. A displaced render is read back again.
      render.fingerprint = g_game_fingerprints[RenderSlotOf(item.id)].fingerprint;
    } else if (channel && GameHoldsTexture(item.resource, 1)) {
      TextureLayout layout;
      DescribeTexture(item.resource, &layout);
      if (layout.subresource_count) {
        uint64_t top_size = 0;
        if (uint8_t* top = ReadBackTopLevel(item.resource, layout, &top_size)) {
          render.fingerprint = ComputeFingerprint(top, layout);
          std::free(top);
          RememberGameFingerprint(item.id, render.fingerprint);
        }
      }
    }
    // Counted even when no fingerprint was found, so the list shows each render of the snapshot.
    ++out->count;
  }
}

void ReleaseLoaded(LoadedRenders* loaded) { ReleaseSnapshot(&loaded->snapshot); }

// A reply longer than the text replies' buffer: appended into one heap block.
struct LongReply {
  char* text;
  size_t length;
  size_t capacity;
};

// Adds a piece whole or not at all: when it does not fit, the length stays put and the next piece
// overwrites the cut one. The length therefore never passes the capacity and can be given to
// SendFrame as it is.
void Append(LongReply* reply, const char* format, ...) {
  if (!reply->text) return;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(reply->text + reply->length, reply->capacity - reply->length, format, args);
  va_end(args);
  if (n > 0 && reply->length + static_cast<size_t>(n) < reply->capacity) reply->length += static_cast<size_t>(n);
}

struct KeptFileFacts {
  uint32_t width, height, levels, format;
  uint64_t bytes;  // the file's size on disk
};

// The header's fields and the file's size; zeros for the fields when the header cannot be read.
// Caller holds the ActionLock.
bool ReadKeptFileFacts(Fingerprint fingerprint, KeptFileFacts* out) {
  *out = {};
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  if (!KeepFilePaths(ModuleDir, fingerprint, file, temporary)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(file, GetFileExInfoStandard, &data)) return false;
  // The shift binds before the or: a high part of 1 and a low part of 5 give 4294967301 bytes.
  out->bytes = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  FILE* in = _wfopen(file, L"rb");
  // The file exists but cannot be opened, so its size is still reported, with zeros for the
  // header's fields.
  if (!in) return true;
  uint8_t header[kKeepHeaderBytes];
  // Eight bytes are compared, the seven letters and the literal's closing NUL, so a longer mark
  // that merely begins the same way does not pass.
  if (fread(header, sizeof header, 1, in) == 1 && std::memcmp(header, "STKEEP1", 8) == 0) {
    out->width = GetLe32(header + 8);
    out->height = GetLe32(header + 12);
    out->levels = GetLe32(header + 16);
    out->format = GetLe32(header + 20);
  }
  fclose(in);
  return true;
}

// Largest reply: the fixed part, one entry per listed fingerprint and one per loaded render.
constexpr size_t kListHeadBytes = 256;
// With each number at its widest an entry takes 174 characters: 16 for the fingerprint, 20 for the
// size, 10 for each of the five 32-bit numbers, and the rest for names and punctuation. A new
// field must fit what is left or raise this.
constexpr size_t kListFileBytes = 192;
// The widest entry here takes 98 characters, counting a 20-digit width and a 16-digit fingerprint.
constexpr size_t kListLoadedBytes = 128;

void SendKeptList(LinkSocket socket) {
  LongReply reply = {};
  reply.capacity = kListHeadBytes + kMaxKeptFingerprints * kListFileBytes + kMaxRenders * kListLoadedBytes;
  reply.text = static_cast<char*>(std::malloc(reply.capacity));
  if (!reply.text) {
    SendError(socket, "out of memory");
    return;
  }
  reply.text[0] = '\0';
  EnterCriticalSection(&ActionLock);
  // Loads the index if need be, so this must come before the KeepIndexAt calls below. The lock
  // keeps the count and the positions in step until the loop ends.
  const int32_t count = LinkKeepCount();
  LoadedRenders* loaded = static_cast<LoadedRenders*>(std::malloc(sizeof(LoadedRenders)));
  // When the block for the loaded renders cannot be had, the keep files are still listed, each
  // with render 0, and the loaded list is empty.
  if (loaded) CollectLoaded(loaded);
  Append(&reply, "{\"op\":\"kept\",\"count\":%d,\"limit\":%d,\"largestFile\":%llu,\"files\":[", static_cast<int>(count),
         kMaxKeptFingerprints, static_cast<unsigned long long>(kMaxKeepFileBytes));
  for (int32_t i = 0; i < count; ++i) {
    const Fingerprint fingerprint = KeepIndexAt(i);
    KeptFileFacts facts;
    const bool on_disk = ReadKeptFileFacts(fingerprint, &facts);
    const LoadedRender* render = nullptr;
    // The first loaded render with the fingerprint is the one named; others with the same contents
    // appear only in the loaded list.
    for (int r = 0; loaded && r < loaded->count && !render; ++r)
      if (loaded->renders[r].fingerprint == fingerprint) render = &loaded->renders[r];
    char name[17];
    FormatFingerprint(fingerprint, name);
    Append(&reply,
           "%s{\"fp\":\"%s\",\"w\":%u,\"h\":%u,\"mips\":%u,\"format\":%u,\"bytes\":%llu,\"onDisk\":%s,\"render\":%u,"
           "\"inPlace\":%s}",
           i ? "," : "", name, facts.width, facts.height, facts.levels, facts.format,
           static_cast<unsigned long long>(facts.bytes), on_disk ? "true" : "false", render ? render->id : 0u,
           render && render->changed ? "true" : "false");
  }
  Append(&reply, "],\"loaded\":[");
  for (int r = 0; loaded && r < loaded->count; ++r) {
    char name[17];
    FormatFingerprint(loaded->renders[r].fingerprint, name);
    Append(&reply, "%s{\"id\":%u,\"w\":%llu,\"h\":%u,\"fp\":\"%s\",\"changed\":%s}", r ? "," : "",
           loaded->renders[r].id, static_cast<unsigned long long>(loaded->renders[r].width), loaded->renders[r].height,
           loaded->renders[r].fingerprint ? name : "", loaded->renders[r].changed ? "true" : "false");
  }
  Append(&reply, "]}");
  if (loaded) {
    ReleaseLoaded(loaded);
    std::free(loaded);
  }
  LeaveCriticalSection(&ActionLock);
  // Sent after the lock is left, so a slow peer does not hold up others that wait for it. The
  // reply's text is a copy and needs nothing the lock guards.
  SendFrame(socket, kOpcodeText, reply.text, reply.length);
  std::free(reply.text);
}

void SendKeptFileRefusal(LinkSocket socket, const char* name, const char* msg) {
  SendText(socket, "{\"op\":\"keptFile\",\"ok\":false,\"fp\":\"%s\",\"msg\":\"%s\"}", name, msg);
}

// The top level as the target's DDS image, or the whole file as it lies on disk.
void SendKeptFile(LinkSocket socket, const char* text) {
  Fingerprint fingerprint = 0;
  if (!ReadFingerprintField(text, &fingerprint)) {
    SendKeptFileRefusal(socket, "", "A kept render is named by 16 hexadecimal digits.");
    return;
  }
  char name[17];
  FormatFingerprint(fingerprint, name);
  const bool top = ReadFlagField(text, "top");
  uint8_t* block = nullptr;
  uint64_t block_size = 0;
  const char* refusal = nullptr;
  TextureLayout layout = {};
  EnterCriticalSection(&ActionLock);
  EnsureKeepIndexLoaded();
  wchar_t file[kKeepPathChars], temporary[kKeepPathChars];
  FILE* in = nullptr;
  // The tests run in this order: only a listed fingerprint is turned into a path, and only a valid
  // path is opened. A failure at any step leaves the file handle null, which the close below
  // checks.
  if (!KeepIndexHas(fingerprint) || !KeepFilePaths(ModuleDir, fingerprint, file, temporary) ||
      !(in = _wfopen(file, L"rb"))) {
    refusal = "That render is not kept here.";
  } else {
    uint8_t header[kKeepHeaderBytes];
    // Only the header decides how much is read, and it was checked when the file came in: a file
    // that no longer fits it is refused rather than read by its own word.
    if (fread(header, sizeof header, 1, in) != 1 ||
        CheckKeepHeaderAlone(header, sizeof header, &layout) != KeepImportVerdict::kFits) {
      refusal = "The kept file is damaged: its header is not that of a keep file.";
    } else {
      const SubresourceFootprint& level0 = layout.footprints[0];
      // The last row is counted without its padding. With offset 0, 4 rows, a pitch of 256 and a
      // row size of 200, that is 3 * 256 + 200 = 968 bytes, not 1024.
      const uint64_t wanted =
          top ? level0.offset + uint64_t{layout.row_counts[0] - 1} * level0.row_pitch + layout.row_sizes[0]
              : kKeepHeaderBytes + layout.total_size + kKeepTrailerBytes;
      block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(wanted)));
      if (!block) {
        refusal = "out of memory";
      } else if (top) {
        // The header has been read already, so the block begins at the contents, where the
        // layout's offsets count from.
        block_size = fread(block, 1, static_cast<size_t>(wanted), in);
        if (block_size != wanted) refusal = "The kept file is cut short.";
      } else {
        // The header was consumed by the check, so it is copied back in front to make the reply
        // the file as it lies on disk.
        std::memcpy(block, header, sizeof header);
        block_size = sizeof header + fread(block + sizeof header, 1, static_cast<size_t>(wanted - sizeof header), in);
        // Only the header and the contents are required in full. The size sent is the count of
        // bytes really read, so it can be below the size asked for when the trailer is short.
        if (block_size < kKeepHeaderBytes + layout.total_size) refusal = "The kept file is cut short.";
      }
    }
  }
  if (in) fclose(in);
  LeaveCriticalSection(&ActionLock);
  if (refusal) {
    // The block may be null here or hold a partial read; freeing covers both.
    std::free(block);
    SendKeptFileRefusal(socket, name, refusal);
    return;
  }
  uint8_t* image = block;
  uint64_t image_size = block_size;
  if (top) {
    // The image is a heap block of its own, so the raw level is freed at once. Without the top
    // flag the image is the file's block itself, and the one free at the end serves both cases.
    image = BuildTopLevelDds(block, layout, &image_size);
    std::free(block);
    block = nullptr;
    if (!image) {
      SendKeptFileRefusal(socket, name, "out of memory");
      return;
    }
  }
  // The text goes first and announces the size of the binary frame that follows. Nothing may be
  // sent on the socket between the two.
  SendText(socket,
           "{\"op\":\"keptFile\",\"ok\":true,\"fp\":\"%s\",\"w\":%llu,\"h\":%u,\"mips\":%u,\"format\":%u,"
           "\"top\":%s,\"bytes\":%llu}",
           name, static_cast<unsigned long long>(layout.width), layout.height, layout.subresource_count, layout.format,
           top ? "true" : "false", static_cast<unsigned long long>(image_size));
  SendFrame(socket, kOpcodeBinary, image, image_size);
  std::free(image);
}

void Forget(LinkSocket socket, const char* text) {
  Fingerprint fingerprint = 0;
  if (!ReadFingerprintField(text, &fingerprint)) {
    SendText(socket, "{\"op\":\"forget\",\"ok\":false,\"fp\":\"\",\"msg\":\"%s\"}",
             "A kept render is named by 16 hexadecimal digits.");
    return;
  }
  char name[17];
  FormatFingerprint(fingerprint, name);
  EnterCriticalSection(&ActionLock);
  EnsureKeepIndexLoaded();
  const bool listed = KeepIndexHas(fingerprint);
  if (listed) ForgetKeepFile(fingerprint);
  // Success is read from the index after the attempt: a fingerprint still listed means the forget
  // did not go through, and the reply then says ok false along with the unchanged total.
  const bool forgotten = listed && !KeepIndexHas(fingerprint);
  const int32_t total = LinkKeepCount();
  LeaveCriticalSection(&ActionLock);
  if (!listed) {
    SendText(socket, "{\"op\":\"forget\",\"ok\":false,\"fp\":\"%s\",\"msg\":\"%s\"}", name,
             "That render is not kept here.");
    return;
  }
  SendText(socket, "{\"op\":\"forget\",\"ok\":%s,\"fp\":\"%s\",\"keptTotal\":%d}", forgotten ? "true" : "false", name,
           static_cast<int>(total));
}

// Held for the whole request, as the restore of everything is.
void RestoreOne(LinkSocket socket, const char* text) {
  const RenderId id = static_cast<RenderId>(static_cast<uint64_t>(ReadIntField(text, "id", 0)));
  const bool forget = ReadFlagField(text, "forget");
  if (!CapturedDevice()) {
    SendError(socket, "The game has not loaded any render yet. Open the roster first.");
    return;
  }
  EnterCriticalSection(&ActionLock);
  // A missing or zero id skips the search and ends in the same refusal as a render that was not
  // changed.
  const int index = id ? FindChangedIndexOfId(id) : -1;
  if (!EnsureCopyChannel()) {
    SendError(socket, "could not set up the GPU copy queue");
  } else if (index < 0) {
    SendText(socket, "{\"op\":\"restoreOne\",\"ok\":false,\"id\":%u,\"msg\":\"%s\"}", id,
             "That render has not been changed, or the game has let it go.");
  } else {
    // Taken out of the entry before the restore, because the remembered fingerprint and the test
    // for a forgotten keep file both need it afterwards.
    const Fingerprint fingerprint = ChangedEntryAt(index)->fingerprint;
    const bool was_kept = KeepIndexHas(fingerprint);
    const bool restored = RestoreChanged(index, forget);
    // The render holds the game's own pixels again, so the fingerprint can be remembered without
    // another read-back. After a failed restore neither this nor the swap's record is touched.
    if (restored) RememberGameFingerprint(id, fingerprint);
    if (restored) ForgetSwapRenderIf(id);
    // Compares before and after, so a render that was never kept is not reported as forgotten, and
    // a keep file that stayed is not either.
    const bool forgot = was_kept && !KeepIndexHas(fingerprint);
    ProbeLog("link: restored render #%u%s", id,
             !restored  ? " FAILED"
             : forgot   ? ", forgot its kept render"
             : was_kept ? ", still kept"
                        : "");
    SendText(socket, "{\"op\":\"restoreOne\",\"ok\":%s,\"id\":%u,\"forgot\":%s,\"keptTotal\":%d}",
             restored ? "true" : "false", id, forgot ? "true" : "false", static_cast<int>(LinkKeepCount()));
  }
  LeaveCriticalSection(&ActionLock);
}

void SendUploadRefusal(LinkSocket socket, const char* name, const char* msg) {
  SendText(socket, "{\"op\":\"keep\",\"ok\":false,\"fp\":\"%s\",\"msg\":\"%s\"}", name, msg);
}

// Caller holds the ActionLock. Every loaded render whose game contents carry the fingerprint gets
// the kept picture now; returns the first such render's id, or 0.
RenderId PutInLoadedRenders(Fingerprint fingerprint) {
  // Not a failure of the upload: the keep file is already written, and the reply merely names
  // render 0.
  if (!CapturedDevice()) return 0;
  LoadedRenders* loaded = static_cast<LoadedRenders*>(std::malloc(sizeof(LoadedRenders)));
  if (!loaded) return 0;
  CollectLoaded(loaded);
  RenderId first = 0;
  for (int r = 0; r < loaded->count; ++r) {
    const LoadedRender& render = loaded->renders[r];
    // A render that is already changed matches too, as its fingerprint is that of the game's
    // contents and not of the picture now on it. The state is asked for again here because a
    // fingerprint taken from an entry or a slot came without that check.
    if (render.fingerprint != fingerprint || !GameHoldsTexture(render.resource, 1)) continue;
    TextureLayout layout;
    DescribeTexture(render.resource, &layout);
    // A render that does not take the picture is passed over and the loop goes on, so one failure
    // does not keep it from the others.
    if (ApplyKeepFile(render.resource, render.id, layout, fingerprint)) {
      ProbeLog("keep: put the added render %016llX on render #%u", static_cast<unsigned long long>(fingerprint),
               render.id);
      if (!first) first = render.id;
    }
  }
  ReleaseLoaded(loaded);
  std::free(loaded);
  return first;
}

}  // namespace

// The upload's name is not handled here: its file comes in a later message, so with this header
// alone the answer is false.
bool DispatchKeepRequest(LinkSocket socket, const char* name, const char* text) {
  if (std::strcmp(name, kKeptListRequest) == 0) {
    SendKeptList(socket);
  } else if (std::strcmp(name, kKeptFileRequest) == 0) {
    SendKeptFile(socket, text);
  } else if (std::strcmp(name, kForgetRequest) == 0) {
    Forget(socket, text);
  } else if (std::strcmp(name, kRestoreOneRequest) == 0) {
    RestoreOne(socket, text);
  } else {
    return false;
  }
  return true;
}

bool IsKeepFileUpload(const char* header) {
  // Room for the upload's own name and one character more, so that a longer name never matches.
  char name[sizeof kKeepFileUpload + 1] = {};
  ReadStringField(header, "op", name, sizeof name);
  return std::strcmp(name, kKeepFileUpload) == 0;
}

void HandleKeepFileUpload(LinkSocket socket, ReceiveBlock* block, const char* header, const uint8_t* bytes,
                          uint64_t length) {
  Fingerprint fingerprint = 0;
  if (!ReadFingerprintField(header, &fingerprint)) {
    SendUploadRefusal(socket, "", "A kept render is named by 16 hexadecimal digits.");
    return;
  }
  char name[17];
  // The name used in replies and logs is formatted from the parsed number, not copied from the
  // peer's text.
  FormatFingerprint(fingerprint, name);
  // A page that gave up on the import (closed, cancelled) left its close behind the file.
  if (PeerLeftAfterMessage(socket, block)) {
    ProbeLog("keep: the page left before the render %s it sent in was written: nothing written", name);
    return;
  }
  KeepImportFile file;
  // The check needs only the received bytes, so it runs before the lock is taken and a bad file
  // does not hold up other work.
  const KeepImportVerdict verdict = CheckKeepImport(bytes, length, &file);
  if (verdict != KeepImportVerdict::kFits) {
    ProbeLog("keep: refused the render %s sent in: %s", name, KeepImportReason(verdict));
    SendUploadRefusal(socket, name, KeepImportReason(verdict));
    return;
  }
  const bool replace = ReadFlagField(header, "replace");

  EnterCriticalSection(&ActionLock);
  EnsureKeepIndexLoaded();
  const bool listed = KeepIndexHas(fingerprint);
  wchar_t path[kKeepPathChars], temporary[kKeepPathChars];
  // Fails when the paths cannot be built; the path buffer is then not looked at, as the next test
  // asks for this first.
  const bool named = KeepFilePaths(ModuleDir, fingerprint, path, temporary);
  // A file of that name the index does not list (saved while it was full) is not overwritten either.
  const bool exists = listed || (named && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES);
  const char* refusal = nullptr;
  if (!named) {
    refusal = "The module's folder path is too long for its keep files.";
  } else if (exists && !replace) {
    refusal = "A kept render of that name is here already; choose to replace it.";
  } else if (!listed && KeepIndexCount() >= kMaxKeptFingerprints) {
    // Only a new name needs a free place, so replacing a listed file works even when the index is
    // full. The text spells out the limit, so it has to change together with kMaxKeptFingerprints.
    refusal = "The keep folder lists 1024 renders, the most it can; forget some before adding more.";
  } else if (!SaveKeepFile(fingerprint, file.layout, file.contents)) {
    // The save is the last condition of the chain, so it runs only when nothing before it refused;
    // a refusal above leaves the folder as it was.
    refusal = "The keep file could not be written.";
  }
  // Done under the same hold of the lock as the save, so no other holder can forget or replace the
  // file before it is applied.
  const RenderId render = refusal ? 0 : PutInLoadedRenders(fingerprint);
  const int32_t total = LinkKeepCount();
  LeaveCriticalSection(&ActionLock);

  if (refusal) {
    ProbeLog("keep: refused the render %s sent in: %s", name, refusal);
    SendUploadRefusal(socket, name, refusal);
    return;
  }
  ProbeLog("keep: added the render %s%s", name, exists ? ", replacing the one kept here" : "");
  // The replaced flag is also true for a file that lay in the folder without being listed. Render
  // is 0 when no loaded render took the picture.
  SendText(socket, "{\"op\":\"keep\",\"ok\":true,\"fp\":\"%s\",\"replaced\":%s,\"render\":%u,\"keptTotal\":%d}", name,
           exists ? "true" : "false", render, static_cast<int>(total));
}

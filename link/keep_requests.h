#pragma once
// The requests on kept renders: the list of keep files with what the game has loaded, one keep file
// (its top level as a DDS image, or all of it), a keep file sent in by the page, the forget of one,
// and the restore of one changed render.
#include <cstdint>

#include "link/frame_io.h"
#include "link/link_socket.h"

// Answers the request when its name is one of these (true), else leaves it to the caller (false).
// Runs before the device check: the keep folder can be listed, read and changed while the game has
// no render yet; the restore of one render checks for the device itself.
bool DispatchKeepRequest(LinkSocket socket, const char* name, const char* text);
// Whether a held header is that of a keep file sent in, whose bytes come as the next binary message.
bool IsKeepFileUpload(const char* header);
// Checks the keep file, writes it under the header's fingerprint and puts it into a loaded render of
// that fingerprint at once; replies either way, but writes nothing and sends nothing when the page
// left behind the file (PeerLeftAfterMessage on the connection's block). Takes the ActionLock itself.
void HandleKeepFileUpload(LinkSocket socket, ReceiveBlock* block, const char* header, const uint8_t* bytes,
                          uint64_t length);

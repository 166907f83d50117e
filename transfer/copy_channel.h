#pragma once
// The module's own copy queue on the captured device: texture layouts, transfer buffers, and
// read-back and upload of whole textures. Every transfer is waited for before its routine returns,
// or until the wait gives up.
// Every routine here runs with the ActionLock held: the channel has one list and no lock of its own.
#include <d3d12.h>

#include <cstdint>

#include "image/texture_layout.h"

// How long a transfer may take before it counts as lost.
inline constexpr DWORD kCopyWaitMs = 5000;

// Makes the queue, allocator, list, fence and event on first use; false while no device is
// captured or a creation fails (what was made is kept and the next call makes the rest).
bool EnsureCopyChannel();

// The texture's description and the copyable footprints of its mip levels (of the first array
// slice, at most kMaxSubresources), from the captured device. Subresource count 0 when there is no device.
void DescribeTexture(ID3D12Resource* texture, TextureLayout* layout);

// The fence value of the last transfer whose wait gave up; 0 when none has in this process. A
// caller compares it before and after a transfer to learn whether its own transfer timed out.
uint64_t LastTimedOutCopy();
// Whether the GPU has passed the transfer that signalled this fence value.
bool CopyHasFinished(uint64_t fence_value);
// The texture of a timed-out transfer, of which the channel holds a reference until the GPU has
// passed it; null when none.
ID3D12Resource* ParkedCopyTexture();

// Every subresource of the texture in a heap block of the layout's total size (malloc; the caller
// frees it); null on failure. A caller that names its own line for a readback buffer that cannot
// be had gets it logged; the other failures log their step's line or nothing.
uint8_t* ReadBackTexture(ID3D12Resource* texture, const TextureLayout& layout, const char* no_buffer_line = nullptr);
// Subresource 0 alone, at its footprint's offset in a block of offset + row pitch x rows bytes
// (stored in *size); null on failure.
uint8_t* ReadBackTopLevel(ID3D12Resource* texture, const TextureLayout& layout, uint64_t* size);
// The same bytes as ReadBackTopLevel's block, left mapped in the channel's readback buffer and lent
// to the caller instead of copied out. The lent buffer is handed to no other transfer (one that needs
// a readback buffer meanwhile gets another), so the caller may read it after leaving the ActionLock;
// it gives it back with ReturnReadBack, the lock held again. False on failure, with nothing lent.
struct LentReadBack {
  ID3D12Resource* buffer = nullptr;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};
bool LendTopLevel(ID3D12Resource* texture, const TextureLayout& layout, LentReadBack* lent);
// Unmaps the buffer and takes it back into the pool (or releases it); nothing when nothing is lent.
void ReturnReadBack(LentReadBack* lent);
// Asked once more right before the upload runs (after its buffer is filled and its list recorded,
// and after any wait for an earlier transfer): whether the texture may still be written, given the
// caller's own references. A refusal drops the upload, sets `refused` and logs nothing.
struct UploadCheck {
  bool (*still_held)(ID3D12Resource* texture, ULONG caller_references);
  ULONG caller_references;
  bool refused;
};
// Writes the contents block (the layout's total size), or with paint set the test pattern, into
// every subresource of the layout. False with the failing step's line, or after a refused check.
bool UploadTexture(ID3D12Resource* texture, const TextureLayout& layout, const uint8_t* contents, bool paint,
                   UploadCheck* check = nullptr);

// The channel lives for the process. Tests look at it, put a queue of their own in, shorten the
// wait, and start each case without one.
struct CopyChannelObjects {
  ID3D12CommandQueue* queue;
  ID3D12CommandAllocator* allocator;
  ID3D12GraphicsCommandList* list;
  ID3D12Fence* fence;
  HANDLE event;
  uint64_t fence_value;  // the last value signalled on the queue
};
CopyChannelObjects* CopyChannelForTest();
void SetCopyWaitForTest(DWORD ms);
uint32_t CopyWaitsRunOutForTest();
void ReleaseKeptTransferBuffersForTest();
// The committed transfer buffers the channel has made, for tests that check the pool is reused.
uint32_t TransferBuffersMadeForTest();
// Whether a readback buffer is out (a target's rows still being sent, when the caller holds the
// ActionLock): a runtime that takes a whole reply into its socket buffers at once has given it back.
bool ReadBackLentForTest();
// Releases everything the channel holds; a timed-out transfer must have finished.
void ResetCopyChannelForTest();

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

// A committed buffer of at least `size` bytes in an upload (starts GENERIC_READ) or readback
// (starts COPY_DEST) heap, with one reference for the caller; null on failure. The channel keeps
// the largest buffer of each heap type between transfers and hands it out again while the size
// fits. Give it back with ReleaseTransferBuffer.
ID3D12Resource* CreateTransferBuffer(D3D12_HEAP_TYPE heap_type, uint64_t size);
// Gives a transfer buffer back to be kept or released. The buffer of a transfer that timed out
// (and a reference of its texture) is held until the GPU has passed that transfer.
void ReleaseTransferBuffer(ID3D12Resource* buffer);

enum class CopyDirection { kTextureToBuffer, kBufferToTexture };

// Resets the allocator and the list. False (with "GPU copy timed out") when an earlier transfer
// that timed out has still not finished: the allocator may not be reset under it.
bool BeginCopyList();
// One CopyTextureRegion per subresource, the first `count` of the layout (all by default), between
// the texture's subresource i and footprint i of the buffer. No barriers: the texture is copied
// in whatever state the game keeps it.
void RecordSubresourceCopies(ID3D12Resource* texture, ID3D12Resource* buffer, const TextureLayout& layout,
                             CopyDirection direction, uint32_t count = kMaxSubresources);
// Closes and runs the list and waits for it; false with "GPU copy timed out" or
// "device removed 0x%08lX".
bool SubmitAndWait();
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
// Releases everything the channel holds; a timed-out transfer must have finished.
void ResetCopyChannelForTest();

// How the game creates a portrait's texture: through the base device's CreateCommittedResource, or,
// as a newer game may, through the newer device interfaces when the runtime offers them.
#pragma once
#include <string>

#include "standin/gpu.h"

enum class CreateVia { kCommitted, kCommitted1, kCommitted2, kPlaced1 };

// "committed", "committed1", "committed2", "placed1"; false for anything else.
bool ParseCreateVia(const std::string& name, CreateVia* via);
const char* CreateViaName(CreateVia via);

// Creates a texture in a default heap (placed: at offset 0 of a heap of its own, kept in *heap).
// Returns "" or why not, "the device offers no ID3D12Device8" when the runtime lacks the interface.
std::string CreateTexture(ID3D12Device* device, CreateVia via, const D3D12_RESOURCE_DESC& desc,
                          D3D12_RESOURCE_STATES state, ComPtr<ID3D12Resource>* texture, ComPtr<ID3D12Heap>* heap);

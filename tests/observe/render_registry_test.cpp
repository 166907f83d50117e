// Which creations become renders, how the registry ages them out and which device it keeps.
#include <vector>

#include "tests/support/observe_support.h"

namespace observe_test {
namespace {

// Offers the registry made-up and real texture creations, and tells what it took from the ids, the
// id counter, the captured device and COM reference counts. Most cases call RegisterRender
// directly with a shape unrelated to the resource behind it; the last test creates through the
// hooked device instead. The fixture keeps the textures that Texture() makes and gives up its own
// reference to them after the base class has torn down, so references taken by the registry come
// on top of that one.
class RenderRegistryTest : public ObserveTest {
 protected:
  // A real texture of a shape nobody tracks; the registry is told whatever shape a case needs.
  ID3D12Resource* Texture() {
    // Made through the hooked device, so a render shape here would take an id before the case
    // offers anything.
    ID3D12Resource* t = MakeTexture(device_, {256, 256, 1, DXGI_FORMAT_BC3_UNORM});
    textures_.push_back(t);
    return t;
  }
  // Every field passes the filter, so only the device and the resource decide the outcome. The out
  // pointer is that of a local, good only during the call.
  void Offer(ID3D12Device* device, ID3D12Resource* resource) {
    void* out = resource;
    RegisterRender(device, {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1024, 1024, 1, DXGI_FORMAT_BC3_UNORM, S_OK, &out});
  }
  void TearDown() override {
    ObserveTest::TearDown();
    for (ID3D12Resource* t : textures_) t->Release();
  }
  std::vector<ID3D12Resource*> textures_;
};

// What the creation's out pointer looks like: it holds the texture, it holds null, or there is no
// pointer at all.
enum class Out { kResource, kHoldsNull, kNone };

struct FilterCase {
  const char* what;
  uint32_t dimension;
  uint64_t width;
  uint32_t height;
  uint16_t mips;
  uint32_t format;
  HRESULT hr;
  Out out;
  bool taken;
};

// At one mip, sides from 1000 to 2048 pass, both ends included; with 11 mips or a full chain, 1536
// passes and 1024 does not.
TEST_F(RenderRegistryTest, TakesOnlySquareBc3OfRenderShape) {
  const uint32_t tex2d = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  const FilterCase cases[] = {
      {"1536 with 11 mips", tex2d, 1536, 1536, 11, 77, S_OK, Out::kResource, true},
      {"1536 with a full chain asked", tex2d, 1536, 1536, 0, 77, S_OK, Out::kResource, true},
      {"1024 with 11 mips", tex2d, 1024, 1024, 11, 77, S_OK, Out::kResource, false},
      {"1024 with one mip", tex2d, 1024, 1024, 1, 77, S_OK, Out::kResource, true},
      {"1024 with a full chain asked", tex2d, 1024, 1024, 0, 77, S_OK, Out::kResource, false},
      {"999", tex2d, 999, 999, 1, 77, S_OK, Out::kResource, false},
      {"1000", tex2d, 1000, 1000, 1, 77, S_OK, Out::kResource, true},
      {"2048", tex2d, 2048, 2048, 1, 77, S_OK, Out::kResource, true},
      {"2049", tex2d, 2049, 2049, 1, 77, S_OK, Out::kResource, false},
      {"2048 x 1024", tex2d, 2048, 1024, 1, 77, S_OK, Out::kResource, false},
      {"BC3 sRGB", tex2d, 1024, 1024, 1, 78, S_OK, Out::kResource, true},
      {"BC1", tex2d, 1024, 1024, 1, 71, S_OK, Out::kResource, false},
      {"BC7", tex2d, 1024, 1024, 1, 98, S_OK, Out::kResource, false},
      {"buffer", D3D12_RESOURCE_DIMENSION_BUFFER, 1024, 1024, 1, 77, S_OK, Out::kResource, false},
      {"3D texture", D3D12_RESOURCE_DIMENSION_TEXTURE3D, 1024, 1024, 1, 77, S_OK, Out::kResource, false},
      {"failed creation", tex2d, 1024, 1024, 1, 77, E_OUTOFMEMORY, Out::kResource, false},
      {"success other than S_OK", tex2d, 1024, 1024, 1, 77, S_FALSE, Out::kResource, true},
      {"null out pointer", tex2d, 1024, 1024, 1, 77, S_OK, Out::kNone, false},
      {"out pointer holding null", tex2d, 1024, 1024, 1, 77, S_OK, Out::kHoldsNull, false},
  };
  ID3D12Resource* texture = Texture();
  ASSERT_NE(texture, nullptr);
  for (const FilterCase& c : cases) {
    ResetRenderRegistryForTest();
    // Read after the reset, so that a reference the reset gives back does not enter the
    // difference.
    ULONG refs_before = RefCount(texture);
    void* out = c.out == Out::kResource ? texture : nullptr;
    RegisterRender(device_,
                   {c.dimension, c.width, c.height, c.mips, c.format, c.hr, c.out == Out::kNone ? nullptr : &out});
    // The reset puts the counter back to 0, so a taken creation gets id 1 in each case. A refused
    // one must leave counter, references and device untouched.
    EXPECT_EQ(RenderIdCounter(), c.taken ? 1u : 0u) << c.what;
    EXPECT_EQ(RenderIdOf(texture), c.taken ? 1u : 0u) << c.what;
    EXPECT_EQ(RefCount(texture), refs_before + (c.taken ? 1 : 0)) << c.what;
    EXPECT_EQ(CapturedDevice(), c.taken ? device_ : nullptr) << c.what;
  }
}

TEST_F(RenderRegistryTest, The65thRenderEvictsTheFirstAndItsReference) {
  ID3D12Resource* renders[65];
  for (int i = 0; i < 65; ++i) ASSERT_NE(renders[i] = Texture(), nullptr);
  ULONG first_refs = RefCount(renders[0]);
  for (int i = 0; i < 65; ++i) {
    // A tick of its own for each render: renders[i] gets id i + 1 and tick 200000 + i.
    g_now = 200000 + i;
    Offer(device_, renders[i]);
  }

  // With 64 places, the 65th render pushes out id 1, and its reference count falls back to what it
  // was before the offer.
  EXPECT_EQ(RenderIdOf(renders[0]), 0u);
  EXPECT_EQ(RefCount(renders[0]), first_refs);
  EXPECT_EQ(RenderIdOf(renders[64]), 65u);
  EXPECT_EQ(RenderIdOf(renders[1]), 2u);
  EXPECT_EQ(RenderIdCounter(), 65u);

  RenderId ids[kMaxRenders];
  uint32_t ticks[kMaxRenders];
  // Entries come oldest first: ids[0] is 2 with tick 200001, ids[63] is 65 with tick 200064.
  ASSERT_EQ(RenderEntries(ids, ticks), 64);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(ids[i], RenderId(i + 2));
    EXPECT_EQ(ticks[i], 200000u + i + 1);
  }

  // This baseline already includes the registry's own reference.
  ULONG newest_refs = RefCount(renders[64]);
  RenderSnapshot snapshot;
  SnapshotRenders(&snapshot);
  ASSERT_EQ(snapshot.count, 64);
  EXPECT_EQ(snapshot.id_counter, 65u);
  // A snapshot runs the other way from RenderEntries, newest first, and holds a reference to its
  // resources until ReleaseSnapshot.
  EXPECT_EQ(snapshot.items[0].id, 65u);
  EXPECT_EQ(snapshot.items[0].resource, renders[64]);
  EXPECT_EQ(snapshot.items[0].created_tick, 200064u);
  EXPECT_EQ(snapshot.items[63].id, 2u);
  EXPECT_EQ(RefCount(renders[64]), newest_refs + 1);
  ReleaseSnapshot(&snapshot);
  EXPECT_EQ(RefCount(renders[64]), newest_refs);

  ID3D12Resource* found = RenderResource(40);
  EXPECT_EQ(found, renders[39]);
  // renders[39] stands as renders[64] does, held by the fixture and the registry, so the same
  // baseline serves. The extra reference is the caller's to release.
  EXPECT_EQ(RefCount(renders[39]), newest_refs + 1);
  if (found) found->Release();
  // Id 1 was evicted and id 66 has not been given out.
  EXPECT_EQ(RenderResource(1), nullptr);
  EXPECT_EQ(RenderResource(66), nullptr);
}

TEST_F(RenderRegistryTest, CapturesTheDeviceOfTheFirstRenderOnly) {
  FakeUnknown failing_device;
  failing_device.query_fails = true;
  FakeUnknown first_device;
  FakeUnknown later_device;
  ID3D12Resource* texture = Texture();

  // A refused creation never asks its device.
  void* out = texture;
  // 512 x 512 is not a render shape.
  RegisterRender(first_device.AsDevice(), {D3D12_RESOURCE_DIMENSION_TEXTURE2D, 512, 512, 1, 77, S_OK, &out});
  EXPECT_EQ(first_device.query_calls, 0);

  // A resource that is not an ID3D12Resource is not tracked, and its device is not asked.
  FakeUnknown odd_resource;
  odd_resource.query_fails = true;
  Offer(first_device.AsDevice(), odd_resource.AsResource());
  EXPECT_EQ(RenderIdCounter(), 0u);
  EXPECT_EQ(first_device.query_calls, 0);
  EXPECT_EQ(odd_resource.refs, 1);

  // A device that does not answer leaves the place empty for the next render.
  Offer(failing_device.AsDevice(), texture);
  // The render is registered all the same; only the device is missing.
  EXPECT_EQ(RenderIdCounter(), 1u);
  EXPECT_EQ(failing_device.query_calls, 1);
  EXPECT_EQ(CapturedDevice(), nullptr);

  Offer(first_device.AsDevice(), Texture());
  EXPECT_EQ(CapturedDevice(), first_device.AsDevice());
  // The fake's own reference and the registry's.
  EXPECT_EQ(first_device.refs, 2);

  Offer(later_device.AsDevice(), Texture());
  Offer(failing_device.AsDevice(), Texture());
  EXPECT_EQ(CapturedDevice(), first_device.AsDevice());
  EXPECT_EQ(later_device.query_calls, 0);
  // Still the one query from before: once a device is captured, later ones are not asked.
  EXPECT_EQ(failing_device.query_calls, 1);
  // The fakes are locals, so the registry must let go of the device before they go out of scope.
  ResetRenderRegistryForTest();
  EXPECT_EQ(first_device.refs, 1);
}

// A real creation through the hooked device reaches the registry with the game's own device.
TEST_F(RenderRegistryTest, RealCreationThroughTheHookRegisters) {
  ID3D12Resource* portrait = MakeTexture(device_, {1536, 1536, 11, DXGI_FORMAT_BC3_UNORM});
  // Differs from the portrait only in its side: at 1024, 11 mips are refused.
  ID3D12Resource* decoy = MakeTexture(device_, {1024, 1024, 11, DXGI_FORMAT_BC3_UNORM});
  ASSERT_NE(portrait, nullptr);
  ASSERT_NE(decoy, nullptr);
  EXPECT_EQ(RenderIdOf(portrait), 1u);
  EXPECT_EQ(RenderIdOf(decoy), 0u);
  EXPECT_EQ(RenderIdCounter(), 1u);
  EXPECT_EQ(CapturedDevice(), device_);
  // Ours and the registry's.
  EXPECT_EQ(RefCount(portrait), 2u);
  portrait->Release();
  decoy->Release();
}

}  // namespace
}  // namespace observe_test

// The catch of the game's own device: this program imports D3D12CreateDevice as a game does, the
// catch goes into its import table, and the device the program makes next is the one handed out,
// once. A call that only asks whether a device could be made hands out nothing. The catch is the
// process's once, so each case runs in a process of its own (one CTest entry each).
#include <windows.h>

#include <d3d12.h>
#include <gtest/gtest.h>

#include "hooks/game_device.h"

namespace {

TEST(GameDevice, TheFirstDeviceMadeThroughTheImportsIsHandedOutOnce) {
  ASSERT_GE(CatchGameDeviceCreation(), 1) << "no import entry of this program leads to the catch";
  // Through this program's import entry, as a game calls it. A capability check makes no device,
  // so the device handed out below is still the first one made.
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), nullptr), S_FALSE);

  ID3D12Device* first = nullptr;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                              reinterpret_cast<void**>(&first)),
            S_OK);
  ID3D12Device* second = nullptr;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                              reinterpret_cast<void**>(&second)),
            S_OK);
  ID3D12Device* caught = TakeCaughtGameDevice();
  EXPECT_EQ(caught, first);
  EXPECT_EQ(TakeCaughtGameDevice(), nullptr) << "handed out twice";
  // The catch's reference is the caller's now: the device lives on after the program lets its own go.
  EXPECT_EQ(first->Release(), 1u);
  if (caught) {
    EXPECT_EQ(caught->Release(), 0u);
  }
  second->Release();
  // Already in place: a second pass finds no entry that still leads to the runtime.
  EXPECT_EQ(CatchGameDeviceCreation(), 0);
}

// The worker took nothing (the game made its device late, or the module gave up): the device made
// afterwards has no taker, and its last release must end it as it would without the module.
TEST(GameDevice, ADeviceMadeAfterTheTakeIsLeftToTheGame) {
  ASSERT_GE(CatchGameDeviceCreation(), 1) << "no import entry of this program leads to the catch";
  ASSERT_EQ(TakeCaughtGameDevice(), nullptr);
  ID3D12Device* late = nullptr;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void**>(&late)),
            S_OK);
  EXPECT_EQ(late->Release(), 0u) << "the catch kept a reference nobody will release";
  EXPECT_EQ(TakeCaughtGameDevice(), nullptr);
}

}  // namespace

// The stand-in game as a whole: device, scene, window, the module, and the frame loop the
// commands run between.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "standin/display.h"
#include "standin/gpu.h"
#include "standin/scene.h"

struct App {
  Gpu gpu;
  std::string gpu_error;  // "" when the device is up
  Scene scene;
  StandinWindow window;
  HMODULE module = nullptr;
  std::string module_status;
  bool quit = false;

  // Kept alive so the module's log and registry see them exist, as a game's would.
  std::vector<ComPtr<ID3D12Resource>> decoys;
  std::vector<ComPtr<ID3D12Heap>> decoy_heaps;

  // Display refresh: the portrait on screen and when it was last read back.
  int displayed = -1;
  DWORD last_readback = 0;

  // One frame: the descriptor copies and, when due, a fresh readback of the shown portrait.
  void Frame();
  // Handles waiting window messages; false once the window is closed.
  bool Pump();
  // Goes on pumping and drawing frames for ms milliseconds.
  void RunFor(DWORD ms);
  // Sleeps until the next frame is due or `wake` is signalled.
  void WaitForNextFrame(HANDLE wake);

  DWORD next_frame = 0;
  static constexpr DWORD kFrameMs = 16;
  static constexpr DWORD kReadbackMs = 500;

 private:
  void RefreshDisplay();
};

// Runs one command line and returns its one reply line.
std::string RunCommand(App& app, const std::string& line);

// Device exercises behind the commands of the same names.
std::string SelfTest(App& app);
std::string MakeDecoys(App& app);
std::string Stress(App& app, int threads, int per_thread);

// The stand-in game as a whole: device, scene, window, the module, and the frame loop the
// commands run between.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "standin/display.h"
#include "standin/frame.h"
#include "standin/gpu.h"
#include "standin/scene.h"

struct App {
  Gpu gpu;
  std::string gpu_error;  // "" when the device is up
  Scene scene;
  FrameRenderer renderer;
  std::string frame_error;  // the first failure of a frame, reported once on stderr
  StandinWindow window;
  HMODULE module = nullptr;
  std::string module_status;
  bool quit = false;
  // Set by `hold`: the main thread reads no window message and draws no frame until `thaw`, as a
  // game's window thread that is busy loading.
  bool held = false;
  // How `show` creates a portrait when the command names no method (--via).
  CreateVia default_via = CreateVia::kCommitted;

  // Kept alive so the module's log and registry see them exist, as a game's would.
  std::vector<ComPtr<ID3D12Resource>> decoys;
  std::vector<ComPtr<ID3D12Heap>> decoy_heaps;

  // One frame: the portraits whose fill is due, the descriptor copies, and the drawing from the
  // region they filled (with `capture`, the frame's pixels as the GPU drew them). Where the runtime
  // cannot draw it, the window shows the portrait read back every 500 ms instead.
  void Frame(FramePixels* capture = nullptr);
  // Whether the next frame copies with CopyDescriptors (every 8th) rather than CopyDescriptorsSimple.
  bool NextFrameCopiesRanges() const { return (scene.frames() + 1) % 8 == 0; }
  // Handles waiting window messages; false once the window is closed.
  bool Pump();
  // Goes on pumping and drawing frames for ms milliseconds.
  void RunFor(DWORD ms);
  // Sleeps until the next frame is due or `wake` is signalled.
  void WaitForNextFrame(HANDLE wake);

  DWORD next_frame = 0;
  // The read-back display's pace. A presenting stand-in draws its frames back to back, paced by
  // Present's wait for the vertical blank alone, as a game with vertical sync does.
  static constexpr DWORD kFrameMs = 16;
  DWORD frame_ms = kFrameMs;

  // Where the runtime cannot draw the frames: the portrait on screen and when it was last read back.
  int displayed = -1;
  DWORD last_readback = 0;
  static constexpr DWORD kReadbackMs = 500;

 private:
  void UpdatePanel();
  void RefreshDisplay();
};

// Runs one command line and returns its one reply line.
std::string RunCommand(App& app, const std::string& line);

// Device exercises behind the commands of the same names.
std::string SelfTest(App& app);
std::string MakeDecoys(App& app);
std::string Stress(App& app, int threads, int per_thread);

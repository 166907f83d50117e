#pragma once
// The game's own device, caught as the game makes it. Loaded before the game makes its device (as
// a mod loader loads it), the module takes the device tables from that device and makes none of
// its own: under Wine, a DXGI factory or a device made while another thread of the game presents
// can block both threads for good, and a game may present from any of its threads.
//
// The catch is a D3D12CreateDevice of the module's own, put into the import tables of the modules
// loaded so far and handed out by their lookups of that function by name (a game that loads
// d3d12.dll itself); it calls the runtime's and keeps a reference to the first device made.
#include <d3d12.h>

// Puts the catch into every import table that holds d3d12.dll's D3D12CreateDevice, and a
// GetProcAddress of the module's own into the import tables of the game's modules (those outside
// the Windows folder, this module's excepted), which hands out the catch for d3d12.dll's
// D3D12CreateDevice and passes every other lookup on. Writes memory only (no library is loaded),
// so it may run inside the module's DllMain, before the game runs, even before d3d12.dll is loaded.
// Returns how many import entries now lead to the module's functions.
int CatchGameDeviceCreation();

// The first device the game made through the catch, with a reference for the caller to release;
// null when the game made none through it (it made it before the module was loaded, or through a
// way the catch does not see). The device is handed out once, and the first call ends the catch's
// keeping: a device the game makes after it is left wholly to the game.
ID3D12Device* TakeCaughtGameDevice();

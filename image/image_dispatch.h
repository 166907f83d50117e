// Which instruction set the image routines use. They pick the widest the processor offers; tests
// lower the level to prove that every path gives the same bytes.
#pragma once

enum ImageIsa { kIsaScalar = 0, kIsaSse2 = 1, kIsaAvx2 = 2 };

// The level in use: the widest available unless lowered with SetImageIsa.
ImageIsa CurrentImageIsa();

// Uses at most the given level (never more than the processor offers) and returns the level now
// in use. Not for use while an encoding runs on another thread.
ImageIsa SetImageIsa(ImageIsa wanted);

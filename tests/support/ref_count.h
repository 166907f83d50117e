#pragma once
// A COM object's reference count as it stands, for tests that check who holds it.
#include <unknwn.h>

// Read as AddRef then Release: COM has no other way to ask.
inline ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

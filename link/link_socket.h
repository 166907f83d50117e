#pragma once
// The socket type of the link, declared without the platform's headers so that the parts free of
// platform calls build anywhere. It is WinSock's SOCKET (UINT_PTR) under another name.
#include <cstdint>

using LinkSocket = uintptr_t;

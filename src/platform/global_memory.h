// GlobalAlloc and its companions: a block of memory handed from one module to another (a
// request callback's reply, freed by the pipe library that asked for it). A handle is not the
// block's address; GlobalLock gives that.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

namespace plat::memory {

using HGLOBAL = void*;

inline constexpr unsigned GMEM_MOVEABLE = 0x0002;
inline constexpr unsigned GMEM_ZEROINIT = 0x0040;

// Null when the block cannot be allocated (GetLastError gives ERROR_NOT_ENOUGH_MEMORY).
HGLOBAL GlobalAlloc(unsigned flags, size_t bytes);
void* GlobalLock(HGLOBAL block);
bool GlobalUnlock(HGLOBAL block);
// Null on success, as Windows returns it.
HGLOBAL GlobalFree(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);

}  // namespace plat::memory

#include "platform/global_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace plat::memory {

namespace {

// The size sits before the bytes; a block is malloc'ed and free'd, so a block allocated by one
// module's copy of this code is freed correctly by another's.
struct alignas(std::max_align_t) BlockHeader {
    size_t size;
};

BlockHeader* HeaderOf(HGLOBAL block) {
    return static_cast<BlockHeader*>(block);
}

}  // namespace

HGLOBAL GlobalAlloc(unsigned flags, size_t bytes) {
    if (bytes > static_cast<size_t>(-1) - sizeof(BlockHeader)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes));
    if (header == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    header->size = bytes;
    if (flags & GMEM_ZEROINIT) std::memset(header + 1, 0, bytes);
    return header;
}

void* GlobalLock(HGLOBAL block) {
    return block ? static_cast<void*>(HeaderOf(block) + 1) : nullptr;
}

bool GlobalUnlock(HGLOBAL block) {
    return block != nullptr;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    std::free(block);
    return nullptr;
}

size_t GlobalSize(HGLOBAL block) {
    return block ? HeaderOf(block)->size : 0;
}

}  // namespace plat::memory

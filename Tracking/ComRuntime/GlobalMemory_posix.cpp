// Global memory blocks. Every handle points just past a header that says
// what it is:
//   fixed:   [header][data...]          the handle is the data's address
//   movable: [header][data pointer, lock count]
//                                       the data lives in its own allocation
// Only malloc, realloc and free are used, so that any copy of this code can
// free what another made.

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ComRuntime/ComTypes_posix.h"

namespace {

constexpr uint32_t kFixedMagic = 0x4D475846u;    // "FXGM"
constexpr uint32_t kMovableMagic = 0x4D47564Du;  // "MVGM"
constexpr SIZE_T kMaxBlockSize = 0x7FFFFFFFu;

struct alignas(std::max_align_t) BlockHeader {
    uint32_t magic;
    SIZE_T size;
};

struct MovableBlock {
    void* data;  // null for a block of 0 bytes
    uint32_t locks;
};

BlockHeader* HeaderOf(HGLOBAL memory) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(memory) - sizeof(BlockHeader));
}

HGLOBAL HandleAfter(BlockHeader* header) { return reinterpret_cast<unsigned char*>(header) + sizeof(BlockHeader); }

MovableBlock* MovableOf(HGLOBAL memory) { return static_cast<MovableBlock*>(memory); }

uint32_t KindOf(HGLOBAL memory) {
    if (!memory) return 0;
    const uint32_t magic = HeaderOf(memory)->magic;
    return magic == kFixedMagic || magic == kMovableMagic ? magic : 0;
}

void ZeroGrowth(void* data, SIZE_T oldSize, SIZE_T newSize) {
    if (newSize > oldSize) std::memset(static_cast<unsigned char*>(data) + oldSize, 0, newSize - oldSize);
}

HGLOBAL ReAllocMovable(HGLOBAL memory, SIZE_T bytes, UINT flags) {
    BlockHeader* header = HeaderOf(memory);
    MovableBlock* block = MovableOf(memory);
    const SIZE_T oldSize = header->size;
    if (block->locks > 0) {
        // Someone holds the block's address: it stays where it is.
        if (bytes > oldSize) return nullptr;
        header->size = bytes;
        return memory;
    }
    if (bytes != 0 && bytes <= oldSize) {
        // A block that shrinks keeps its memory until it is freed or grows.
        // Large blocks are typically allocated at a capacity and cut to what
        // was filled, again and again (the upload chunk); cutting the memory
        // too would leave the allocator a small block to give back, and the
        // next one of full size would come as fresh pages from the system,
        // each faulted in and zeroed on first touch. Growth zero-fills from
        // the block's size, so bytes kept beyond it never show.
        header->size = bytes;
        return memory;
    }
    if (bytes == 0) {
        std::free(block->data);
        block->data = nullptr;
        header->size = 0;
        return memory;
    }
    void* data = std::realloc(block->data, bytes);
    if (!data) return nullptr;  // the block stays as it was
    if (flags & GMEM_ZEROINIT) ZeroGrowth(data, oldSize, bytes);
    block->data = data;
    header->size = bytes;
    return memory;
}

HGLOBAL ReAllocFixed(HGLOBAL memory, SIZE_T bytes, UINT flags) {
    BlockHeader* header = HeaderOf(memory);
    const SIZE_T oldSize = header->size;
    if (bytes <= oldSize) {
        header->size = bytes;  // shrinks in place
        return memory;
    }
    // A fixed block may grow only where it may move, and its handle moves
    // with it.
    if (!(flags & GMEM_MOVEABLE)) return nullptr;
    auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + bytes));
    if (!moved) return nullptr;
    HGLOBAL result = HandleAfter(moved);
    if (flags & GMEM_ZEROINIT) ZeroGrowth(result, oldSize, bytes);
    moved->size = bytes;
    return result;
}

}  // namespace

ZODEZAZO_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (bytes > kMaxBlockSize) return nullptr;
    const bool zero = (flags & GMEM_ZEROINIT) != 0;
    if (flags & GMEM_MOVEABLE) {
        auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + sizeof(MovableBlock)));
        if (!header) return nullptr;
        void* data = nullptr;
        if (bytes > 0) {
            data = zero ? std::calloc(1, bytes) : std::malloc(bytes);
            if (!data) {
                std::free(header);
                return nullptr;
            }
        }
        header->magic = kMovableMagic;
        header->size = bytes;
        HGLOBAL memory = HandleAfter(header);
        *MovableOf(memory) = MovableBlock{data, 0};
        return memory;
    }
    const std::size_t total = sizeof(BlockHeader) + bytes;
    auto* header = static_cast<BlockHeader*>(zero ? std::calloc(1, total) : std::malloc(total));
    if (!header) return nullptr;
    header->magic = kFixedMagic;
    header->size = bytes;
    return HandleAfter(header);
}

ZODEZAZO_API HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T bytes, UINT flags) {
    if (bytes > kMaxBlockSize) return nullptr;
    switch (KindOf(memory)) {
    case kMovableMagic:
        return ReAllocMovable(memory, bytes, flags);
    case kFixedMagic:
        return ReAllocFixed(memory, bytes, flags);
    default:
        return nullptr;
    }
}

ZODEZAZO_API LPVOID GlobalLock(HGLOBAL memory) {
    switch (KindOf(memory)) {
    case kMovableMagic: {
        MovableBlock* block = MovableOf(memory);
        if (!block->data) return nullptr;
        if (block->locks < UINT32_MAX) ++block->locks;
        return block->data;
    }
    case kFixedMagic:
        return memory;
    default:
        return nullptr;
    }
}

ZODEZAZO_API BOOL GlobalUnlock(HGLOBAL memory) {
    if (KindOf(memory) != kMovableMagic) return FALSE;
    MovableBlock* block = MovableOf(memory);
    if (block->locks > 0) --block->locks;
    return block->locks > 0 ? TRUE : FALSE;
}

ZODEZAZO_API SIZE_T GlobalSize(HGLOBAL memory) { return KindOf(memory) ? HeaderOf(memory)->size : 0; }

ZODEZAZO_API HGLOBAL GlobalFree(HGLOBAL memory) {
    if (!memory) return nullptr;
    BlockHeader* header = HeaderOf(memory);
    switch (KindOf(memory)) {
    case kMovableMagic:
        std::free(MovableOf(memory)->data);
        break;
    case kFixedMagic:
        break;
    default:
        return memory;
    }
    header->magic = 0;  // a stale copy of the handle is then less likely to pass for a live one
    std::free(header);
    return nullptr;
}

// IStream over a global memory block, with ole32's observable behaviour: a
// 32-bit position and size, reads that stop at the end with S_OK, writes
// that grow the block, seeks that refuse to leave 0..2^32-1.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "ComRuntime/ComTypes_posix.h"

namespace {

// Answered only by our own streams, so that GetHGlobalFromStream can tell
// them from any other IStream.
const IID kIID_HGlobalStream = {0x5E0C9D1B, 0x4B6A, 0x4C8E, {0x9A, 0x51, 0x7D, 0x22, 0xC4, 0x0E, 0x83, 0xF6}};

// Bounds the buffer that CopyTo keeps on the stack. A copy of 40000 bytes goes in pieces of 16384,
// 16384 and 7232.
constexpr ULONG kCopyChunk = 16 * 1024;

// The block and the stream's size, shared by a stream and its clones.
struct SharedBlock {
    SharedBlock(HGLOBAL block, bool deleteBlock) : memory(block), deleteOnRelease(deleteBlock) {
        const SIZE_T blockSize = GlobalSize(block);
        // Sizes are 32-bit here, so a larger block is seen only up to 0xFFFFFFFF bytes.
        size = blockSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(blockSize);
    }

    void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        // The acquire and release order makes the other streams' last writes visible to the one
        // that frees the block.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // Otherwise the block stays the caller's and outlives the streams.
        if (deleteOnRelease) GlobalFree(memory);
        delete this;
    }

    // Resizes the block, zero-filling what it grows by.
    HRESULT Resize(ULONG newSize) {
        if (newSize == size) return S_OK;
        // On failure the old handle and size remain in force, so the stream can still be used.
        // Clones see the new handle at once because they share this object.
        HGLOBAL resized = GlobalReAlloc(memory, newSize, GMEM_MOVEABLE | GMEM_ZEROINIT);
        if (!resized) return E_OUTOFMEMORY;
        memory = resized;  // a fixed block moves with its handle
        size = newSize;
        return S_OK;
    }

    // Bytes of the block that can really be reached from offset; the block
    // may have been changed behind the stream's back.
    ULONG Reachable(ULONG offset, ULONG wanted) const {
        // Takes the smaller of the real and the recorded size. If the block was cut to 10 bytes
        // while size says 100, offset 4 with 20 wanted gives 6.
        const SIZE_T blockSize = std::min<SIZE_T>(GlobalSize(memory), size);
        // Must come before the subtraction below, which is unsigned and would wrap.
        if (offset >= blockSize) return 0;
        return static_cast<ULONG>(std::min<SIZE_T>(wanted, blockSize - offset));
    }

    // Counts the streams on the block; the initial 1 belongs to the stream that
    // CreateStreamOnHGlobal makes.
    std::atomic<ULONG> refs{1};
    HGLOBAL memory;
    const bool deleteOnRelease;
    ULONG size = 0;
};

class HGlobalStream final : public IStream {
public:
    // Takes over a reference to the block without adding one; whoever constructs a stream has to
    // provide it.
    HGlobalStream(SharedBlock* block, ULONG position) : block_(block), position_(position) {}

    // The handle as it is now; a later resize may replace it.
    HGLOBAL Memory() const { return block_->memory; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ISequentialStream) &&
            !IsEqualIID(riid, IID_IStream) && !IsEqualIID(riid, kIID_HGlobalStream))
            return E_NOINTERFACE;
        AddRef();
        *ppvObject = static_cast<IStream*>(this);
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local, because the object may no longer exist when it is
        // returned.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            block_->Release();
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        // Zero when the position lies at or past the end, which happens after a seek or when a
        // clone has shortened the stream.
        ULONG count = block_->Reachable(position_, cb);
        if (count > 0) {
            // Locked afresh for each call and never kept, since a resize may move the block.
            const void* data = GlobalLock(block_->memory);
            if (data)
                std::memcpy(pv, static_cast<const unsigned char*>(data) + position_, count);
            else
                count = 0;
            GlobalUnlock(block_->memory);
        }
        position_ += count;
        if (pcbRead) *pcbRead = count;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv) return STG_E_INVALIDPOINTER;
        if (cb == 0) return S_OK;
        // Added in 64 bits: position 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 and pass as a
        // small write.
        const uint64_t end = static_cast<uint64_t>(position_) + cb;
        if (end > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;
        // After a seek past the end the gap is filled with zeros: size 10, position 20 and 5 bytes
        // give size 25, with bytes 10 to 19 zero.
        if (end > block_->size) {
            const HRESULT hr = block_->Resize(static_cast<ULONG>(end));
            if (FAILED(hr)) return hr;
        }
        // Catches a block that was shrunk from outside while size stayed the same. Nothing is
        // written then; there are no partial writes.
        if (block_->Reachable(position_, cb) != cb) return E_OUTOFMEMORY;
        void* data = GlobalLock(block_->memory);
        if (!data) return E_OUTOFMEMORY;
        std::memcpy(static_cast<unsigned char*>(data) + position_, pv, cb);
        GlobalUnlock(block_->memory);
        position_ = static_cast<ULONG>(end);
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        int64_t base;
        switch (dwOrigin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = position_;
            break;
        case STREAM_SEEK_END:
            base = block_->size;
            break;
        default:
            return STG_E_SEEKERROR;
        }
        // A 32-bit stream: the move is the low half, taken as signed.
        const int64_t target = base + static_cast<int32_t>(dlibMove.LowPart);
        // From position 10 a move of -4 gives 6, while -11 is refused and leaves the position at
        // 10. A target past the end is accepted and grows nothing until a write.
        if (target < 0 || target > 0xFFFFFFFF) return STG_E_SEEKERROR;
        position_ = static_cast<ULONG>(target);
        if (plibNewPosition) plibNewPosition->QuadPart = position_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER libNewSize) override {
        // Positions are left alone, so this stream or a clone may end up past the new end.
        return block_->Resize(libNewSize.LowPart);
    }

    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override {
        if (pcbRead) pcbRead->QuadPart = 0;
        if (pcbWritten) pcbWritten->QuadPart = 0;
        if (!pstm) return STG_E_INVALIDPOINTER;
        uint64_t left = cb.QuadPart;
        uint64_t totalRead = 0;
        uint64_t totalWritten = 0;
        HRESULT hr = S_OK;
        // Through a buffer of our own: the target may be this very stream,
        // whose block moves when the write grows it.
        unsigned char buffer[kCopyChunk];
        while (left > 0) {
            ULONG got = 0;
            hr = Read(buffer, static_cast<ULONG>(std::min<uint64_t>(left, kCopyChunk)), &got);
            // Nothing read means the end of the stream, which ends the copy with S_OK even if
            // fewer than cb bytes were there.
            if (FAILED(hr) || got == 0) break;
            totalRead += got;
            left -= got;
            ULONG put = 0;
            hr = pstm->Write(buffer, got, &put);
            totalWritten += put;
            // A target that takes less than it was given ends the copy; the two totals then
            // differ.
            if (FAILED(hr) || put < got) break;
        }
        // Reported after a failure too, so the caller knows how far the copy came.
        if (pcbRead) pcbRead->QuadPart = totalRead;
        if (pcbWritten) pcbWritten->QuadPart = totalWritten;
        return hr;
    }

    // Writes go straight to the block, so there is nothing to commit or to take back.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg) return STG_E_INVALIDPOINTER;
        // Leaves the name pointer null, so the caller has no string to free.
        std::memset(pstatstg, 0, sizeof *pstatstg);
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = block_->size;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        *ppstm = nullptr;
        // The clone starts at this stream's position and then moves on its own; data and size
        // remain shared.
        auto* clone = new (std::nothrow) HGlobalStream(block_, position_);
        if (!clone) return E_OUTOFMEMORY;
        // Added only once the clone exists, so a failed allocation has nothing to undo.
        block_->AddRef();
        *ppstm = clone;
        return S_OK;
    }

private:
    // Private so that a stream can end only through Release.
    ~HGlobalStream() = default;

    std::atomic<ULONG> refs_{1};
    SharedBlock* block_;
    ULONG position_;
};

}  // namespace

ZODEZAZO_API HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    const bool madeHere = memory == nullptr;
    if (madeHere) {
        // Starts empty and is grown by the first write.
        memory = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!memory) return E_OUTOFMEMORY;
    }
    auto* block = new (std::nothrow) SharedBlock(memory, deleteOnRelease != FALSE);
    auto* created = block ? new (std::nothrow) HGlobalStream(block, 0) : nullptr;
    if (!created) {
        // A plain delete and not Release, which could free the memory: on failure the caller's
        // block must stay the caller's, and only one made here is freed below.
        delete block;
        if (madeHere) GlobalFree(memory);
        return E_OUTOFMEMORY;
    }
    *stream = created;
    return S_OK;
}

ZODEZAZO_API HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory) {
    if (!stream || !memory) return E_INVALIDARG;
    *memory = nullptr;
    void* ours = nullptr;
    if (FAILED(stream->QueryInterface(kIID_HGlobalStream, &ours)) || !ours) return E_INVALIDARG;
    // Goes back through IStream, the type QueryInterface put into the void pointer; a direct cast
    // would rest on the object's layout.
    auto* implementation = static_cast<HGlobalStream*>(static_cast<IStream*>(ours));
    *memory = implementation->Memory();
    // Gives back the reference that QueryInterface added. The handle is only lent and remains
    // subject to the stream's own rule for freeing it.
    implementation->Release();
    return S_OK;
}

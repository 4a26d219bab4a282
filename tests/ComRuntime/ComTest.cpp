// BSTRs, global memory and the stream over it, used as COM code uses them.

#include "ComRuntime/Com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComRuntime/ComOwners.h"

namespace {

using ComRuntime::ComPtr;
using ComRuntime::GlobalLockGuard;
using ComRuntime::UniqueBstr;
using ComRuntime::UniqueHGlobal;

using OleString = std::basic_string<OLECHAR>;

// A BSTR points at its first character, and its length in bytes stands in the four bytes before
// that. Copying them out avoids reading a uint32_t through a pointer of another type. The text
// must not be null.
uint32_t BytePrefix(BSTR text) {
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - sizeof bytes, sizeof bytes);
    return bytes;
}

// Seven characters of two bytes each make 14 bytes. The terminator at index 7 is in neither
// length.
TEST(PlatformBstr, CarriesItsByteLengthAndATerminator) {
    UniqueBstr text(SysAllocString(OLESTR("0,17,18")));
    ASSERT_NE(nullptr, text.get());
    EXPECT_EQ(7u, SysStringLen(text.get()));
    EXPECT_EQ(14u, SysStringByteLen(text.get()));
    EXPECT_EQ(14u, BytePrefix(text.get()));
    EXPECT_EQ(0, text.get()[7]);
    EXPECT_EQ(OleString(OLESTR("0,17,18")), OleString(text.get()));
}

// The length comes from the count passed in, not from a search for a NUL, which would have stopped
// after 'a'. The fourth character is itself a NUL and belongs to the text; the terminator is a
// fifth one at index 4.
TEST(PlatformBstr, KeepsEmbeddedNuls) {
    const OLECHAR source[] = {'a', 0, 'b', 0};
    UniqueBstr text(SysAllocStringLen(source, 4));
    ASSERT_NE(nullptr, text.get());
    EXPECT_EQ(4u, SysStringLen(text.get()));
    EXPECT_EQ(0, std::memcmp(source, text.get(), sizeof source));
    EXPECT_EQ(0, text.get()[4]);
}

// With no source the characters have no promised value, so the test looks at the length and the
// terminator and leaves the five characters unread.
TEST(PlatformBstr, FromNullTextIsAStringOfTheLength) {
    UniqueBstr text(SysAllocStringLen(nullptr, 5));
    ASSERT_NE(nullptr, text.get());
    EXPECT_EQ(5u, SysStringLen(text.get()));
    EXPECT_EQ(0, text.get()[5]);
}

// Null and an allocated "" both have length 0, but the second is a real allocation that has to be
// freed. A null result for non-null text therefore means failure, not emptiness.
TEST(PlatformBstr, NullIsTheEmptyString) {
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(0u, SysStringByteLen(nullptr));
    SysFreeString(nullptr);
    UniqueBstr empty(SysAllocString(OLESTR("")));
    ASSERT_NE(nullptr, empty.get());
    EXPECT_EQ(0u, SysStringLen(empty.get()));
}

// Doubling 0x80000000 characters gives 0x100000000 bytes, which is 0 in 32 bits. A size computed
// that way would yield a tiny block for a huge string, so the answer has to be null.
TEST(PlatformBstr, AbsurdLengthsAreRefused) {
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, SysAllocStringLen(nullptr, 0x80000000u));
}

TEST(PlatformGlobalMemory, MovableBlockKeepsItsHandleWhenResized) {
    UniqueHGlobal block(GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100));
    ASSERT_TRUE(block);
    EXPECT_EQ(100u, GlobalSize(block.get()));
    {
        // The inner scope ends the lock before the block is resized; the address it gave must not
        // be used after that, as resizing may move the bytes.
        GlobalLockGuard lock(block.get());
        ASSERT_NE(nullptr, lock.data());
        EXPECT_NE(block.get(), lock.data()) << "a movable block's handle is not its address";
        const auto* bytes = static_cast<const unsigned char*>(lock.data());
        EXPECT_EQ(std::vector<unsigned char>(100, 0), std::vector<unsigned char>(bytes, bytes + 100));
        // The pattern differs from zero, so after the growth the old 100 bytes can be told from
        // the new 4900.
        std::memset(lock.data(), 0xAB, 100);
    }
    // On a resize, GMEM_ZEROINIT applies to the added bytes and leaves the existing contents as
    // they are.
    ASSERT_EQ(block.get(), GlobalReAlloc(block.get(), 5000, GMEM_MOVEABLE | GMEM_ZEROINIT));
    EXPECT_EQ(5000u, GlobalSize(block.get()));
    {
        GlobalLockGuard lock(block.get());
        const auto* bytes = static_cast<const unsigned char*>(lock.data());
        EXPECT_EQ(std::vector<unsigned char>(100, 0xAB), std::vector<unsigned char>(bytes, bytes + 100));
        EXPECT_EQ(std::vector<unsigned char>(4900, 0), std::vector<unsigned char>(bytes + 100, bytes + 5000))
            << "what the block grew by is zero-filled";
    }
    // Shrinking keeps the handle too, and the first 10 bytes survive.
    ASSERT_EQ(block.get(), GlobalReAlloc(block.get(), 10, GMEM_MOVEABLE | GMEM_ZEROINIT));
    EXPECT_EQ(10u, GlobalSize(block.get()));
    GlobalLockGuard lock(block.get());
    const auto* bytes = static_cast<const unsigned char*>(lock.data());
    EXPECT_EQ(std::vector<unsigned char>(10, 0xAB), std::vector<unsigned char>(bytes, bytes + 10));
}

// Two locks need two unlocks. GlobalUnlock returns nonzero while a lock remains and FALSE once the
// count reaches zero, so FALSE on the second call is the expected outcome and not an error.
TEST(PlatformGlobalMemory, LocksAreCounted) {
    UniqueHGlobal block(GlobalAlloc(GHND, 16));
    ASSERT_TRUE(block);
    void* first = GlobalLock(block.get());
    void* second = GlobalLock(block.get());
    EXPECT_EQ(first, second);
    EXPECT_NE(FALSE, GlobalUnlock(block.get())) << "still locked once";
    EXPECT_EQ(FALSE, GlobalUnlock(block.get()));
    {
        GlobalLockGuard guard(block.get());
        ASSERT_NE(nullptr, guard.data());
    }
    // A fresh lock makes the guard's effect visible: had the guard kept its own, the count would
    // be 2 here and the next unlock would return nonzero.
    GlobalLock(block.get());
    EXPECT_EQ(FALSE, GlobalUnlock(block.get())) << "the guard gave its lock back";
}

// A movable block of size 0 has a valid handle but no memory behind it. A null from GlobalLock
// therefore does not prove a bad handle, and the same handle becomes lockable once the block has
// grown.
TEST(PlatformGlobalMemory, EmptyMovableBlockHasNoAddressUntilItGrows) {
    UniqueHGlobal block(GlobalAlloc(GMEM_MOVEABLE, 0));
    ASSERT_TRUE(block);
    EXPECT_EQ(0u, GlobalSize(block.get()));
    EXPECT_EQ(nullptr, GlobalLock(block.get()));
    ASSERT_EQ(block.get(), GlobalReAlloc(block.get(), 16, GMEM_MOVEABLE | GMEM_ZEROINIT));
    GlobalLockGuard lock(block.get());
    ASSERT_NE(nullptr, lock.data());
    const auto* bytes = static_cast<const unsigned char*>(lock.data());
    EXPECT_EQ(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(bytes, bytes + 16));
}

// For a fixed block the handle is the pointer itself, which is why the bytes are read through
// block.get() without holding a lock.
TEST(PlatformGlobalMemory, FixedBlockIsItsOwnAddress) {
    UniqueHGlobal block(GlobalAlloc(GPTR, 32));
    ASSERT_TRUE(block);
    EXPECT_EQ(block.get(), GlobalLock(block.get()));
    GlobalUnlock(block.get());
    EXPECT_EQ(32u, GlobalSize(block.get()));
    const auto* bytes = static_cast<const unsigned char*>(block.get());
    EXPECT_EQ(std::vector<unsigned char>(32, 0), std::vector<unsigned char>(bytes, bytes + 32));
}

TEST(PlatformGlobalMemory, AbsurdSizesAreRefusedAndLeaveTheBlockAlone) {
    // A negative length in the width of SIZE_T: on x64 a 32-bit one, 4 GiB
    // less 5, is a request the system may grant.
    const SIZE_T negativeAsUnsigned = static_cast<SIZE_T>(-5);
    // These sizes lie so close to the top of SIZE_T that adding even a small header would wrap
    // round to a small number. They must fail instead of returning a block shorter than asked for.
    EXPECT_EQ(nullptr, GlobalAlloc(GHND, negativeAsUnsigned));
    EXPECT_EQ(nullptr, GlobalAlloc(GHND, static_cast<SIZE_T>(-1)));
    EXPECT_EQ(nullptr, GlobalAlloc(GPTR, static_cast<SIZE_T>(-1)));

    UniqueHGlobal block(GlobalAlloc(GHND, 8));
    ASSERT_TRUE(block);
    std::memcpy(GlobalLock(block.get()), "12345678", 8);
    GlobalUnlock(block.get());
    // A failed resize returns null but leaves the old block, its size and its contents in place.
    // The handle stays owned by the caller, so overwriting it with the result would leak the
    // block.
    EXPECT_EQ(nullptr, GlobalReAlloc(block.get(), negativeAsUnsigned, GMEM_MOVEABLE));
    EXPECT_EQ(8u, GlobalSize(block.get()));
    GlobalLockGuard lock(block.get());
    EXPECT_EQ(0, std::memcmp(lock.data(), "12345678", 8));
}

// GlobalFree reports success with null and would return the handle on failure. Freeing null gives
// null as well.
TEST(PlatformGlobalMemory, FreeGivesNull) {
    EXPECT_EQ(nullptr, GlobalFree(nullptr));
    HGLOBAL block = GlobalAlloc(GHND, 4);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(nullptr, GlobalFree(block));
}

// Helpers that speak to a stream only through IStream.
ULONGLONG Seek(IStream* stream, LONGLONG offset, DWORD origin, HRESULT* result = nullptr) {
    LARGE_INTEGER move;
    move.QuadPart = offset;
    ULARGE_INTEGER position;
    // The preset makes an output that Seek left untouched show up as an unlikely position instead
    // of an indeterminate value.
    position.QuadPart = 0xDEADBEEF;
    const HRESULT hr = stream->Seek(move, origin, &position);
    if (result) *result = hr;
    return position.QuadPart;
}

// Moving by 0 from the current position changes nothing and still reports where the stream stands.
ULONGLONG Position(IStream* stream) { return Seek(stream, 0, STREAM_SEEK_CUR); }

// A failed Stat comes back as 0xFFFFFFFF, a size no test here expects, so the comparison at the
// caller fails. STATFLAG_NONAME asks for no name, which would otherwise be an allocation for the
// caller to free.
ULONGLONG Size(IStream* stream) {
    STATSTG stat;
    std::memset(&stat, 0x55, sizeof stat);
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return 0xFFFFFFFF;
    return stat.cbSize.QuadPart;
}

// Returns what was actually read, cut to the count the stream reports. The end of the stream gives
// "", while a failed call gives "<failed>", so the two cannot be confused.
std::string Read(IStream* stream, ULONG count) {
    std::string buffer(count, '\0');
    ULONG got = 0xFFFF;
    if (FAILED(stream->Read(buffer.data(), count, &got))) return "<failed>";
    buffer.resize(got);
    return buffer;
}

// A success code with fewer bytes written than given is turned into E_FAIL, so callers need to
// check only the result.
HRESULT Write(IStream* stream, const std::string& text) {
    ULONG written = 0;
    const HRESULT hr = stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    return SUCCEEDED(hr) && written != text.size() ? E_FAIL : hr;
}

// The content is in the block before the stream exists, so the stream starts with that size and at
// position 0. With TRUE the stream owns the block; if creating it fails, ownership never passed
// and the block is freed here. The result is then empty, which is why the tests assert it first.
ComPtr<IStream> StreamOver(const std::string& content) {
    HGLOBAL block = GlobalAlloc(GHND, content.size());
    std::memcpy(GlobalLock(block), content.data(), content.size());
    GlobalUnlock(block);
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, stream.Receive()))) GlobalFree(block);
    return stream;
}

TEST(PlatformStreamOnHGlobal, ReadsTheBlockItWasMadeOver) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 10);
    std::memcpy(GlobalLock(block), "0123456789", 10);
    GlobalUnlock(block);
    // A raw pointer is used so that the test can look at the count returned by the last Release.
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(block, TRUE, &stream));
    ASSERT_NE(nullptr, stream);

    STATSTG stat;
    // Filling the structure with a nonzero pattern shows whether Stat sets the fields itself,
    // above all the null name.
    std::memset(&stat, 0x55, sizeof stat);
    ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(static_cast<DWORD>(STGTY_STREAM), stat.type);
    EXPECT_EQ(10u, stat.cbSize.QuadPart);
    EXPECT_EQ(nullptr, stat.pwcsName);
    EXPECT_EQ(0u, Position(stream));

    // The position moves by what was delivered: 4 bytes, then the remaining 6 of the 100 asked
    // for. A further read at the end still succeeds and gives an empty string.
    EXPECT_EQ("0123", Read(stream, 4));
    EXPECT_EQ("456789", Read(stream, 100)) << "a read stops at the end";
    EXPECT_EQ("", Read(stream, 100));

    // The handle is lent, not given: the stream still owns the block. The zero from Release also
    // shows that this call left no reference behind.
    HGLOBAL behind = nullptr;
    ASSERT_EQ(S_OK, GetHGlobalFromStream(stream, &behind));
    EXPECT_EQ(block, behind);
    EXPECT_EQ(0u, stream->Release()) << "frees the block with the stream";
}

TEST(PlatformStreamOnHGlobal, WritesGrowTheBlock) {
    ComPtr<IStream> stream;
    // A null handle makes the stream allocate a block of its own, which starts out empty.
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    EXPECT_EQ(0u, Size(stream.get()));
    ASSERT_EQ(S_OK, Write(stream.get(), "hello"));
    ASSERT_EQ(S_OK, Write(stream.get(), ", world"));
    EXPECT_EQ(12u, Size(stream.get()));
    EXPECT_EQ(12u, Position(stream.get()));
    HGLOBAL block = nullptr;
    ASSERT_EQ(S_OK, GetHGlobalFromStream(stream.get(), &block));
    // The block may be larger than the stream, so its size is a lower bound here; the length of
    // the content comes from Stat.
    EXPECT_GE(GlobalSize(block), 12u);
    Seek(stream.get(), 0, STREAM_SEEK_SET);
    EXPECT_EQ("hello, world", Read(stream.get(), 100));

    // Offset 7 is the 'w' after "hello, ", so one byte is replaced and the size stays 12.
    Seek(stream.get(), 7, STREAM_SEEK_SET);
    ASSERT_EQ(S_OK, Write(stream.get(), "W"));
    EXPECT_EQ(12u, Size(stream.get())) << "a write inside the stream does not grow it";
    Seek(stream.get(), 0, STREAM_SEEK_SET);
    EXPECT_EQ("hello, World", Read(stream.get(), 100));
}

TEST(PlatformStreamOnHGlobal, SeeksFromEachOrigin) {
    ComPtr<IStream> stream = StreamOver("0123456789");
    ASSERT_TRUE(stream);
    HRESULT hr = E_FAIL;
    // On ten bytes: 3 from the start; 3 + 2 = 5; 5 - 3 = 2; 10 - 1 = 9, where one byte is left to
    // read; 10 + 5 = 15. Seeking there does not change the size, but the one-byte write at 15
    // makes it 16.
    EXPECT_EQ(3u, Seek(stream.get(), 3, STREAM_SEEK_SET, &hr));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(5u, Seek(stream.get(), 2, STREAM_SEEK_CUR, &hr));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(2u, Seek(stream.get(), -3, STREAM_SEEK_CUR, &hr));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(9u, Seek(stream.get(), -1, STREAM_SEEK_END, &hr));
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ("9", Read(stream.get(), 5));
    EXPECT_EQ(15u, Seek(stream.get(), 5, STREAM_SEEK_END, &hr)) << "past the end is allowed";
    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, Write(stream.get(), "x"));
    EXPECT_EQ(16u, Size(stream.get()));
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(S_OK, stream->Seek(zero, STREAM_SEEK_SET, nullptr)) << "the new position is optional";
    EXPECT_EQ(0u, Position(stream.get()));
}

TEST(PlatformStreamOnHGlobal, SeeksOutsideTheStreamFailAndKeepThePosition) {
    ComPtr<IStream> stream = StreamOver("0123456789");
    ASSERT_TRUE(stream);
    // A starting position other than 0 is needed to show that a failed seek neither moves nor
    // resets it.
    Seek(stream.get(), 4, STREAM_SEEK_SET);
    HRESULT hr = S_OK;
    // Each of the first three targets works out to -1: 0 - 1, then 4 - 5, then 10 - 11. The fourth
    // has a valid offset but an origin beyond the three defined ones.
    Seek(stream.get(), -1, STREAM_SEEK_SET, &hr);
    EXPECT_EQ(STG_E_SEEKERROR, hr);
    Seek(stream.get(), -5, STREAM_SEEK_CUR, &hr);
    EXPECT_EQ(STG_E_SEEKERROR, hr);
    Seek(stream.get(), -11, STREAM_SEEK_END, &hr);
    EXPECT_EQ(STG_E_SEEKERROR, hr);
    Seek(stream.get(), 0, STREAM_SEEK_END + 1, &hr);
    EXPECT_EQ(STG_E_SEEKERROR, hr);
    EXPECT_EQ(4u, Position(stream.get()));
}

// The position stays at 6 through both changes, even when the stream is cut to 4 bytes and 6 lies
// past its end. A reader has to seek back before it finds data again.
TEST(PlatformStreamOnHGlobal, SetSizeGrowsAndShrinksWithoutMoving) {
    ComPtr<IStream> stream = StreamOver("0123456789");
    ASSERT_TRUE(stream);
    Seek(stream.get(), 6, STREAM_SEEK_SET);
    ULARGE_INTEGER size;
    size.QuadPart = 20;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    EXPECT_EQ(20u, Size(stream.get()));
    EXPECT_EQ(6u, Position(stream.get()));
    size.QuadPart = 4;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    EXPECT_EQ(4u, Size(stream.get()));
    EXPECT_EQ(6u, Position(stream.get()));
    Seek(stream.get(), 0, STREAM_SEEK_SET);
    EXPECT_EQ("0123", Read(stream.get(), 10));
}

TEST(PlatformStreamOnHGlobal, WithoutDeleteOnReleaseTheBlockOutlivesTheStream) {
    HGLOBAL block = GlobalAlloc(GHND, 0);
    ASSERT_NE(nullptr, block);
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(block, FALSE, &stream));
    ASSERT_EQ(S_OK, Write(stream, "kept"));
    // The handle is asked for after the write and before the release: growing is the stream's
    // business, and once the stream is gone there is nothing left to ask.
    HGLOBAL behind = nullptr;
    ASSERT_EQ(S_OK, GetHGlobalFromStream(stream, &behind));
    EXPECT_EQ(0u, stream->Release());
    ASSERT_EQ(4u, GlobalSize(behind));
    const void* data = GlobalLock(behind);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(0, std::memcmp(data, "kept", 4));
    GlobalUnlock(behind);
    // With FALSE at creation the block remains the caller's, so it is freed here by hand.
    EXPECT_EQ(nullptr, GlobalFree(behind));
}

TEST(PlatformStreamOnHGlobal, AnswersItsThreeInterfacesAndCountsReferences) {
    ComPtr<IStream> stream = StreamOver("abc");
    ASSERT_TRUE(stream);
    for (const IID* iid : {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream}) {
        void* pointer = nullptr;
        ASSERT_EQ(S_OK, stream->QueryInterface(*iid, &pointer));
        ASSERT_NE(nullptr, pointer);
        // The query took the count from 1 to 2, and this Release returns it to 1. A missing AddRef
        // in the query would end the stream while the smart pointer still holds it.
        EXPECT_EQ(1u, static_cast<IUnknown*>(pointer)->Release());
    }
    // Starting from a non-null pointer proves that a refused query writes null, so a caller who
    // ignores the result does not use a stale address.
    void* pointer = &pointer;
    EXPECT_EQ(E_NOINTERFACE, stream->QueryInterface(IID_IDispatch, &pointer));
    EXPECT_EQ(nullptr, pointer);
    EXPECT_TRUE(FAILED(stream->QueryInterface(IID_IStream, nullptr)));
    EXPECT_EQ(2u, stream->AddRef());
    EXPECT_EQ(1u, stream->Release());
}

TEST(PlatformStreamOnHGlobal, CopiesToAnotherStream) {
    ComPtr<IStream> source = StreamOver("abcdefgh");
    ComPtr<IStream> target;
    ASSERT_TRUE(source);
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, target.Receive()));
    // From offset 2 the first copy takes "cdef" and leaves the source at 6. The second asks for
    // 100 but finds just "gh", and still succeeds with a count of 2. The target goes on from its
    // own position, so the pieces join up.
    Seek(source.get(), 2, STREAM_SEEK_SET);
    ULARGE_INTEGER count, read, written;
    count.QuadPart = 4;
    ASSERT_EQ(S_OK, source->CopyTo(target.get(), count, &read, &written));
    EXPECT_EQ(4u, read.QuadPart);
    EXPECT_EQ(4u, written.QuadPart);
    EXPECT_EQ(6u, Position(source.get()));
    count.QuadPart = 100;
    ASSERT_EQ(S_OK, source->CopyTo(target.get(), count, &read, &written));
    EXPECT_EQ(2u, read.QuadPart) << "no more than is left";
    Seek(target.get(), 0, STREAM_SEEK_SET);
    EXPECT_EQ("cdefgh", Read(target.get(), 100));
}

// The clone starts at the position its source had, 3, and moves separately from then on. Size and
// bytes are shared: after the source appends "AB" at the end, the clone sees 12 bytes and reads
// nine of them from offset 3.
TEST(PlatformStreamOnHGlobal, CloneSharesTheBlockWithAPositionOfItsOwn) {
    ComPtr<IStream> stream = StreamOver("0123456789");
    ASSERT_TRUE(stream);
    Seek(stream.get(), 3, STREAM_SEEK_SET);
    ComPtr<IStream> clone;
    ASSERT_EQ(S_OK, stream->Clone(clone.Receive()));
    ASSERT_TRUE(clone);
    EXPECT_EQ(3u, Position(clone.get()));
    Seek(stream.get(), 0, STREAM_SEEK_END);
    ASSERT_EQ(S_OK, Write(stream.get(), "AB"));
    EXPECT_EQ(12u, Size(clone.get()));
    EXPECT_EQ("3456789AB", Read(clone.get(), 100));
    stream.reset();  // the clone keeps the block alive
    Seek(clone.get(), 0, STREAM_SEEK_SET);
    EXPECT_EQ("0123456789AB", Read(clone.get(), 100));
}

// A memory stream has no regions to lock, which is an error, and no transaction, so Commit and
// Revert succeed without doing anything. Code that treats Revert as an undo would keep its
// changes.
TEST(PlatformStreamOnHGlobal, WhatAMemoryStreamDoesNotDo) {
    ComPtr<IStream> stream = StreamOver("abc");
    ASSERT_TRUE(stream);
    ULARGE_INTEGER offset, count;
    offset.QuadPart = 0;
    count.QuadPart = 1;
    EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->LockRegion(offset, count, 1));
    EXPECT_EQ(S_OK, stream->Commit(0));
    EXPECT_EQ(S_OK, stream->Revert());
    EXPECT_EQ("abc", Read(stream.get(), 10)) << "neither changed anything";
}

// Any other IStream: GetHGlobalFromStream must not take it for ours.
class ForeignStream final : public IStream {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        *ppvObject = nullptr;
        // It answers to IUnknown and IStream like a genuine stream, so it cannot be recognised as
        // foreign by a failed query for either.
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IStream)) return E_NOINTERFACE;
        *ppvObject = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing: the tests keep these objects on the stack and read the count
    // afterwards.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }
    // The count starts at 1 for the test's own reference, so a balanced use ends at 1 again.
    ULONG refs = 1;
};

TEST(PlatformStreamOnHGlobal, BadArgumentsAreRefused) {
    EXPECT_EQ(E_INVALIDARG, CreateStreamOnHGlobal(nullptr, TRUE, nullptr));
    // The handle is preset to a non-null value that is never dereferenced, so that the null
    // expected after the refused foreign stream must have been written by the call.
    HGLOBAL block = reinterpret_cast<HGLOBAL>(1);
    EXPECT_EQ(E_INVALIDARG, GetHGlobalFromStream(nullptr, &block));
    ComPtr<IStream> stream = StreamOver("abc");
    ASSERT_TRUE(stream);
    EXPECT_EQ(E_INVALIDARG, GetHGlobalFromStream(stream.get(), nullptr));

    ForeignStream foreign;
    block = reinterpret_cast<HGLOBAL>(1);
    EXPECT_EQ(E_INVALIDARG, GetHGlobalFromStream(&foreign, &block));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(1u, foreign.refs) << "references taken were given back";
}

TEST(PlatformComOwners, GiveBackOrHandOn) {
    ForeignStream counted;
    {
        counted.AddRef();
        ComPtr<IStream> held(&counted);
        EXPECT_EQ(2u, counted.refs);
    }
    EXPECT_EQ(1u, counted.refs);
    counted.AddRef();
    ComPtr<IStream> handed(&counted);
    IStream* out = handed.release();
    EXPECT_EQ(&counted, out);
    EXPECT_EQ(2u, counted.refs);
    out->Release();

    UniqueBstr text(SysAllocString(OLESTR("tag")));
    BSTR handedOn = text.release();
    EXPECT_EQ(nullptr, text.get());
    UniqueBstr again(handedOn);
    EXPECT_EQ(3u, SysStringLen(again.get()));
    UniqueBstr moved(std::move(again));
    EXPECT_EQ(nullptr, again.get());
    EXPECT_EQ(3u, SysStringLen(moved.get()));
}

}  // namespace

// What the Linux stream over global memory does where Windows' own is not
// to be relied on: reads past the end, the gap a write past the end leaves,
// null buffers.

#include "ComRuntime/Com.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComRuntime/ComOwners.h"

namespace {

using ComRuntime::ComPtr;

ComPtr<IStream> StreamOver(const char* content, ULONG length) {
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()))) return stream;
    ULONG written = 0;
    stream->Write(content, length, &written);
    LARGE_INTEGER start;
    start.QuadPart = 0;
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return stream;
}

void SeekTo(IStream* stream, LONGLONG position) {
    LARGE_INTEGER move;
    move.QuadPart = position;
    stream->Seek(move, STREAM_SEEK_SET, nullptr);
}

TEST(PlatformStreamOnHGlobalLinux, ReadFromPastTheEndGivesNothing) {
    ComPtr<IStream> stream = StreamOver("0123456789", 10);
    ASSERT_TRUE(stream);
    SeekTo(stream.get(), 15);
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    ULONG got = 99;
    EXPECT_EQ(S_OK, stream->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(std::string(8, '#'), std::string(buffer, 8));
    ULARGE_INTEGER size;
    size.QuadPart = 4;
    ASSERT_EQ(S_OK, stream->SetSize(size));
    SeekTo(stream.get(), 6);
    EXPECT_EQ(S_OK, stream->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(0u, got) << "the stream was cut below the position";
}

TEST(PlatformStreamOnHGlobalLinux, WritePastTheEndZeroFillsTheGap) {
    ComPtr<IStream> stream = StreamOver("abc", 3);
    ASSERT_TRUE(stream);
    SeekTo(stream.get(), 6);
    ULONG written = 0;
    ASSERT_EQ(S_OK, stream->Write("z", 1, &written));
    SeekTo(stream.get(), 0);
    char buffer[16];
    ULONG got = 0;
    ASSERT_EQ(S_OK, stream->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string("abc\0\0\0z", 7), std::string(buffer, got));
}

TEST(PlatformStreamOnHGlobalLinux, NullBuffersAndOutputsAreRefused) {
    ComPtr<IStream> stream = StreamOver("abc", 3);
    ASSERT_TRUE(stream);
    ULONG count = 7;
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->Read(nullptr, 1, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->Write(nullptr, 1, &count));
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->Stat(nullptr, STATFLAG_DEFAULT));
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->Clone(nullptr));
    ULARGE_INTEGER all;
    all.QuadPart = 3;
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream->CopyTo(nullptr, all, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, stream->QueryInterface(IID_IStream, nullptr));
    ULARGE_INTEGER offset;
    offset.QuadPart = 0;
    EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->UnlockRegion(offset, all, 1));
}

// The stream never reaches beyond its block, even when the block was cut
// behind its back.
TEST(PlatformStreamOnHGlobalLinux, BlockCutBehindTheStreamIsNotOverrun) {
    HGLOBAL block = GlobalAlloc(GHND, 64);
    ASSERT_NE(nullptr, block);
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(block, TRUE, &stream));
    ASSERT_EQ(block, GlobalReAlloc(block, 8, GMEM_MOVEABLE));
    char buffer[64];
    ULONG got = 0;
    EXPECT_EQ(S_OK, stream->Read(buffer, sizeof buffer, &got));
    EXPECT_EQ(8u, got);
    SeekTo(stream, 20);
    ULONG written = 0;
    EXPECT_TRUE(FAILED(stream->Write("x", 1, &written)) || GlobalSize(block) >= 21);
    stream->Release();
}

// The upload chunk's life: a block obtained without zero-fill, written in
// full, cut to what was filled and handed out as a stream. The memory behind
// the cut is kept for the next growth; whatever grows the block again (the
// block itself, or the stream through SetSize or a write past its end) must
// show zeros there, never the bytes that stood there before the cut.
TEST(PlatformStreamOnHGlobalLinux, GrowthAfterACutShowsZerosNotTheFormerBytes) {
    constexpr ULONG kCapacity = 4096;
    constexpr ULONG kFilled = 100;
    enum class Growth { Block, StreamSetSize, StreamWritePastEnd };
    for (Growth growth : {Growth::Block, Growth::StreamSetSize, Growth::StreamWritePastEnd}) {
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, kCapacity);
        ASSERT_NE(nullptr, block);
        void* data = GlobalLock(block);
        ASSERT_NE(nullptr, data);
        std::memset(data, 0xAB, kCapacity);
        GlobalUnlock(block);
        ASSERT_EQ(block, GlobalReAlloc(block, kFilled, GMEM_MOVEABLE));

        IStream* stream = nullptr;
        if (growth == Growth::Block) {
            ASSERT_EQ(block, GlobalReAlloc(block, kCapacity, GMEM_MOVEABLE | GMEM_ZEROINIT));
        } else {
            ASSERT_EQ(S_OK, CreateStreamOnHGlobal(block, TRUE, &stream));
            if (growth == Growth::StreamSetSize) {
                ULARGE_INTEGER size;
                size.QuadPart = kCapacity;
                ASSERT_EQ(S_OK, stream->SetSize(size));
            } else {
                SeekTo(stream, kCapacity - 1);
                ULONG written = 0;
                ASSERT_EQ(S_OK, stream->Write("\0", 1, &written));
            }
            ASSERT_EQ(S_OK, GetHGlobalFromStream(stream, &block));
        }
        ASSERT_GE(GlobalSize(block), kCapacity);
        const auto* bytes = static_cast<const unsigned char*>(GlobalLock(block));
        ASSERT_NE(nullptr, bytes);
        EXPECT_EQ(std::vector<unsigned char>(kFilled, 0xAB), std::vector<unsigned char>(bytes, bytes + kFilled))
            << static_cast<int>(growth);
        EXPECT_EQ(std::vector<unsigned char>(kCapacity - kFilled, 0),
                  std::vector<unsigned char>(bytes + kFilled, bytes + kCapacity))
            << static_cast<int>(growth);
        GlobalUnlock(block);
        if (stream != nullptr)
            stream->Release();
        else
            GlobalFree(block);
    }
}

}  // namespace

// Truncated and corrupt logs: each reads as a log with nothing to hand out,
// frees nothing and never makes the store read outside its buffers.
#include <gtest/gtest.h>

#include <functional>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

struct CorruptCase {
    const char* name;
    std::function<void(Bytes&)> corrupt;
};

// Overwrites two bytes in place, so the length of the file stays the same. b must hold at least
// offset + 2 bytes, which is not checked here.
void SetField16(Bytes& b, std::size_t offset, uint16_t value) { Tracking::EncodeFixed16(b.data() + offset, value); }

TEST(LogStoreCorruptLog, NothingToHandOutAndNothingFreed) {
    const CorruptCase cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }},
        {"inside the header", [](Bytes& b) { b.resize(31); }},
        {"header only", [](Bytes& b) { b.resize(32); }},
        {"inside the index", [](Bytes& b) { b.resize(32 + 4 * 7 + 3); }},
        {"index offset 0", [](Bytes& b) { SetField16(b, Tracking::kOffsetIndexOffset, 0); }},
        {"index inside the header", [](Bytes& b) { SetField16(b, Tracking::kOffsetIndexOffset, 31); }},
        {"data offset below the index", [](Bytes& b) { SetField16(b, Tracking::kOffsetDataOffset, 16); }},
        {"data offset just below the index",
         [](Bytes& b) {
             SetField16(b, Tracking::kOffsetIndexOffset, 40);
             SetField16(b, Tracking::kOffsetDataOffset, 39);
         }},
        {"slot size 0", [](Bytes& b) { SetField16(b, Tracking::kOffsetSlotSize, 0); }},
        {"index beyond the file", [](Bytes& b) { SetField16(b, Tracking::kOffsetDataOffset, 65535); }},
        {"index offset beyond the file",
         [](Bytes& b) {
             SetField16(b, Tracking::kOffsetIndexOffset, 60000);
             SetField16(b, Tracking::kOffsetDataOffset, 65535);
         }},
        {"empty index at the top",
         [](Bytes& b) {
             SetField16(b, Tracking::kOffsetIndexOffset, 65535);
             SetField16(b, Tracking::kOffsetDataOffset, 65535);
         }},
        {"header of zeros", [](Bytes& b) { std::fill(b.begin(), b.begin() + 32, 0); }},
    };
    for (const CorruptCase& c : cases) {
        LogFixture log;
        log.Create(128, 8);
        for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(i, log.Add(Payload(i, 20)));
        CLogIO holder;
        log.ClearKeyPending(holder);
        Chunk inFlight = TakeChunk(holder, 4096);
        ASSERT_EQ("1,2,3", inFlight.cookieText) << c.name;

        Bytes bytes = log.FileBytes();
        c.corrupt(bytes);
        log.SetFileBytes(bytes);

        // The chunk in flight is acknowledged against the damaged file.
        holder.AcknowledgeUpload(inFlight.cookieText.c_str());
        EXPECT_EQ(bytes, log.FileBytes()) << c.name;
        EXPECT_EQ(0, holder.GetPendingCount()) << c.name;

        CLogIO store;
        log.Attach(store);
        EXPECT_EQ(0, store.GetPendingCount()) << c.name;
        Chunk chunk = TakeChunk(store, 4096);
        EXPECT_EQ(nullptr, chunk.cookie) << c.name;
        EXPECT_EQ(0u, chunk.length) << c.name;
        EXPECT_EQ(0, store.LockDepth()) << c.name;
        EXPECT_EQ(bytes, log.FileBytes()) << c.name;
    }
}

// Changing the first four bytes and the version leaves the offsets, slot size and index as they
// were, so the bundle is still counted and handed out.
TEST(LogStoreCorruptLog, MagicAndVersionAreNotJudged) {
    LogFixture log;
    log.Create(128, 8);
    ASSERT_EQ(1u, log.Add(Payload(1, 20)));
    CLogIO store;
    log.ClearKeyPending(store);
    Bytes bytes = log.FileBytes();
    std::memcpy(bytes.data(), "XXXX", 4);
    SetField16(bytes, Tracking::kOffsetFormatVersion, 0x7777);
    log.SetFileBytes(bytes);
    EXPECT_EQ(1, store.GetPendingCount());
    EXPECT_EQ("1", TakeChunk(store, 4096).cookieText);
}

}  // namespace

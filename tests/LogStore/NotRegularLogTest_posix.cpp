// A log path that names a pipe, a device, a folder or a socket: the store
// reads it as an unreadable log and the writer refuses it, both at once,
// where an open of a pipe without a writer would wait for good (and with the
// log's lock held, the application could not write either).

#include <gtest/gtest.h>

#include <string>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;

// Every reader and writer of the log refuses what stands at logPath.
void ExpectRefusedByStoreAndWriter(const std::string& logPath) {
    Tracking::CLogIO store;
    store.SetLogPath(logPath.c_str());
    EXPECT_FALSE(store.ReadLog());
    EXPECT_EQ(0, store.GetPendingCount());
    unsigned char buffer[4096];
    uint32_t length = sizeof(buffer);
    EXPECT_EQ(nullptr, store.GetBundles(buffer, &length, sizeof(buffer)));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0, store.LockDepth());

    Tracking::CLogWriter writer(logPath.c_str());
    const Bytes payload = Payload(1, 8);
    EXPECT_EQ(0u, writer.AddBundle(payload.data(), static_cast<uint32_t>(payload.size())));
    EXPECT_FALSE(Tracking::CreateLogFile(logPath.c_str(), Tracking::GuidMode::Vek1, Tracking::LogGeometry{}));
    Tracking::LogSnapshot snapshot;
    EXPECT_FALSE(Tracking::ReadLogSnapshot(logPath.c_str(), snapshot));
}

TEST(LogStoreNotRegularFile, AFifoIsAnUnreadableLogForTheStoreAndTheWriter) {
    TestSupport::TempDir dir;
    const std::string logPath = dir / "events_v1.log";
    TestSupport::WriteFileText(dir / "set.xml", "present");  // counting needs the document to exist
    EXPECT_TRUE(TestSupport::ReturnsWithoutWaitingOnFifo(logPath, [&] { ExpectRefusedByStoreAndWriter(logPath); }));
}

TEST(LogStoreNotRegularFile, IsAnUnreadableLogForTheStoreAndTheWriter) {
    for (const TestSupport::NotARegularFile& kind : TestSupport::NotRegularFiles()) {
        SCOPED_TRACE(kind.name);
        TestSupport::TempDir dir;
        const std::string logPath = dir / "events_v1.log";
        TestSupport::WriteFileText(dir / "set.xml", "present");
        kind.make(logPath);
        ExpectRefusedByStoreAndWriter(logPath);
    }
}

}  // namespace

// The log's identity and existence as the file system reports them, with the
// reports of this process bent for one moment: a status query that fails
// for a passing reason, and a log replaced between its opening and the
// status. The C library's stat, fstat and statx are interposed in this program
// only.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "LogStoreTestSupport.h"

namespace {

// What the next status query does, armed by a test.
struct StatusFault {
    std::string path;         // stat of this path fails with EIO while failStat is set
    bool failStat = false;
    std::string replaceFrom;  // moved over path at the next stat or fstat, once
};
StatusFault g_fault;

void ReplaceIfArmed() {
    if (g_fault.replaceFrom.empty()) return;
    const std::string from = g_fault.replaceFrom;
    g_fault.replaceFrom.clear();
    std::rename(from.c_str(), g_fault.path.c_str());
}

}  // namespace

extern "C" int stat(const char* path, struct stat* out) {
    using Real = int (*)(const char*, struct stat*);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    if (!g_fault.path.empty() && g_fault.path == path) {
        if (g_fault.failStat) {
            errno = EIO;
            return -1;
        }
        ReplaceIfArmed();
    }
    return real(path, out);
}

extern "C" int fstat(int fd, struct stat* out) {
    using Real = int (*)(int, struct stat*);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstat"));
    ReplaceIfArmed();
    return real(fd, out);
}

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
    using Real = int (*)(int, const char*, int, unsigned int, struct statx*);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statx"));
    ReplaceIfArmed();
    return real(dirfd, path, flags, mask, out);
}

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

class ArmedFault {
public:
    ArmedFault() = default;
    ~ArmedFault() { g_fault = StatusFault(); }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;
};

TEST(LogStoreWriterStatusFault, AStatusThatFailsForAMomentNeverEmptiesTheLog) {
    LogFixture log;
    log.Create(64, 4);
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(i, log.Add(Payload(i, 8)));
    const Bytes before = log.FileBytes();
    {
        ArmedFault armed;
        g_fault.path = log.Path();
        g_fault.failStat = true;
        Tracking::CLogWriter writer(log.CPath(), Tracking::GuidMode::Vek1);
        const Bytes payload = Payload(4, 8);
        EXPECT_EQ(4u, writer.AddBundle(payload.data(), 8));
    }
    // The three bundles are still there, the fourth joined them.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), log.Snapshot().index);
    const Bytes after = log.FileBytes();
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + 32 + 16, before.end(), after.begin() + 32 + 16));
}

TEST(LogStoreReadLogStatusFault, ALogReplacedWhileItIsReadIsReadAgainNextTime) {
    LogFixture log;
    log.Create(64, 4);
    ASSERT_EQ(1u, log.Add(Payload(1, 8)));
    // Another file with the same header bytes and length: its bundle sits in
    // slot 1, slot 0 is free.
    const std::string otherPath = log.WriteLookalike();

    CLogIO store;
    log.Attach(store);
    {
        ArmedFault armed;
        g_fault.path = log.Path();
        g_fault.replaceFrom = otherPath;
        // The file is opened, then replaced before its status is read.
        ASSERT_TRUE(store.ReadLog());
        ASSERT_FALSE(std::filesystem::exists(otherPath));
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 0, 0}), store.Index());
    ASSERT_TRUE(store.ReadLog());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0, 0}), store.Index());
}

}  // namespace

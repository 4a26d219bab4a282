// The mount that holds a folder, picked from a mount table.
#include <gtest/gtest.h>

#include "MountInfo.h"

namespace {

const char kTable[] =
    "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "23 22 0:21 / /dev/shm rw,nosuid,nodev shared:2 - tmpfs tmpfs rw,size=4096k\n"
    "24 22 7:0 / /mnt/nd rw,relatime shared:3 - ext4 /dev/loop0 rw\n"
    "25 22 7:1 / /mnt/with\\040space rw - xfs /dev/loop1 rw,attr2\n"
    "26 23 0:30 / /dev/shm rw - tmpfs second rw,size=8k\n"
    "27 22 0:31 / /short rw\n";

TEST(BenchMountInfo, TheLongestMountPointThatHoldsTheFolder) {
    const struct {
        const char* folder;
        const char* expected;
    } cases[] = {
        {"/tmp/zb", "ext4 mounted at /, options rw,relatime; filesystem options rw,discard"},
        {"/mnt/nd/zb/logs", "ext4 mounted at /mnt/nd, options rw,relatime; filesystem options rw"},
        {"/mnt/nd", "ext4 mounted at /mnt/nd, options rw,relatime; filesystem options rw"},
        // A name that only starts like a mount point is not below it.
        {"/mnt/ndx", "ext4 mounted at /, options rw,relatime; filesystem options rw,discard"},
        {"/mnt/with space/a", "xfs mounted at /mnt/with space, options rw; filesystem options rw,attr2"},
        // The later of two mounts at one point covers the earlier.
        {"/dev/shm/x", "tmpfs mounted at /dev/shm, options rw; filesystem options rw,size=8k"},
        // A line cut short is passed over.
        {"/short/x", "ext4 mounted at /, options rw,relatime; filesystem options rw,discard"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, Bench::DescribeMountFrom(kTable, c.folder)) << c.folder;
}

TEST(BenchMountInfo, NoMountGivesUnknown) {
    EXPECT_EQ("unknown", Bench::DescribeMountFrom("", "/tmp"));
    EXPECT_EQ("unknown", Bench::DescribeMountFrom("24 22 7:0 / /mnt/nd rw - ext4 /dev/loop0 rw\n", "/tmp"));
    EXPECT_EQ("unknown", Bench::DescribeMountOf("/no/such/folder/anywhere"));
}

}  // namespace

// Files another program holds open with a share mode that shuts the
// component out: one cycle still ends, and the bundles stay in the log for
// the cycle after the file is free again.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <string>

#include "ControllerTestSupport.h"
#include "Platform/UniqueHandle_win.h"

namespace ControllerTest {
namespace {

struct HeldCase {
    const char* name;
    bool settings;     // "set.xml" is held, else the log
    DWORD shareMode;   // what the holder lets others do
    bool delivers;     // whether the held cycle hands the bundles out
};

const HeldCase kHeldCases[] = {
    {"LogDeniesWriting", false, FILE_SHARE_READ, true},
    {"LogDeniesReading", false, FILE_SHARE_WRITE, false},
    {"LogDeniesEverything", false, 0, false},
    {"SettingsDenyEverything", true, 0, true},
};

class HeldFile : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldFile, OneCycleEndsAndTheBundlesStay) {
    const HeldCase& c = GetParam();
    Installation installation;
    installation.CreateLog(Tracking::GuidMode::Vek1, 512, 16);
    std::map<uint32_t, Bytes> written;
    for (uint32_t i = 1; i <= 3; ++i) written[installation.AddBundle(Payload(i, 100))] = Payload(i, 100);
    const std::string held = c.settings ? JoinPath({installation.LogFolder(), "set.xml"}) : installation.LogPath();

    {
        Platform::UniqueHandle holder(::CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, c.shareMode, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(static_cast<bool>(holder)) << GetLastError();
        Host host;
        ASSERT_EQ(host.Initialize(installation.Base()), S_OK);
        const TestSupport::CycleRecord record =
            TestSupport::RunUploadCycle(*host.Object(), LinkedHostCalls(), TestSupport::CycleScript{});
        if (c.delivers) {
            EXPECT_EQ(record.received, written);
            EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
        } else {
            EXPECT_EQ(record.bytesLeft, 0);
            EXPECT_TRUE(record.received.empty());
        }
        EXPECT_EQ(host.BytesLeft(), 0);
        EXPECT_EQ(host.Terminate(), S_OK);
    }

    // Free again: what the held cycle could not acknowledge in the file is
    // still there, and goes out now.
    if (!c.settings || !c.delivers) {
        Host next;
        ASSERT_EQ(next.Initialize(installation.Base()), S_OK);
        const TestSupport::CycleRecord record =
            TestSupport::RunUploadCycle(*next.Object(), LinkedHostCalls(), TestSupport::CycleScript{});
        EXPECT_EQ(record.last, E_UPLOAD_NOTHING_LEFT);
        if (!c.settings) {
            EXPECT_EQ(record.received, written);
        }
        EXPECT_EQ(next.Terminate(), S_OK);
    }
    EXPECT_TRUE(installation.PendingInFile().empty());
}

INSTANTIATE_TEST_SUITE_P(ControllerHeldFiles, HeldFile, ::testing::ValuesIn(kHeldCases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ControllerTest

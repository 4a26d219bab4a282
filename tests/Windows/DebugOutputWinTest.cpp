// The debugger output on Windows reaches a listening monitor byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "DebugMonitor.h"
#include "Platform/DebugOutput.h"

using WindowsTest::DebugMonitor;

TEST(DebugOutputWin, MessagesReachTheMonitorUnchanged) {
    DebugMonitor monitor;
    ASSERT_TRUE(monitor.Ready());

    const std::string messages[] = {
        "EK: Unable to obtain mutex after 2 seconds of waiting!\n",
        "##### ZODezazo::CController::Initialize() for instance: 0x1234\n\r\n",
        "no line end",
        std::string(2000, 'L') + "\r\n",
        "",
    };
    for (const std::string& message : messages) Platform::DebugOutput(message.c_str());
    Platform::DebugOutput(nullptr);  // sent as an empty message

    const auto received = monitor.Messages(6, 10000);
    ASSERT_EQ(6u, received.size());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(messages[i], received[i]) << i;
    EXPECT_EQ("", received[5]);
}

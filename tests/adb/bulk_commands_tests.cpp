#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adb/bulk_commands.h"
#include "adb/platform.h"
#include "tests/adb/fake_adb.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(Reconnect, ConnectsOneAfterAnotherInOrderAndSkipsEmpty)
{
    adb_testing::FakeAdb fake;
    // Long enough that overlapping runs would interleave in the log.
    fake.setDelay("0.15");
    adb::forrwws(adb::adbProgram(), {"10.0.0.3:4003", "", "10.0.0.1:4001", "10.0.0.2:4002"});
    EXPECT_EQ(fake.calls(), (Lines{"start|connect|10.0.0.3:4003", "end|connect|10.0.0.3:4003",
                                   "start|connect|10.0.0.1:4001", "end|connect|10.0.0.1:4001",
                                   "start|connect|10.0.0.2:4002", "end|connect|10.0.0.2:4002"}));
}

TEST(Reconnect, NothingSelectedRunsNothing)
{
    adb_testing::FakeAdb fake;
    adb::forrwws(adb::adbProgram(), {});
    adb::forrwws(adb::adbProgram(), {""});
    EXPECT_TRUE(fake.calls().empty());
}

TEST(Reconnect, AMissingAdbIsPassedOver)
{
    testing_support::DiagnosticsCapture capture;
    adb::forrwws("/nonexistent/ADB/adb", {"10.0.0.1:4001", "10.0.0.2:4002"});
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DisconnectAll, DisconnectsEveryListedNetworkDeviceOnWorkers)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n10.0.0.1:4001\tdevice\nemulator-5554\tdevice\n"
                    "10.0.0.2:4002\tdevice\n\n");
    // The disconnects take a while; DisAllDevice must not wait for them.
    fake.setDelay("0.5");
    adb::DisAllDevice(adb::adbProgram());
    EXPECT_EQ(fake.calls(), (Lines{"start|devices", "end|devices"}));
    EXPECT_TRUE(fake.waitForCall("end|disconnect|10.0.0.1:4001"));
    EXPECT_TRUE(fake.waitForCall("end|disconnect|10.0.0.2:4002"));
    const Lines calls = fake.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("start|disconnect|", 0) == 0; }),
              2);
}

TEST(CloseTool, RunsItsStepsInOrderThenEndsItself)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n10.0.0.1:4001\tdevice\n\n");
    // Harmless stand-ins for the kill commands: the fake adb records them.
    const QString recorder = QString::fromStdString(fake.dir() + "/ADB/adb");
    const std::vector<adb::ToolCommand> killCommands = {
        {recorder, {"kill-adb"}},
        {"/nonexistent/taskkill", {"/IM", "adb.exe", "/F"}},
        {recorder, {"kill-program"}},
    };
    std::vector<std::string> callsAtEnd;
    int ended = 0;
    adb::closeTool(adb::adbProgram(), killCommands, [&] {
        ++ended;
        callsAtEnd = fake.calls();
    });
    EXPECT_EQ(ended, 1);
    // The disconnect worker may run at any time after the listing.
    Lines steps;
    for (const std::string& call : callsAtEnd) {
        if (call.find("disconnect") == std::string::npos)
            steps.push_back(call);
    }
    EXPECT_EQ(steps, (Lines{"start|devices", "end|devices", "start|kill-adb", "end|kill-adb",
                            "start|kill-program", "end|kill-program"}));
    EXPECT_TRUE(fake.waitForCall("end|disconnect|10.0.0.1:4001"));
}

TEST(CloseTool, WithoutAdbStillRunsTheKillsAndEnds)
{
    adb_testing::FakeAdb fake;
    const QString recorder = QString::fromStdString(fake.dir() + "/ADB/adb");
    int ended = 0;
    adb::closeTool("/nonexistent/ADB/adb", {{recorder, {"kill-adb"}}, {recorder, {"kill-program"}}},
                   [&] { ++ended; });
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(fake.calls(), (Lines{"start|kill-adb", "end|kill-adb", "start|kill-program", "end|kill-program"}));
}

}  // namespace

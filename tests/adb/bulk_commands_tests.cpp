#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "adb/adb_runner.h"
#include "adb/adb_turns.h"
#include "adb/bulk_commands.h"
#include "adb/child_process.h"
#include "adb/platform.h"
#include "monitors/monitors.h"
#include "relay/device_registry.h"
#include "tests/adb/fake_adb.h"
#include "tests/monitors/recording_sleeper.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The most runs of `command` that the stand-in's log shows running at once.
int mostAtOnce(const Lines& calls, const std::string& command)
{
    int running = 0;
    int most = 0;
    for (const std::string& call : calls) {
        if (call.rfind("start|" + command + "|", 0) == 0)
            most = std::max(most, ++running);
        else if (call.rfind("end|" + command + "|", 0) == 0)
            --running;
    }
    return most;
}

// The endpoints of the runs of `command` that the log shows, as `what`
// ("start" or "end") has them, in log order.
Lines endpointsOf(const Lines& calls, const std::string& what, const std::string& command)
{
    Lines endpoints;
    const std::string prefix = what + "|" + command + "|";
    for (const std::string& call : calls) {
        if (call.rfind(prefix, 0) == 0)
            endpoints.push_back(call.substr(prefix.size()));
    }
    return endpoints;
}

// How many lines of `calls` start with `prefix`.
std::size_t countStarting(const Lines& calls, const std::string& prefix)
{
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.rfind(prefix, 0) == 0;
    }));
}

// Waits (bounded) until the stand-in's log holds `count` lines starting
// with `prefix`.
bool waitForCalls(const adb_testing::FakeAdb& fake, const std::string& prefix, std::size_t count,
                  std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (countStarting(fake.calls(), prefix) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Where `line` stands in `calls`; calls.size() when it is not there.
std::size_t positionOf(const Lines& calls, const std::string& line)
{
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), line) - calls.begin());
}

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
    // The disconnects never answer (until their limit kills them), so
    // DisAllDevice can only return if it leaves them running.
    fake.hang("disconnect");
    adb::DisAllDevice(adb::adbProgram());
    EXPECT_TRUE(fake.waitForCall("hang|disconnect|10.0.0.1:4001"));
    EXPECT_TRUE(fake.waitForCall("hang|disconnect|10.0.0.2:4002"));
    EXPECT_TRUE(fake.waitUntilAHungCommandWaits());
    Lines calls = fake.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Lines{"end|devices", "hang|disconnect|10.0.0.1:4001", "hang|disconnect|10.0.0.2:4002",
                            "start|devices"}));
}

TEST(AdbTurns, ABurstRunsAtMostTheBoundAtOnceAndEveryRunInTheOrderAsked)
{
    constexpr int kBound = adb::kMaxAdbChildren;
    constexpr int kRuns = 3 * kBound;
    Lines endpoints;
    QByteArray listing = "List of devices attached\n";
    for (int i = 0; i < kRuns; ++i) {
        endpoints.push_back("10.0.0.1:" + std::to_string(4000 + i));
        listing += QByteArray::fromStdString(endpoints.back()) + "\tdevice\n";
    }
    listing += "\n";
    struct BurstCase {
        const char* what;
        const char* command;
        // Whether each run waits until as many as the bound have started.
        // A disconnect's limit (5 s) is too short for that where starting a
        // process is slow (Wine): those runs only take a moment instead.
        bool together;
        std::function<void()> burst;
    };
    const BurstCase cases[] = {
        {"a LOAD TOKEN's connects", "connect", true,
         [&] {
             for (const std::string& endpoint : endpoints)
                 ASSERT_TRUE(adb::connectInTurn(adb::adbProgram(), QString::fromStdString(endpoint)));
         }},
        {"ĐÓNG TOOL's disconnects", "disconnect", false, [] { adb::DisAllDevice(adb::adbProgram()); }},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        // Under Wine a process takes a few hundred milliseconds to start, so
        // 32 disconnects asked for at once pass their 5 s limit (counted from
        // before the start) while starting, and are killed before they run;
        // on Windows a start takes tens of milliseconds. The connects show
        // the same queue there.
        if (std::string(c.command) == "disconnect")
            continue;
#endif
        adb_testing::FakeAdb fake;
        fake.setListing(listing);
        // With `together`, a run ends only once as many runs as the bound
        // have started: the first ones can only end if that many run at
        // once, and the bound holds only if no more ever do.
        if (c.together)
            fake.setTogether(kBound);
        else
            fake.setDelay("0.2");
        c.burst();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        Lines calls = fake.calls();
        while (endpointsOf(calls, "end", c.command).size() < static_cast<std::size_t>(kRuns)
               && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            calls = fake.calls();
        }
        if (c.together)
            EXPECT_EQ(mostAtOnce(calls, c.command), kBound);
        else
            EXPECT_LE(mostAtOnce(calls, c.command), kBound);
        // Nothing dropped, nothing run twice.
        Lines started = endpointsOf(calls, "start", c.command);
        Lines ended = endpointsOf(calls, "end", c.command);
        ASSERT_EQ(started.size(), static_cast<std::size_t>(kRuns));
        std::sort(ended.begin(), ended.end());
        EXPECT_EQ(ended, endpoints);
        // The first that ran were the first asked for: the others waited.
        if (c.together) {
            const std::set<std::string> firstStarted(started.begin(), started.begin() + kBound);
            EXPECT_EQ(firstStarted, std::set<std::string>(endpoints.begin(), endpoints.begin() + kBound));
        }
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, endpoints);
    }
}

TEST(CloseTool, RunsItsStepsInOrderThenEndsItself)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n10.0.0.1:4001\tdevice\n\n");
    // A disconnect still running at the kill of adb could start a server
    // after it; ĐÓNG TOOL waits for it to end first.
    fake.setDelay("0.3");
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
    EXPECT_EQ(callsAtEnd, (Lines{"start|devices", "end|devices", "start|disconnect|10.0.0.1:4001",
                                 "end|disconnect|10.0.0.1:4001", "start|kill-adb", "end|kill-adb",
                                 "start|kill-program", "end|kill-program"}));
}

TEST(CloseTool, ReachesItsKillStepsWhenAdbNeverAnswers)
{
    struct HangCase {
        const char* name;
        const char* command;
        Lines steps;
    };
    const std::vector<HangCase> cases = {
        {"the listing hangs", "devices", {"hang|devices", "start|kill-adb", "end|kill-adb"}},
        {"the disconnect hangs", "disconnect",
         {"start|devices", "end|devices", "hang|disconnect|10.0.0.1:4001", "start|kill-adb", "end|kill-adb"}},
        {"a kill command hangs", "kill-adb",
         {"start|devices", "end|devices", "start|disconnect|10.0.0.1:4001", "end|disconnect|10.0.0.1:4001",
          "hang|kill-adb"}},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        adb_testing::FakeAdb fake;
        fake.setListing("List of devices attached\n10.0.0.1:4001\tdevice\n\n");
        fake.hang(c.command);
        const QString recorder = QString::fromStdString(fake.dir() + "/ADB/adb");
        std::vector<std::string> callsAtEnd;
        adb::closeTool(adb::adbProgram(), {{recorder, {"kill-adb"}}}, [&] { callsAtEnd = fake.calls(); });
        EXPECT_EQ(callsAtEnd, c.steps);
        // Whatever hung was killed on the way.
        EXPECT_FALSE(fake.aHungCommandWaits());
    }
}

TEST(CloseTool, StartsNoAdbFromItsKillStepsOn)
{
    // A connect of another worker that begins after the kill of adb would
    // start a server that outlives the tool.
    adb_testing::FakeAdb fake;
    const QString recorder = QString::fromStdString(fake.dir() + "/ADB/adb");
    adb::RunOutcome lateConnect = adb::RunOutcome::Ran;
    adb::closeTool(adb::adbProgram(), {{recorder, {"kill-adb"}}}, [&] {
        lateConnect = adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555");
    });
    EXPECT_EQ(lateConnect, adb::RunOutcome::NotStarted);
    EXPECT_EQ(fake.calls(), (Lines{"start|devices", "end|devices", "start|kill-adb", "end|kill-adb"}));
    // Only a test's closeTool returns; adb runs again after it.
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), adb::RunOutcome::Ran);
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

namespace {

// Who runs adb next, with adb hung, slow or answering at once, and with many
// runs queued. The stand-in is run by its full path, so that a run that
// outlives its case never runs the next case's stand-in.
TEST(AdbScheduling, ClosingGoesFirstEndpointsKeepTheirOrderDisconnectsDoNotPileUp)
{
    using Clock = std::chrono::steady_clock;
    // ĐÓNG TOOL's bound with one kill command: the listing, the wait for the
    // disconnects, the gate and the kill, with their reaping and a margin
    // for slow process starts. Far below a connect's limit, which ĐÓNG TOOL
    // once waited for.
    const auto closeBound = adb::kListingLimit + adb::kDisconnectLimit + adb::detail::kGateCloseLimit
                            + adb::kKillCommandLimit + 2 * adb::detail::kReapLimit + std::chrono::seconds(4);
    static_assert(adb::kListingLimit + adb::kDisconnectLimit < adb::kConnectLimit);
    const std::string listed = "10.0.0.1:4001";
    const std::string endpoint = "10.0.0.9:4009";

    struct World {
        adb_testing::FakeAdb fake;
        testing_support::DiagnosticsCapture capture;
        QString adb = QString::fromStdString(fake.dir() + "/ADB/adb");

        void connects(int count)
        {
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(adb::connectInTurn(adb, QStringLiteral("10.0.1.1:%1").arg(5000 + i)));
        }

        // ĐÓNG TOOL with a harmless recorder as its one kill command; the
        // stand-in's log as it stood at its end, and how long it took.
        std::pair<Lines, Clock::duration> closeTool()
        {
            Lines atEnd;
            const auto began = Clock::now();
            adb::closeTool(adb, {{adb, {"kill-adb"}}}, [&] { atEnd = fake.calls(); });
            return {atEnd, Clock::now() - began};
        }

        std::size_t droppedCount() const
        {
            const std::string suffix = " queued adb runs dropped by ĐÓNG TOOL";
            std::size_t count = 0;
            int found = 0;
            for (const std::string& line : capture.lines()) {
                if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    count = std::stoul(line.substr(0, line.size() - suffix.size()));
                    ++found;
                }
            }
            EXPECT_LE(found, 1);
            return count;
        }

        void expectNoNotStartedLine() const
        {
            for (const std::string& line : capture.lines())
                EXPECT_EQ(line.find("not started"), std::string::npos) << line;
        }
    };

    struct Case {
        const char* name;
        std::function<void(World&)> run;
    };
    const Case cases[] = {
        {"ĐÓNG TOOL with every place held by a hung connect and 100 queued",
         [&](World& w) {
             w.fake.setListing(QByteArray::fromStdString("List of devices attached\n" + listed + "\tdevice\n\n"));
             w.fake.hang("connect");
             w.connects(adb::kMaxAdbChildren + 100);
             ASSERT_TRUE(waitForCalls(w.fake, "hang|connect|", adb::kMaxAdbChildren, std::chrono::seconds(120)));
             const auto [calls, took] = w.closeTool();
             EXPECT_LT(took, closeBound);
             // The listed device was disconnected before adb was killed,
             // while every connect still hung, and no other connect began.
             EXPECT_LT(positionOf(calls, "end|disconnect|" + listed), positionOf(calls, "start|kill-adb"));
             EXPECT_EQ(countStarting(calls, "hang|connect|"), static_cast<std::size_t>(adb::kMaxAdbChildren));
             EXPECT_EQ(w.droppedCount(), 100U);
             w.expectNoNotStartedLine();
             w.fake.stopHanging("connect");
         }},
        {"ĐÓNG TOOL with 2,000 short connects queued",
         [&](World& w) {
             w.fake.setListing(QByteArray::fromStdString("List of devices attached\n" + listed + "\tdevice\n\n"));
             constexpr int kConnects = 2000;
             w.connects(kConnects);
             const auto [calls, took] = w.closeTool();
             EXPECT_LT(took, closeBound);
             EXPECT_LT(positionOf(calls, "end|disconnect|" + listed), positionOf(calls, "start|kill-adb"));
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             // Every connect ran or was counted as dropped, but those under
             // way when ĐÓNG TOOL began (at most one per place) that came to
             // their start once adb was being stopped: they ended unstarted,
             // without a word.
             const std::size_t accounted = countStarting(w.fake.calls(), "start|connect|") + w.droppedCount();
             EXPECT_LE(accounted, static_cast<std::size_t>(kConnects));
             EXPECT_GE(accounted, static_cast<std::size_t>(kConnects - adb::kMaxAdbChildren));
             w.expectNoNotStartedLine();
         }},
        {"a disconnect asked after its endpoint's connect, with a slow server start",
         [&](World& w) {
             w.fake.recordServerStarts(1.0);
             ASSERT_TRUE(adb::connectInTurn(w.adb, QString::fromStdString(endpoint)));
             ASSERT_TRUE(adb::disconnectInTurn(w.adb, QString::fromStdString(endpoint)));
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             EXPECT_EQ(w.fake.calls(), (Lines{"start|start-server", "end|start-server", "start|connect|" + endpoint,
                                              "end|connect|" + endpoint, "start|disconnect|" + endpoint,
                                              "end|disconnect|" + endpoint}));
         }},
        {"a disconnect asked while its endpoint's connect still waits drops that connect",
         [&](World& w) {
             w.fake.recordServerStarts(1.0);
             ASSERT_TRUE(adb::connectInTurn(w.adb, QString::fromStdString(endpoint)));
             ASSERT_TRUE(adb::connectInTurn(w.adb, QString::fromStdString(endpoint)));
             ASSERT_TRUE(adb::disconnectInTurn(w.adb, QString::fromStdString(endpoint)));
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             EXPECT_EQ(w.fake.calls(), (Lines{"start|start-server", "end|start-server", "start|connect|" + endpoint,
                                              "end|connect|" + endpoint, "start|disconnect|" + endpoint,
                                              "end|disconnect|" + endpoint}));
             w.expectNoNotStartedLine();
         }},
        {"liveness monitors during a service outage",
         [&](World& w) {
             // The service drops every call: each token counts as rejected.
             const auto service = testing_support::HttpTestServer::start(
                 [](const testing_support::HttpRequest&) { return testing_support::HttpResponse::close(); });
             ASSERT_TRUE(service);
             testing_support::TempDir programDir("vorna-outage");
             programDir.writeFile("bin/token.txt", "token\n");
             relay::DeviceRegistry registry;
             const Lines endpoints = {"10.0.2.1:6001", "10.0.2.1:6002", "10.0.2.1:6003"};
             for (const std::string& recorded : endpoints)
                 registry.append("token", recorded);
             // The first disconnect of each endpoint hangs while every
             // monitor asks again, pass after pass.
             w.fake.hang("disconnect");
             constexpr int kMonitors = 5;
             constexpr std::size_t kPasses = 10;
             std::vector<std::thread> monitors;
             for (int i = 0; i < kMonitors; ++i) {
                 monitors.emplace_back([&] {
                     testing_support::RecordingSleeper sleeper(kPasses);
                     try {
                         monitors::CheckliveToken(service->address(), programDir.path(), registry, w.adb,
                                                  sleeper.sleeper());
                     } catch (const testing_support::StopLoop&) {
                     }
                 });
             }
             for (std::thread& monitor : monitors)
                 monitor.join();
             // Every endpoint's first disconnect, asked for before all the
             // others, began at once and hangs until let go.
             for (const std::string& recorded : endpoints)
                 ASSERT_TRUE(waitForCalls(w.fake, "hang|disconnect|" + recorded, 1, std::chrono::seconds(60)));
             w.fake.stopHanging("disconnect");
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             // Asked 50 times each: the one that hung, and one more that
             // stood for all the others.
             const Lines calls = w.fake.calls();
             for (const std::string& recorded : endpoints) {
                 SCOPED_TRACE(recorded);
                 EXPECT_EQ(countStarting(calls, "hang|disconnect|" + recorded), 1U);
                 EXPECT_EQ(countStarting(calls, "start|disconnect|" + recorded), 1U);
             }

         }},
        {"a server that goes away takes no phone with it",
         [&](World& w) {
             const Lines phones = {"10.0.3.1:7001", "10.0.3.1:7002", "10.0.3.1:7003", "10.0.3.1:7004"};
             for (const std::string& phone : phones)
                 ASSERT_TRUE(adb::connectInTurn(w.adb, QString::fromStdString(phone)));
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             // A phone disconnected since is not connected again, nor one
             // whose disconnect runs meanwhile.
             EXPECT_EQ(adb::Disconnect_Device(w.adb, QString::fromStdString(phones[1])), adb::RunOutcome::Ran);
             w.fake.hang("disconnect");
             ASSERT_TRUE(adb::disconnectInTurn(w.adb, QString::fromStdString(phones[3])));
             ASSERT_TRUE(w.fake.waitForCall("hang|disconnect|" + phones[3], 60000));
             w.fake.serverGoesAway();
             const std::string later = "10.0.3.1:7005";
             ASSERT_TRUE(adb::connectInTurn(w.adb, QString::fromStdString(later)));
             ASSERT_TRUE(w.fake.waitForCall("end|connect|" + later, 60000));
             w.fake.stopHanging("disconnect");
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             const Lines calls = w.fake.calls();
             const std::size_t expected[] = {2, 1, 2, 1};
             for (std::size_t i = 0; i < phones.size(); ++i) {
                 SCOPED_TRACE(phones[i]);
                 EXPECT_EQ(countStarting(calls, "end|connect|" + phones[i]), expected[i]);
             }
             EXPECT_EQ(countStarting(calls, "end|connect|" + later), 1U);
             const Lines lines = w.capture.lines();
             EXPECT_EQ(std::count(lines.begin(), lines.end(), "adb server started anew: connecting its 2 phones again"), 1);
             // Brought back once: the next server that goes away (one these
             // phones were too many for) gets back only the phone whose
             // connect was asked for since.
             w.fake.serverGoesAway();
             ASSERT_TRUE(adb::connectInTurn(w.adb, "10.0.3.1:7006"));
             ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(60)));
             const Lines after = w.fake.calls();
             for (std::size_t i = 0; i < phones.size(); ++i)
                 EXPECT_EQ(countStarting(after, "end|connect|" + phones[i]), expected[i]) << phones[i];
             EXPECT_EQ(countStarting(after, "end|connect|" + later), 2U);
             const Lines finalLines = w.capture.lines();
             EXPECT_EQ(std::count(finalLines.begin(), finalLines.end(), "adb server started anew: connecting its 1 phones again"), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.run(world);
        // Nothing of this case runs into the next one.
        EXPECT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(120)));
    }
}

}  // namespace

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QFile>



#include <gtest/gtest.h>

#include "adb/adb_runner.h"
#include "adb/child_process.h"
#include "adb/platform.h"
#include "common/diagnostics.h"
#include "tests/adb/fake_adb.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using adb::RunOutcome;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;


TEST(AdbProgram, IsTheRelativePathOfThisPlatform)
{
#ifdef _WIN32
    EXPECT_EQ(adb::adbProgram(), QStringLiteral("ADB\\adb.exe"));
#else
    EXPECT_EQ(adb::adbProgram(), QStringLiteral("ADB/adb"));
#endif
}

TEST(AdbRunner, ConnectAndDisconnectPassTheirArgumentsOneByOne)
{
    adb_testing::FakeAdb fake;
    testing_support::DiagnosticsCapture capture;
    // An endpoint comes from an editable table cell. A space inside it shows
    // that no shell splits the command line; quotes and backslashes, that
    // Windows' command-line quoting brings it across whole.
    const std::string odd = R"(10.0.0.2:7 x;y "q" \z\)";
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), RunOutcome::Ran);
    EXPECT_EQ(adb::Disconnect_Device(adb::adbProgram(), QString::fromStdString(odd)), RunOutcome::Ran);
    EXPECT_EQ(fake.calls(), (Lines{"start|connect|127.0.0.1:5555", "end|connect|127.0.0.1:5555",
                                   "start|disconnect|" + odd, "end|disconnect|" + odd}));
    EXPECT_EQ(capture.lines(), (Lines{"connected to 127.0.0.1:5555", "disconnected to " + odd}));
    // On Windows no run shows a console window (none is recorded elsewhere).
    for (const std::string& state : fake.consoleStates())
        EXPECT_EQ(state, "none");
}

TEST(AdbRunner, OutputReachesDiagnosticsAsWholeLines)
{
    struct OutputCase {
        const char* name;
        QByteArray reply;
        Lines lines;
    };
    const std::string longLine(200000, 'x');
    const std::vector<OutputCase> cases = {
        {"LF lines", "first\nsecond\n", {"first", "second"}},
        {"CRLF lines lose the whole line end", "first\r\nsecond\r\n", {"first", "second"}},
        {"a last line without line end", "first\nlast", {"first", "last"}},
        {"blank lines stay", "a\n\nb\n", {"a", "", "b"}},
        {"no output", "", {}},
        {"a line far longer than a pipe holds", QByteArray::fromStdString(longLine + "\nafter\n"),
         {longLine, "after"}},
        {"bytes outside ASCII pass unchanged", "verbunden mit \xC3\xA4\n", {"verbunden mit \xC3\xA4"}},
    };
    adb_testing::FakeAdb fake;
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setReply(c.reply);
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), RunOutcome::Ran);
        // "error noise" on adb's error output never shows.
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

TEST(AdbRunner, ALineWithoutEndIsEchoedInBoundedPieces)
{
    // A line of two and a half bounds, then a short one. Whether the long
    // line's end has arrived when it is cut depends on how the pipe hands
    // the bytes over (64 KiB at a time on Linux, all at once under Wine);
    // the pieces are the same either way.
    const std::size_t bound = adb::detail::kEchoLineLimit;
    std::string endless;
    for (std::size_t i = 0; endless.size() < 2 * bound + bound / 2; ++i)
        endless += std::to_string(i) + ",";
    adb_testing::FakeAdb fake;
    fake.setReply(QByteArray::fromStdString(endless + "\nafter\n"));
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), RunOutcome::Ran);
    Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "after");
    lines.pop_back();
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), bound);
        joined += line;
    }
    EXPECT_EQ(joined, endless);
}

TEST(AdbRunner, ListingRunsDevicesAndWritesTheConsideredLines)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n192.168.1.20:5555\tdevice\nemulator-5554\tdevice\n"
                    "192.168.1.21:5555\toffline\n10.0.0.\xFF:1\tdevice\n\n");
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::get_list_devices_TCP(adb::adbProgram()),
              (QStringList{"192.168.1.20:5555", QString("10.0.0.") + QChar(0xFFFD) + ":1"}));
    EXPECT_EQ(fake.calls(), (Lines{"start|devices", "end|devices"}));
    EXPECT_EQ(capture.lines(), (Lines{"192.168.1.20:5555\tdevice", "emulator-5554\tdevice",
                                      "192.168.1.21:5555\toffline", "10.0.0.\xEF\xBF\xBD:1\tdevice"}));
}

TEST(AdbRunner, ListingOfHeaderOnlyWritesNothing)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n\n");
    testing_support::DiagnosticsCapture capture;
    EXPECT_TRUE(adb::get_list_devices_TCP(adb::adbProgram()).isEmpty());
    EXPECT_TRUE(capture.lines().empty());
}

TEST(AdbRunner, AnAdbThatCannotStartHasNoEffectAndNoMessage)
{
    testing_support::TempDir dir("vorna-noadb");
    const std::string notExecutable = dir.writeFile("ADB/adb", "#!/bin/sh\necho ran > ran.txt\n");
    struct MissingCase {
        const char* name;
        QString program;
    };
    const std::vector<MissingCase> cases = {
        {"no such file", QString::fromStdString(dir.path() + "/missing/adb")},
        {"not executable", QString::fromStdString(notExecutable)},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(adb::Connect_Device(c.program, "127.0.0.1:5555"), RunOutcome::NotStarted);
        EXPECT_EQ(adb::Disconnect_Device(c.program, "127.0.0.1:5555"), RunOutcome::NotStarted);
        EXPECT_TRUE(adb::get_list_devices_TCP(c.program).isEmpty());
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path() + "/ran.txt")));
}

TEST(AdbRunner, RunsFromPlainThreadsAtOnce)
{
    adb_testing::FakeAdb fake;
    constexpr int kThreads = 4;
    fake.setTogether(kThreads);
    testing_support::DiagnosticsCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i] {
            EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), QString("127.0.0.1:%1").arg(5550 + i)),
                      RunOutcome::Ran);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Lines lines = capture.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"connected to 127.0.0.1:5550", "connected to 127.0.0.1:5551",
                            "connected to 127.0.0.1:5552", "connected to 127.0.0.1:5553"}));
    // They ran side by side: every one started before the first one ended.
    const Lines calls = fake.calls();
    ASSERT_EQ(calls.size(), std::size_t{2 * kThreads});
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(calls[static_cast<std::size_t>(i)].rfind("start|", 0), 0u) << calls[static_cast<std::size_t>(i)];
}

TEST(AdbRunner, ConnectsTogetherShareOneServerStartAndLaterOnesSkipIt)
{
    // A LOAD TOKEN starts a connect per phone at once, with no server yet
    // and one taking a moment to come up.
    adb_testing::FakeAdb fake;
    fake.recordServerStarts(0.3);
    constexpr std::size_t kConnects = 4;
    fake.setTogether(static_cast<int>(kConnects));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kConnects; ++i) {
        threads.emplace_back([i] {
            EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), QString("127.0.0.1:%1").arg(5550 + i)),
                      RunOutcome::Ran);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5560"), RunOutcome::Ran);

    // One start, ended before any connect began; the connects then ran side
    // by side (each ends only once all have started), and the later one
    // started no server either.
    const Lines calls = fake.calls();
    ASSERT_EQ(calls.size(), 2 + 2 * (kConnects + 1));
    EXPECT_EQ(calls[0], "start|start-server");
    EXPECT_EQ(calls[1], "end|start-server");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start|start-server"), 1);
    EXPECT_EQ(calls.back(), "end|connect|127.0.0.1:5560");
}

TEST(AdbRunner, AConnectThatReachedNoServerStartsOneAndConnectsAgain)
{
    // adb writes nothing on standard output when it reached no server (the
    // one on record went away): the connect starts one and tries once more.
    adb_testing::FakeAdb fake;
    fake.recordServerStarts(0);
    fake.setReply("");
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), RunOutcome::Ran);
    EXPECT_EQ(fake.calls(), (Lines{"start|start-server", "end|start-server", "start|connect|127.0.0.1:5555",
                                   "end|connect|127.0.0.1:5555", "start|start-server", "end|start-server",
                                   "start|connect|127.0.0.1:5555", "end|connect|127.0.0.1:5555"}));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(AdbRunner, AChildThatNeverAnswersIsKilledAtItsLimit)
{
    // Every way of running a child, with a short limit; the stand-in blocks
    // for good, as adb does in front of a stuck server.
    adb_testing::FakeAdb fake;
    fake.hang("hung");
    const QString adb = adb::adbProgram();
    // Long enough for the stand-in to start and record its call before it is
    // killed: under Wine on a busy machine that took more than 300 ms.
    constexpr auto kHungLimit = 2s;
    struct RunCase {
        const char* name;
        std::function<RunOutcome()> run;
    };
    const std::vector<RunCase> cases = {
        {"capturing", [&] {
             return adb::detail::runCapturingOutput(adb, {"hung"}, kHungLimit, adb::detail::Gate::Adb) ? RunOutcome::Ran : RunOutcome::Overran;
         }},
        {"echoing", [&] { return adb::detail::runEchoingOutput(adb, {"hung"}, kHungLimit, adb::detail::Gate::Adb); }},
        {"discarding", [&] { return adb::detail::runDiscardingOutput(adb, {"hung"}, kHungLimit, adb::detail::Gate::None); }},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(c.run(), RunOutcome::Overran);
        EXPECT_TRUE(capture.lines().empty());
        // The child is gone, not left waiting.
        EXPECT_FALSE(fake.aHungCommandWaits());
    }
    EXPECT_EQ(fake.calls(), (Lines{"hang|hung", "hang|hung", "hang|hung"}));
}

TEST(AdbRunner, AChildThatWritesWithoutPauseIsKilledAtItsLimit)
{
    // Output is always waiting from such a child, so a read loop that only
    // stops when nothing is left to read would never stop.
    adb_testing::FakeAdb fake;
    fake.flood();
    // The lines are counted, not kept: seconds of them are gigabytes.
    std::atomic<std::size_t> lines{0};
    const common::DiagnosticSink previous =
        common::setDiagnosticSink([&lines](std::string_view line) { lines += line.empty() ? 0 : 1; });
    bool wroteOutput = false;
    const RunOutcome outcome = adb::detail::runEchoingOutput(adb::adbProgram(), {"connect", "127.0.0.1:5555"}, 2s,
                                                             adb::detail::Gate::Adb, &wroteOutput);
    common::setDiagnosticSink(previous);
    EXPECT_EQ(outcome, RunOutcome::Overran);
    EXPECT_TRUE(wroteOutput);
    EXPECT_GT(lines.load(), 0u);
    EXPECT_EQ(fake.calls(), (Lines{"start|connect|127.0.0.1:5555"}));
}

TEST(AdbRunner, AListingIsReadUpToItsBoundAndOnePastItGivesNothing)
{
    // A thousand phones, as many as one adb server holds, are well within
    // the bound; a listing padded past it is refused whole and echoes nothing.
    QByteArray thousand = "List of devices attached\n";
    for (int i = 0; i < 1000; ++i)
        thousand += "10.0.0.1:" + QByteArray::number(4000 + i) + "\tdevice\n";
    thousand += "\n";
    QByteArray padded = "List of devices attached\n10.0.0.1:4001\tdevice\n";
    padded += QByteArray(static_cast<int>(adb::detail::kMaxCapturedOutput), 'x') + "\n\n";
    struct ListingCase {
        const char* name;
        QByteArray listing;
        int endpoints;
        bool echoed;
    };
    const ListingCase cases[] = {
        {"a thousand phones", thousand, 1000, true},
        {"padded past the bound", padded, 0, false},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        adb_testing::FakeAdb fake;
        fake.setListing(c.listing);
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(adb::get_list_devices_TCP(adb::adbProgram()).size(), c.endpoints);
        EXPECT_EQ(!capture.lines().empty(), c.echoed);
    }
}

TEST(AdbRunner, AListingThatNeverAnswersGivesNothingWithinItsLimit)
{
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n10.0.0.1:4001\tdevice\n\n");
    fake.hang("devices");
    testing_support::DiagnosticsCapture capture;
    EXPECT_TRUE(adb::get_list_devices_TCP(adb::adbProgram()).isEmpty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(fake.calls(), (Lines{"hang|devices"}));
}

TEST(AdbRunner, AHungServerStartIsPassedOverAndTheConnectRuns)
{
    adb_testing::FakeAdb fake;
    fake.hang("start-server");
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::Connect_Device(adb::adbProgram(), "127.0.0.1:5555"), RunOutcome::Ran);
    EXPECT_EQ(fake.calls(), (Lines{"hang|start-server", "start|connect|127.0.0.1:5555",
                                   "end|connect|127.0.0.1:5555"}));
    EXPECT_EQ(capture.lines(), (Lines{"connected to 127.0.0.1:5555"}));
}

}  // namespace

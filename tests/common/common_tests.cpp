#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/diagnostics.h"
#include "common/worker.h"
#include "tests/common/log_reading.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

TEST(Diagnostics, LinesFromManyThreadsStayWhole)
{
    testing_support::DiagnosticsCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string line(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                common::diag(line);
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
    for (const std::string& line : lines)
        EXPECT_EQ(line, std::string(100, line.front()));
}

using testing_support::fileSize;
using testing_support::logLines;

// A folder of its own for one log. Its name holds Vietnamese and Chinese
// letters, which no one ANSI code page holds together: only the wide file
// calls of Windows reach it.
class DiagnosticsLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = m_root.path() + "/nh\xE1\xBA\xADt k\xC3\xBD \xE6\x97\xA5\xE5\xBF\x97";
        fs::create_directories(fs::u8path(m_dir));
    }
    void TearDown() override { common::stopDiagnosticsLog(); }

    std::string logPath() const { return m_dir + "/" + std::string(common::kLogFileName); }
    std::string previousPath() const { return m_dir + "/" + std::string(common::kPreviousLogFileName); }

    testing_support::TempDir m_root{"vorna-log"};
    std::string m_dir;
};

TEST_F(DiagnosticsLog, HoldsEveryLineWholeInTheOrderOfTheSink)
{
    testing_support::DiagnosticsCapture capture;
    ASSERT_TRUE(common::startDiagnosticsLog(m_dir));
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                common::diag(std::string(50 + i, static_cast<char>('a' + t)) + " L\xE1\xBB\x97i " + std::to_string(i));
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    common::diag("");
    common::stopDiagnosticsLog();
    common::diag("after the log closed");

    std::vector<std::string> written = capture.lines();
    ASSERT_EQ(written.size(), std::size_t{kThreads * kLines + 2});
    written.pop_back();
    EXPECT_EQ(logLines(logPath()), written);
}

TEST_F(DiagnosticsLog, AppendsToTheLogOfAnEarlierRun)
{
    testing_support::DiagnosticsCapture capture;
    ASSERT_TRUE(common::startDiagnosticsLog(m_dir));
    common::diag("first run");
    common::stopDiagnosticsLog();
    ASSERT_TRUE(common::startDiagnosticsLog(m_dir));
    common::diag("second run");
    EXPECT_EQ(logLines(logPath()), (std::vector<std::string>{"first run", "second run"}));
}

TEST_F(DiagnosticsLog, MovesAsideOnceAtItsBoundAndLosesNoLine)
{
    testing_support::DiagnosticsCapture capture;
    ASSERT_TRUE(common::startDiagnosticsLog(m_dir));
    // One and a half bounds' worth: exactly one move aside.
    const std::size_t kLineBytes = 1000;
    const std::size_t count = static_cast<std::size_t>(common::kLogFileLimit) * 3 / 2 / kLineBytes;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(kLineBytes, 'x');
        common::diag(line);
        written.push_back(std::move(line));
    }
    EXPECT_LE(fileSize(logPath()), common::kLogFileLimit);
    EXPECT_LE(fileSize(previousPath()), common::kLogFileLimit);
    std::vector<std::string> both = logLines(previousPath());
    EXPECT_GT(both.size(), count / 2);
    const std::vector<std::string> current = logLines(logPath());
    EXPECT_FALSE(current.empty());
    both.insert(both.end(), current.begin(), current.end());
    EXPECT_EQ(both, written);
}

// A log that cannot be renamed at its bound keeps every line (it used to
// start empty in place), says so once where every line goes, and rotates
// at the first line after the rename can succeed.
TEST_F(DiagnosticsLog, ALogThatCannotRotateKeepsItsLinesSaysSoOnceAndRotatesLater)
{
    // A folder in the place of the previous log refuses the rename, also
    // to root.
    fs::create_directories(fs::u8path(previousPath() + "/held"));
    testing_support::DiagnosticsCapture capture;
    ASSERT_TRUE(common::startDiagnosticsLog(m_dir));
    const std::size_t kLineBytes = 1000;
    const std::size_t count = static_cast<std::size_t>(common::kLogFileLimit) / kLineBytes + 50;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(kLineBytes, 'x');
        common::diag(line);
    }
    const std::vector<std::string> written = capture.lines();
    const std::string notice = "Log not rotated: VORNA.log could not be renamed to VORNA.log.1 (a program holds one "
                               "of them open); it grows past 4 MiB up to 8 MiB, and each later line tries again";
    ASSERT_EQ(written.size(), count + 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), notice), 1);
    EXPECT_EQ(logLines(logPath()), written);
    EXPECT_GT(fileSize(logPath()), common::kLogFileLimit);

    fs::remove_all(fs::u8path(previousPath()));
    common::diag("after the rename");
    EXPECT_EQ(logLines(previousPath()), written);
    EXPECT_EQ(logLines(logPath()), std::vector<std::string>{"after the rename"});
}

TEST_F(DiagnosticsLog, AFolderThatCannotHoldItLeavesDiagnosticsAsTheyWere)
{
    // A missing folder stands for one the user may not write (tests run as
    // root here, where permissions would not refuse).
    const std::string blocked = m_dir + "/" + std::string(common::kLogFileName);
    fs::create_directories(fs::u8path(blocked));
    struct Case {
        const char* name;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"a folder that does not exist", m_dir + "/missing"},
        {"VORNA.log is a folder", m_dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::DiagnosticsCapture capture;
        EXPECT_FALSE(common::startDiagnosticsLog(c.directory));
        common::diag("still written");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"still written"}));
    }
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir + "/missing")));
}

// The program's log goes beside the program where it can, else to the
// user's own folder, made with its missing parents; its first line of the
// run says where it went. With neither, the program still runs, and says
// so where its lines go.
TEST_F(DiagnosticsLog, TheProgramLogFallsBackToTheUsersFolderAndSaysWhereItIs)
{
    const std::string unwritable = m_dir + "/unwritable";
    fs::create_directories(fs::u8path(unwritable + "/" + std::string(common::kLogFileName)));
    const std::string fallback = m_dir + "/state/VORNA";
    const std::string fallbackLog = fallback + kSeparator + std::string(common::kLogFileName);
    const std::string besideProgram = m_dir + kSeparator + std::string(common::kLogFileName);
    // A path under a file is no folder, whoever asks (tests run as root
    // here, where permissions would not refuse).
    const std::string aFile = m_dir + "/a file";
    std::ofstream(fs::u8path(aFile)) << "x";
    struct Case {
        const char* name;
        std::string programDir;
        std::string fallbackDir;
        std::string logPath;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {"a program folder that can hold it", m_dir, fallback, besideProgram, "Log file: " + besideProgram},
        {"a program folder that cannot hold it", unwritable, fallback, fallbackLog,
         "Log file: " + fallbackLog + " (the program's folder " + unwritable + " cannot hold it)"},
        {"a program folder the system could not tell", "", fallback, fallbackLog,
         "Log file: " + fallbackLog + " (the program's folder is not known)"},
        {"neither folder can hold it", unwritable, aFile + "/VORNA", "",
         "No log file: neither " + unwritable + " nor " + aFile + "/VORNA can hold VORNA.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(fs::u8path(logPath()));
        fs::remove_all(fs::u8path(m_dir + "/state"));
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(common::startProgramLog(c.programDir, c.fallbackDir), c.logPath);
        common::diag("a line");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{c.firstLine, "a line"}));
        common::stopDiagnosticsLog();
        if (!c.logPath.empty()) {
            EXPECT_EQ(logLines(c.logPath), (std::vector<std::string>{c.firstLine, "a line"}));
        }
        EXPECT_EQ(fs::exists(fs::u8path(fallback)), c.logPath == fallbackLog);
#ifndef _WIN32
        // The log holds the phones' addresses: a folder made for it is the
        // user's alone.
        if (c.logPath == fallbackLog) {
            for (const std::string& made : {m_dir + "/state", fallback}) {
                EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
            }
        }
#endif
    }
}

#ifndef _WIN32
// The XDG base directory rules: $XDG_STATE_HOME when it is an absolute
// path, else ~/.local/state.
TEST(UserLogFolder, IsTheXdgStateFolder)
{
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string oldState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const bool hadState = std::getenv("XDG_STATE_HOME") != nullptr;
    struct Case {
        const char* state;
        const char* home;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"/var/state", "/home/u", "/var/state/VORNA"},
        {nullptr, "/home/u", "/home/u/.local/state/VORNA"},
        {"", "/home/u", "/home/u/.local/state/VORNA"},
        {"relative/state", "/home/u", "/home/u/.local/state/VORNA"},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("XDG_STATE_HOME=") + (c.state ? c.state : "(unset)") + " HOME=" + c.home);
        if (c.state)
            ::setenv("XDG_STATE_HOME", c.state, 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(common::userLogFolder(), c.folder);
    }
    ::setenv("HOME", home.c_str(), 1);
    if (hadState)
        ::setenv("XDG_STATE_HOME", oldState.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}
#else
TEST(UserLogFolder, IsVornaInTheLocalApplicationData)
{
    const std::string folder = common::userLogFolder();
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(folder, std::string(local) + "\\VORNA");
}
#endif

TEST(Worker, RunsTheWorkOnAnotherThread)
{
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(common::startWorker([&ran] { ran.set_value(std::this_thread::get_id()); }));
    auto done = ran.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(Diagnostics, AnEchoIsCutToItsBoundOnACharacterBoundaryWithItsLength)
{
    // "ô" is two bytes, "€" three, "😀" four.
    struct Case {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", 4, ""},
        {"shorter", "abc", 4, "abc"},
        {"exactly the bound", "abcd", 4, "abcd"},
        {"one byte over", "abcde", 4, "abcd… (5 bytes in all)"},
        {"cut after a whole character", "abôxyz", 4, "abô… (7 bytes in all)"},
        {"cut inside a two-byte character", "abcôxyz", 4, "abc… (8 bytes in all)"},
        {"cut inside a three-byte character", "a€bcdef", 3, "a… (9 bytes in all)"},
        {"cut inside a four-byte character", "a😀bc", 4, "a… (7 bytes in all)"},
        {"nothing before the cut", "😀", 3, "… (4 bytes in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::echoText(c.text, c.maxBytes), c.expected);
    }
    const std::string megabyte(1 << 20, 'x');
    EXPECT_EQ(common::echoText(megabyte),
              std::string(common::kMaxEchoBytes, 'x') + "… (1048576 bytes in all)");
}

TEST(Worker, AnExceptionEndsOnlyThatWorkerAndIsReported)
{
    struct Case {
        const char* name;
        std::function<void()> work;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "Worker ended by an exception: boom"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "Worker ended by an exception: std::bad_alloc"},
        {"not an exception", [] { throw 7; }, "Worker ended by an exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::DiagnosticsCapture capture;
        ASSERT_TRUE(common::startWorker(c.work));
        EXPECT_EQ(capture.waitForLineStartingWith("Worker ended"), c.line);
        std::promise<void> next;
        ASSERT_TRUE(common::startWorker([&next] { next.set_value(); }));
        EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

}  // namespace

#include <atomic>
#include <chrono>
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
#include "tests/support/diagnostics_capture.h"

namespace {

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

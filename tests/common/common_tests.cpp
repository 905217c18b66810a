#include <atomic>
#include <chrono>
#include <future>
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

TEST(Worker, AnExceptionEndsOnlyThatWorker)
{
    std::promise<void> second;
    ASSERT_TRUE(common::startWorker([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(common::startWorker([&second] { second.set_value(); }));
    EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace

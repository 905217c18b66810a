#include <atomic>
#include <new>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adb/server_start.h"

namespace {

using adb::RunOutcome;
using adb::detail::ServerStarter;
using namespace std::chrono_literals;

// A starter on a clock the test moves by hand; its start counts its runs and
// ends as the test says.
class ServerStart : public ::testing::Test {
protected:
    RunOutcome ensure() { return m_starter.ensure([this] { ++m_runs; return m_outcome; }); }

    ServerStarter::Clock::time_point m_now{};
    RunOutcome m_outcome = RunOutcome::Ran;
    int m_runs = 0;
    ServerStarter m_starter{[this] { return m_now; }, 5s, 1s};
};

TEST_F(ServerStart, AStartThatRanIsTrustedForItsFreshTimeOnly)
{
    EXPECT_EQ(ensure(), RunOutcome::Ran);
    m_now += 4900ms;
    EXPECT_EQ(ensure(), RunOutcome::Ran);
    EXPECT_EQ(m_runs, 1);
    m_now += 100ms;
    EXPECT_EQ(ensure(), RunOutcome::Ran);
    EXPECT_EQ(m_runs, 2);
    m_starter.forget();
    EXPECT_EQ(ensure(), RunOutcome::Ran);
    EXPECT_EQ(m_runs, 3);
}

TEST_F(ServerStart, AStartThatFailedIsTriedAgainByTheNextCaller)
{
    for (const RunOutcome failed : {RunOutcome::NotStarted, RunOutcome::Overran}) {
        SCOPED_TRACE(static_cast<int>(failed));
        m_runs = 0;
        m_outcome = failed;
        EXPECT_EQ(ensure(), failed);
        EXPECT_EQ(ensure(), failed);
        EXPECT_EQ(m_runs, 2);
        m_outcome = RunOutcome::Ran;
        EXPECT_EQ(ensure(), RunOutcome::Ran);
        EXPECT_EQ(ensure(), RunOutcome::Ran);
        EXPECT_EQ(m_runs, 3);
        m_starter.forget();
    }
}

TEST(ServerStartTogether, AStartThatThrowsLeavesTheStartingStateAndWakesItsWaiters)
{
    // Out of memory inside QProcess: the start throws. Its waiter hears at
    // that nothing started (not that it gave up waiting), and the next
    // caller starts again rather than waiting for a start that no longer
    // runs.
    ServerStarter starter([] { return ServerStarter::Clock::now(); }, 5s, 30s);
    std::atomic<bool> waiterDone{false};
    RunOutcome waiterGot = RunOutcome::Ran;
    std::thread waiter;
    EXPECT_THROW(starter.ensure([&]() -> RunOutcome {
        waiter = std::thread([&] {
            waiterGot = starter.ensure([] { return RunOutcome::Ran; });
            waiterDone = true;
        });
        for (int i = 0; i < 1000 && starter.waiting() < 1; ++i)
            std::this_thread::sleep_for(10ms);
        throw std::bad_alloc();
    }),
                 std::bad_alloc);
    waiter.join();
    EXPECT_TRUE(waiterDone);
    EXPECT_EQ(waiterGot, RunOutcome::NotStarted);
    int runs = 0;
    EXPECT_EQ(starter.ensure([&] { ++runs; return RunOutcome::Ran; }), RunOutcome::Ran);
    EXPECT_EQ(runs, 1);
}

TEST(ServerStartTogether, CallersThatComeWhileAStartRunsWaitForItAndStartNothing)
{
    for (const RunOutcome outcome : {RunOutcome::Ran, RunOutcome::NotStarted}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        ServerStarter starter([] { return ServerStarter::Clock::now(); }, 5s, 10s);
        std::atomic<int> runs{0};
        std::atomic<bool> ended{false};
        constexpr int kCallers = 8;
        // The start ends only once every other caller waits for it: a caller
        // that came after its end would rightly start again.
        const auto start = [&] {
            ++runs;
            for (int i = 0; i < 1000 && starter.waiting() < kCallers - 1; ++i)
                std::this_thread::sleep_for(10ms);
            ended = true;
            return outcome;
        };
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                const RunOutcome got = starter.ensure(start);
                // Nobody went on before the one start had ended, and each
                // took its outcome.
                EXPECT_TRUE(ended);
                EXPECT_EQ(got, outcome);
            });
        }
        for (std::thread& caller : callers)
            caller.join();
        // A failed start is tried again only by callers that come after it.
        EXPECT_EQ(runs, 1);
    }
}

TEST(ServerStartTogether, AWaiterGivesUpAtItsLimitAndGoesOnAsAfterAnOverrun)
{
    ServerStarter starter([] { return ServerStarter::Clock::now(); }, 5s, 100ms);
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::thread first([&] {
        starter.ensure([&] {
            running = true;
            for (int i = 0; i < 500 && !release; ++i)
                std::this_thread::sleep_for(10ms);
            return RunOutcome::Ran;
        });
    });
    for (int i = 0; i < 500 && !running; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(running);
    int started = 0;
    EXPECT_EQ(starter.ensure([&] { ++started; return RunOutcome::Ran; }), RunOutcome::Overran);
    EXPECT_EQ(started, 0);
    release = true;
    first.join();
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitors/monitors.h"
#include "tests/adb/fake_adb.h"
#include "tests/monitors/recording_sleeper.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using testing_support::RecordingSleeper;
using testing_support::StopLoop;

constexpr char kRents[] = R"({"data":[["1","x","y","z","10.0.0.1:5555","2026-12-31","1"]]})";
constexpr char kRentsNothing[] = R"({"data":[]})";
constexpr char kRejected[] = R"({"error":"token"})";

class LivenessMonitor : public ::testing::Test {
protected:
    // The service answers each token from `replies`; unknown tokens are
    // rejected.
    void SetUp() override
    {
        m_server = HttpTestServer::start([this](const HttpRequest& request) {
            const auto form = testing_support::decodeForm(request.body);
            const std::string token = form ? testing_support::formField(*form, "tokensite").value_or("") : "";
            return HttpResponse::json(replyFor(token));
        });
        ASSERT_TRUE(m_server);
        // The disconnects run on detached workers that may outlive a test.
        // They run this test's own stand-in by its full path, never the
        // ADB/adb of whichever test has the working directory by then, and
        // with nothing to echo they add no line to a later test's capture.
        m_adb.setReply("");
    }

    // Runs the monitor until it has waited `waits` times.
    std::vector<long long> run(std::size_t waits)
    {
        RecordingSleeper sleeper(waits);
        EXPECT_THROW(monitors::CheckliveToken(m_server->address(), m_programDir.path(), m_registry,
                                              adb(), sleeper.sleeper()),
                     StopLoop);
        return sleeper.waits();
    }

    // The service's replies are set on the test's thread and read on the
    // server's.
    void setReplies(std::map<std::string, std::string> replies)
    {
        const std::lock_guard<std::mutex> hold(m_repliesLock);
        m_replies = std::move(replies);
    }

    std::string replyFor(const std::string& token)
    {
        const std::lock_guard<std::mutex> hold(m_repliesLock);
        const auto reply = m_replies.find(token);
        return reply == m_replies.end() ? kRejected : reply->second;
    }

    QString adb() const { return QString::fromStdString(m_adb.dir() + "/ADB/adb"); }

    std::vector<std::string> disconnects() const
    {
        std::vector<std::string> started;
        for (const std::string& call : m_adb.calls()) {
            if (call.rfind("start|disconnect|", 0) == 0)
                started.push_back(call.substr(17));
        }
        return started;
    }

    // Waits (bounded) until `count` disconnects have ended, so that none
    // outlives the test and its stand-in's folder.
    bool waitForEndedDisconnects(std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::vector<std::string> calls = m_adb.calls();
            const auto ended = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                return call.rfind("end|disconnect|", 0) == 0;
            });
            if (static_cast<std::size_t>(ended) >= count)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::string> lookedUp() const
    {
        std::vector<std::string> tokens;
        for (const HttpRequest& request : m_server->requests())
            tokens.push_back(testing_support::formField(*testing_support::decodeForm(request.body), "tokensite").value_or("?"));
        return tokens;
    }

    void writeTokens(const std::string& content) { m_programDir.writeFile("bin/token.txt", content); }

    adb_testing::FakeAdb m_adb;
    testing_support::TempDir m_programDir{"vorna-liveness"};
    std::mutex m_repliesLock;
    std::map<std::string, std::string> m_replies;  // guarded by m_repliesLock
    relay::DeviceRegistry m_registry;
    std::unique_ptr<HttpTestServer> m_server;
};

TEST_F(LivenessMonitor, HealthyTokensCostFiveHoursEachAndAreNeverDisconnected)
{
    writeTokens("a\nb\nidle\n");
    setReplies({{"a", kRents}, {"b", kRents}, {"idle", kRentsNothing}});
    m_registry.append("a", "127.0.0.2:4000");
    m_registry.append("idle", "127.0.0.2:4001");

    EXPECT_EQ(run(6), std::vector<long long>(6, 18000));  // two whole passes
    EXPECT_EQ(lookedUp(), (std::vector<std::string>{"a", "b", "idle", "a", "b", "idle"}));
    EXPECT_TRUE(disconnects().empty());
}

TEST_F(LivenessMonitor, ARejectedTokenWithRelaysIsDisconnectedWithoutWaiting)
{
    // Loaded twice: both loads' endpoints are recorded under the one token.
    writeTokens("gone\nfine\n");
    setReplies({{"fine", kRents}});
    m_registry.append("gone", "127.0.0.2:4000");
    m_registry.append("gone", "127.0.0.2:4001");
    m_registry.append("other", "127.0.0.2:4002");

    EXPECT_EQ(run(1), std::vector<long long>{18000});
    EXPECT_EQ(lookedUp(), (std::vector<std::string>{"gone", "fine"}));
    ASSERT_TRUE(m_adb.waitForCall("end|disconnect|127.0.0.2:4000"));
    ASSERT_TRUE(m_adb.waitForCall("end|disconnect|127.0.0.2:4001"));
    std::vector<std::string> started = disconnects();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"127.0.0.2:4000", "127.0.0.2:4001"}));
}

TEST_F(LivenessMonitor, ARejectedTokenWithoutRelaysOnlyCostsTheWait)
{
    writeTokens("never-loaded\n");
    EXPECT_EQ(run(2), (std::vector<long long>{18000, 18000}));
    EXPECT_TRUE(disconnects().empty());
}

TEST_F(LivenessMonitor, APassWithoutAnyWaitIsFollowedByAPause)
{
    struct Case {
        const char* tokens;
        std::vector<long long> waits;
    };
    m_registry.append("gone", "127.0.0.2:4000");
    const Case cases[] = {
        {"", {60, 60}},
        {"gone\n", {60, 60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokens);
        writeTokens(c.tokens);
        EXPECT_EQ(run(c.waits.size()), c.waits);
    }
    // Each pass over "gone" disconnected its relay.
    EXPECT_TRUE(waitForEndedDisconnects(2));
}

TEST_F(LivenessMonitor, AnUnreadableTokenFileWaitsFiveHours)
{
    EXPECT_EQ(run(2), (std::vector<long long>{18000, 18000}));
    EXPECT_TRUE(m_server->requests().empty());
}

TEST_F(LivenessMonitor, TheTokenFileIsReadAfreshEveryPass)
{
    writeTokens("first\n");
    setReplies({{"first", kRents}, {"second", kRents}});
    RecordingSleeper sleeper(3);
    common::Sleeper editing = [&, inner = sleeper.sleeper()](std::chrono::seconds wait) {
        writeTokens("second\n");
        inner(wait);
    };
    EXPECT_THROW(monitors::CheckliveToken(m_server->address(), m_programDir.path(), m_registry,
                                          adb(), editing),
                 StopLoop);
    EXPECT_EQ(lookedUp(), (std::vector<std::string>{"first", "second", "second"}));
}

}  // namespace

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "common/diagnostics.h"
#include "service/rental_client.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/gzip_writer.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using service::kMaxReplyBytes;
using service::LookupOutcome;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using Kind = LookupOutcome::Kind;

// What a call made of the reply: whether it succeeded, and the lines it
// wrote.
struct Result {
    bool succeeded = false;
    std::vector<std::string> lines;
};

constexpr auto kLimit = 10s;
// How long a stream's end may take to reach the server once the client has
// gone: Wine's blocking send can miss the client's reset, and the server then
// ends the stream only at its stall limit.
constexpr auto kStreamEnd = HttpTestServer::kStreamStall + 10s;

// One of the three calls, with a good reply of any length for it.
struct Call {
    const char* name;
    // The reply's JSON text around the padding: head + blanks + tail.
    std::string head;
    std::string tail;
    bool echoes;  // writes the reply as a diagnostic line
    // Makes the call; true when it succeeded with that reply.
    std::function<bool(const std::string& address, std::chrono::milliseconds limit)> succeeds;
};

const std::vector<Call>& calls()
{
    static const std::vector<Call> all = {
        {"rental list", R"({"data":[)", "]}", true,
         [](const std::string& address, std::chrono::milliseconds limit) {
             return service::Get_Data_thuephone(address, "t", limit).kind == Kind::No_re;
         }},
        {"notice", R"({"data":[{"content":"x")", "}]}", false,
         [](const std::string& address, std::chrono::milliseconds limit) {
             return service::getNotice(address, limit) == "x";
         }},
        {"expiry", R"({"data":[["k",1,"on"])", "]}", false,
         [](const std::string& address, std::chrono::milliseconds limit) {
             return service::getDaysLeft(address, "t", limit).has_value();
         }},
    };
    return all;
}

// The reply of `call` padded with blanks to exactly `size` bytes.
std::string paddedTo(const Call& call, std::size_t size)
{
    return call.head + std::string(size - call.head.size() - call.tail.size(), ' ') + call.tail;
}

HttpResponse gzipped(std::string body)
{
    HttpResponse response = HttpResponse::json(std::move(body));
    response.headers = {{"Content-Encoding", "gzip"}};
    return response;
}

class ReplyBound : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = HttpTestServer::start([](const HttpRequest&) { return HttpResponse::close(); });
        ASSERT_TRUE(m_server);
    }

    Result callWith(const Call& call, const HttpResponse& response)
    {
        m_server->setHandler([response](const HttpRequest&) { return response; });
        testing_support::DiagnosticsCapture capture;
        Result result;
        result.succeeded = call.succeeds(m_server->address(), kLimit);
        result.lines = capture.lines();
        return result;
    }

    std::unique_ptr<HttpTestServer> m_server;
};

TEST_F(ReplyBound, ABodyUpToTheBoundIsReadAndOneBeyondItIsAFailedCall)
{
    for (const Call& call : calls()) {
        SCOPED_TRACE(call.name);
        const std::string whole = paddedTo(call, kMaxReplyBytes);
        const Result atBound = callWith(call, HttpResponse::json(whole));
        EXPECT_TRUE(atBound.succeeded);
        // The echo is the reply's start and its length, not 2 MiB.
        EXPECT_EQ(atBound.lines, call.echoes ? std::vector<std::string>{common::echoText(whole)}
                                             : std::vector<std::string>{});
        for (const std::string& line : atBound.lines)
            EXPECT_LT(line.size(), common::kMaxEchoBytes + 64);

        const Result beyond = callWith(call, HttpResponse::json(paddedTo(call, kMaxReplyBytes + 1)));
        EXPECT_FALSE(beyond.succeeded);
        EXPECT_TRUE(beyond.lines.empty());
    }
}

TEST_F(ReplyBound, CompressedBodiesAreNotAskedForAndNotRead)
{
    for (const Call& call : calls()) {
        SCOPED_TRACE(call.name);
        // About 400 KB that would inflate to 64 MiB of valid reply.
        testing_support::GzipWriter bomb;
        bomb.add(call.head);
        bomb.addRepeated(' ', 64u << 20);
        bomb.add(call.tail);
        const std::vector<std::pair<const char*, std::string>> bodies = {
            {"inflating past the bound", bomb.finish()},
            {"small", testing_support::gzip(paddedTo(call, 200))},
        };
        for (const auto& [name, body] : bodies) {
            SCOPED_TRACE(name);
            const Result result = callWith(call, gzipped(body));
            EXPECT_FALSE(result.succeeded);
            EXPECT_TRUE(result.lines.empty());
            EXPECT_EQ(m_server->requests().back().header("Accept-Encoding"), "identity");
        }
    }
}

TEST_F(ReplyBound, AnEndlessBodyIsGivenUpAtTheBoundNotAtTheTimeLimit)
{
    // The call's own limit is far longer than the test waits for it: only a
    // call that stops reading at the bound comes back in time. The server
    // streams at most kStreamed, then holds the connection open and silent,
    // so a client without a bound holds all of it and then waits out its
    // limit (or the server's end).
    constexpr auto kCallLimit = 600s;
    constexpr auto kWait = 60s;
    constexpr std::uint64_t kStreamed = 512u << 20;
    const std::string blanks(64 * 1024, ' ');
    HttpResponse announced = HttpResponse::endless(blanks, kStreamed);
    announced.streamLength = 200'000'000;
    const std::vector<std::pair<const char*, HttpResponse>> replies = {
        {"no length", HttpResponse::endless(blanks, kStreamed)},
        {"200 MB announced", announced},
    };
    std::size_t ended = 0;
    for (const Call& call : calls()) {
        for (const auto& [name, response] : replies) {
            SCOPED_TRACE(std::string(call.name) + ", " + name);
            HttpResponse reply = response;
            reply.body = call.head + blanks;
            m_server->setHandler([reply](const HttpRequest&) { return reply; });
            testing_support::DiagnosticsCapture capture;
            std::future<bool> result = std::async(std::launch::async, call.succeeds, m_server->address(),
                                                  std::chrono::milliseconds(kCallLimit));
            if (result.wait_for(kWait) != std::future_status::ready) {
                ADD_FAILURE() << "the call was still reading";
                m_server.reset();  // ends the connection, so the call ends
                return;
            }
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(capture.lines().empty());
            // And it let the connection go rather than leaving it open.
            ASSERT_TRUE(m_server->waitForStreams(++ended, kStreamEnd));
            EXPECT_TRUE(m_server->streams().back().clientLeft);
        }
    }
}

// What the sockets hold of a stream on loopback, beside what the client has
// taken: the server's send buffer (HttpTestServer::kStreamSendBuffer, which
// Linux doubles) and the client's receive buffer, which Linux grows while
// the reader keeps up (towards net.ipv4.tcp_rmem's maximum: 6 MiB by
// default; Wine's sockets are Linux's).
constexpr std::uint64_t kSocketBuffers = 8u << 20;

// `count` bytes of blanks as one chunk of chunked framing, whole.
std::string wholeChunk(const std::string& head, std::size_t count)
{
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", head.size() + count);
    return size + head + std::string(count, ' ') + "\r\n";
}

// A chunked body announces its size chunk by chunk, so no Content-Length
// warns of it. Whatever the chunks announce, the call ends at the bound and
// no more than the bound (and what the sockets hold) crossed the wire: a
// client that buffers the chunk as it comes reads on at the peer's pace.
TEST_F(ReplyBound, AChunkedBodyEndsAtTheBoundWhateverItsChunksAnnounce)
{
    constexpr std::uint64_t kStreamed = 512u << 20;
    const std::string blanks(64 * 1024, ' ');
    struct Framing {
        const char* name;
        std::optional<std::string> announced;  // one chunk of this size, never finished
        bool readToBound;                      // the bound, not the announcement, ends it
    };
    const std::vector<Framing> framings = {
        // Refused at the size line: 2^63 - 1, and 2^31 - 1 (a size that fits
        // the 32-bit long Windows reads sizes into).
        {"a chunk of 0x7fffffffffffffff", "7fffffffffffffff", false},
        {"a chunk of 0x7fffffff", "7fffffff", false},
        {"a chunk of 0x10000000000000000 (past 64 bits)", "10000000000000000", false},
        // Taken up to its end, where the chunk's line end is missing.
        {"a chunk one byte short of the bound, overrun", "1fffff", true},
        // Whole chunks of 64 KiB, one after another without end.
        {"endless whole chunks", std::nullopt, true},
    };
    std::size_t ended = 0;
    for (const Call& call : calls()) {
        for (const Framing& framing : framings) {
            SCOPED_TRACE(std::string(call.name) + ", " + framing.name);
            HttpResponse reply = HttpResponse::endless(call.head + blanks, kStreamed);
            if (framing.announced) {
                reply.chunkAnnounced = framing.announced;
            } else {
                reply.body = wholeChunk(call.head, blanks.size());
                reply.headers = {{"Transfer-Encoding", "chunked"}};
            }
            m_server->setHandler([reply](const HttpRequest&) { return reply; });
            testing_support::DiagnosticsCapture capture;
            std::future<bool> result = std::async(std::launch::async, call.succeeds, m_server->address(),
                                                  std::chrono::milliseconds(600s));
            if (result.wait_for(60s) != std::future_status::ready) {
                ADD_FAILURE() << "the call was still reading";
                m_server.reset();  // ends the connection, so the call ends
                return;
            }
            EXPECT_FALSE(result.get());
            EXPECT_TRUE(capture.lines().empty());
            ASSERT_TRUE(m_server->waitForStreams(++ended, kStreamEnd));
            const testing_support::StreamReport stream = m_server->streams().back();
            EXPECT_TRUE(stream.clientLeft);
            EXPECT_LE(stream.sent, kMaxReplyBytes + kSocketBuffers);
            if (framing.readToBound) {
                EXPECT_GE(stream.sent, kMaxReplyBytes - blanks.size());
            }
        }
    }
}

// Runs `hold` once, on the main thread, at the first event it handles after
// `ready` is true: work that keeps the thread from the call's loop. An
// event filter rather than a posted event, because Windows sends posted
// events only when no other message waits, and the socket's never stop.
class HoldTheThread : public QObject {
public:
    HoldTheThread(std::function<bool()> ready, std::function<void()> hold)
        : m_ready(std::move(ready)), m_hold(std::move(hold))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~HoldTheThread() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        if (!m_held && m_ready()) {
            m_held = true;
            m_hold();
        }
        return false;
    }

private:
    std::function<bool()> m_ready;
    std::function<void()> m_hold;
    bool m_held = false;
};

TEST_F(ReplyBound, TheMainThreadBusyWithPostedWorkKeepsQtFromReadingOn)
{
    // LOAD TOKEN looks tokens up on the GUI thread while rows of earlier
    // tokens are posted to it, so the call's loop may be held up by other
    // work. Meanwhile Qt reads the connection only until its buffer for the
    // socket is full: the stream stalls at about that, not at the bound and
    // not at the peer's pace. The work runs at the first event the thread
    // handles once the reply has begun, and holds the thread until the
    // stream stops moving (or has gone past where it should have stopped).
    constexpr std::uint64_t kStreamed = 512u << 20;
    constexpr std::uint64_t kStallAt = static_cast<std::uint64_t>(service::kSocketReadBufferBytes) + kSocketBuffers;
    HttpResponse reply = HttpResponse::endless(wholeChunk(R"({"data":[)", 64 * 1024), kStreamed);
    reply.headers = {{"Transfer-Encoding", "chunked"}};
    m_server->setHandler([reply](const HttpRequest&) { return reply; });
    testing_support::DiagnosticsCapture capture;

    std::optional<std::uint64_t> stalledAt;
    HoldTheThread hold([&] { return m_server->streamedSoFar() > 0; }, [&] {
        std::uint64_t seen = m_server->streamedSoFar();
        for (int quiet = 0; quiet < 10 && seen <= kStallAt;) {
            std::this_thread::sleep_for(50ms);
            const std::uint64_t now = m_server->streamedSoFar();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        stalledAt = seen;
    });
    EXPECT_EQ(service::Get_Data_thuephone(m_server->address(), "t", 60s).kind, Kind::Sai_Token);
    ASSERT_TRUE(stalledAt);
    EXPECT_LE(*stalledAt, kStallAt);
    // Once the thread is free again the call reads on, to the bound.
    ASSERT_TRUE(m_server->waitForStreams(1, kStreamEnd));
    EXPECT_TRUE(m_server->streams().back().clientLeft);
    EXPECT_GE(m_server->streams().back().sent, kMaxReplyBytes - 64 * 1024);
    EXPECT_TRUE(capture.lines().empty());
}

// The compressed bodies above are real gzip: Qt's own inflater, which a
// request that does not set Accept-Encoding turns on, reads them back.
TEST_F(ReplyBound, TheTestServersGzipInflatesToItsText)
{
    testing_support::GzipWriter writer;
    writer.add("{\"data\":[\"tôi\",");
    writer.addRepeated('7', 1000);
    writer.addRepeated('\xFF', 0);
    writer.add("]}");
    m_server->setHandler([body = writer.finish()](const HttpRequest&) { return gzipped(body); });

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(m_server->address()))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->readAll().toStdString(), "{\"data\":[\"tôi\"," + std::string(1000, '7') + "]}");
    delete reply;
}

}  // namespace

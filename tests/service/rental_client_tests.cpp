#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include "common/diagnostics.h"
#include "service/rental_client.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using service::LookupOutcome;
using service::SentValue;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using Kind = LookupOutcome::Kind;
using Clock = std::chrono::steady_clock;

constexpr auto kShortLimit = 500ms;

HttpResponse page(int status, std::string contentType, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

class RentalClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server = HttpTestServer::start([this](const HttpRequest&) { return m_answer; });
        ASSERT_TRUE(m_server);
    }

    void answerWith(HttpResponse response)
    {
        m_server->setHandler([response](const HttpRequest&) { return response; });
    }

    std::string address() const { return m_server->address(); }

    HttpResponse m_answer = HttpResponse::json(R"({"data":[]})");
    std::unique_ptr<HttpTestServer> m_server;
};

TEST_F(RentalClient, LookupClassifiesRepliesAndWritesJsonOnly)
{
    const std::string rows = R"({"status":"success","data":[[1,"z","x","y","127.0.0.1:5555","2026-12-01","Đang thuê"]]})";
    struct Case {
        const char* name;
        HttpResponse response;
        Kind expected;
        bool written;
    };
    const std::vector<Case> cases = {
        {"empty data", HttpResponse::json(R"({"data":[]})"), Kind::No_re, true},
        {"status 500, empty data", HttpResponse::json(R"({"data":[]})", 500), Kind::No_re, true},
        {"rows", HttpResponse::json(rows), Kind::RentalList, true},
        {"status 404, rows", HttpResponse::json(rows, 404), Kind::RentalList, true},
        {"no data member", HttpResponse::json(R"({"status":"error","message":"sai token"})"), Kind::Sai_Token, true},
        {"json array", HttpResponse::json(R"([{"data":[]}])"), Kind::Sai_Token, true},
        {"json number", HttpResponse::json("42"), Kind::Sai_Token, true},
        {"html error page", page(502, "text/html", "<html><body>Bad Gateway</body></html>"), Kind::Sai_Token, false},
        {"empty body", page(200, "", ""), Kind::Sai_Token, false},
        {"closed without reply", HttpResponse::close(), Kind::Sai_Token, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerWith(c.response);
        testing_support::DiagnosticsCapture capture;
        const LookupOutcome outcome = service::Get_Data_thuephone(address(), "tok", 5s);
        EXPECT_EQ(outcome.kind, c.expected);
        const std::vector<std::string> written
            = c.written ? std::vector<std::string>{c.response.body} : std::vector<std::string>{};
        EXPECT_EQ(capture.lines(), written);
        if (c.expected == Kind::RentalList) {
            EXPECT_EQ(outcome.reply.value("data").toArray().size(), 1);
        }
    }
}

// A reply is echoed as one line whatever white space its JSON holds: line
// breaks between its tokens (or a lone carriage return, which a terminal
// takes as a return to the line's start) come out as \xNN, tabs as they are.
TEST_F(RentalClient, AReplyWithLineBreaksIsEchoedAsOneLine)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"line feed", "{\"data\":[],\n\"x\":\"New connection from ('10.0.0.9', 5555)\"}"},
        {"carriage return", "{\"data\":[],\r\"x\":\"forged\"}"},
        {"CRLF, tabs and a trailing line break", "{\r\n\t\"data\": [ ]\r\n}\r\n"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        answerWith(HttpResponse::json(body));
        testing_support::DiagnosticsCapture capture;
        EXPECT_EQ(service::Get_Data_thuephone(address(), "tok", 5s).kind, Kind::No_re);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{common::escapeControlCharacters(body)});
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].find_first_of("\r\n"), std::string::npos);
    }
}

TEST_F(RentalClient, EachCallSendsItsFormPost)
{
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"rental list", [this] { service::Get_Data_thuephone(address(), "abcXYZ019", 5s); },
         "t=api-get-maythue&tokensite=abcXYZ019"},
        {"rental list, empty token", [this] { service::Get_Data_thuephone(address(), "", 5s); },
         "t=api-get-maythue&tokensite="},
        {"notice", [this] { service::getNotice(address(), 5s); }, "t=api-get-thongbao"},
        {"expiry", [this] { service::getDaysLeft(address(), "abc-._~", 5s); },
         "t=api-get-ngay&tokensite=abc-._~"},
    };
    testing_support::DiagnosticsCapture quiet;
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        ASSERT_TRUE(m_server->waitForRequests(++seen, 5s));
        const HttpRequest request = m_server->requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/2T_modun/modun_post.php");
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        EXPECT_EQ(request.body, c.body);
    }
}

TEST_F(RentalClient, TheServiceDecodesExactlyTheToken)
{
    const std::vector<std::string> tokens = {
        "", "a&b=c", "x&tokensite=other", "a+b", "100%", "%41", "with space", " lead", "tôken-Đặng",
        "line\tbreak", "\xF0\x9F\x98\x80",
    };
    testing_support::DiagnosticsCapture quiet;
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        for (const bool expiry : {false, true}) {
            const std::size_t before = m_server->requests().size();
            if (expiry)
                service::getDaysLeft(address(), token, 5s);
            else
                service::Get_Data_thuephone(address(), token, 5s);
            ASSERT_TRUE(m_server->waitForRequests(before + 1, 5s));
            const auto fields = testing_support::decodeForm(m_server->requests().back().body);
            ASSERT_TRUE(fields);
            ASSERT_EQ(fields->size(), 2u);
            EXPECT_EQ(testing_support::formField(*fields, "t"), expiry ? "api-get-ngay" : "api-get-maythue");
            EXPECT_EQ(testing_support::formField(*fields, "tokensite"), token);
        }
    }
}

TEST_F(RentalClient, NoticeAndExpiryResults)
{
    struct Case {
        const char* name;
        HttpResponse response;
        std::optional<std::string> notice;
        std::optional<SentValue> daysLeft;
    };
    const std::vector<Case> cases = {
        {"notice text", HttpResponse::json(R"({"data":[{"content":"Bảo trì <b>22h</b>"}]})"),
         "Bảo trì <b>22h</b>", std::nullopt},
        {"notice number", HttpResponse::json(R"({"data":[{"content":7}]})"), "7", std::nullopt},
        {"notice missing content", HttpResponse::json(R"({"data":[{"id":7}]})"), std::nullopt, std::nullopt},
        {"days number", HttpResponse::json(R"({"data":[["k",3,"ok"]]})", 500), std::nullopt,
         SentValue{SentValue::Kind::Number, "3"}},
        {"days text", HttpResponse::json(R"({"data":[["k","02","ok"]]})"), std::nullopt,
         SentValue{SentValue::Kind::Text, "02"}},
        {"days without element 2", HttpResponse::json(R"({"data":[["k",1]]})"), std::nullopt, std::nullopt},
        {"html", page(200, "text/html", "<p>x</p>"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerWith(c.response);
        EXPECT_EQ(service::getNotice(address(), 5s), c.notice);
        EXPECT_EQ(service::getDaysLeft(address(), "k", 5s), c.daysLeft);
    }
}

TEST_F(RentalClient, RepliesAreDecodedByTheirDeclaredCharset)
{
    struct Case {
        const char* contentType;
        std::string body;
        std::string notice;
    };
    const std::vector<Case> cases = {
        {"application/json; charset=UTF-8", "{\"data\":[{\"content\":\"Th\xC3\xB4ng b\xC3\xA1o\"}]}",
         "Thông báo"},
        {"application/json", "{\"data\":[{\"content\":\"Th\xC3\xB4ng b\xC3\xA1o\"}]}", "Thông báo"},
        {"", "{\"data\":[{\"content\":\"Th\xC3\xB4ng b\xC3\xA1o\"}]}", "Thông báo"},
        {"application/json; charset=unknown-charset", "{\"data\":[{\"content\":\"\xC3\xB4\"}]}", "ô"},
        {"application/json; charset=ISO-8859-1", "{\"data\":[{\"content\":\"caf\xE9\"}]}", "café"},
        {"text/plain;charset=\"windows-1252\"", "{\"data\":[{\"content\":\"\x80 5\"}]}", "€ 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        answerWith(page(200, c.contentType, c.body));
        EXPECT_EQ(service::getNotice(address(), 5s), c.notice);
    }
}

TEST_F(RentalClient, AddressWithOrWithoutTrailingSlashReachesTheSamePath)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(m_server->port());
    for (const std::string& form : {base, base + "/", base + "//"}) {
        SCOPED_TRACE(form);
        const std::size_t before = m_server->requests().size();
        service::getNotice(form, 5s);
        ASSERT_TRUE(m_server->waitForRequests(before + 1, 5s));
        EXPECT_EQ(m_server->requests().back().target, "/2T_modun/modun_post.php");
    }
    EXPECT_EQ(service::serviceUrl("http://h/api/"), "http://h/api/2T_modun/modun_post.php");
}

TEST_F(RentalClient, ASilentServiceFailsEachCallWithinItsLimit)
{
    answerWith(HttpResponse::neverAnswer());
    testing_support::DiagnosticsCapture capture;
    struct Case {
        const char* name;
        std::function<bool()> fails;
    };
    const std::vector<Case> cases = {
        {"rental list", [this] { return service::Get_Data_thuephone(address(), "t", kShortLimit).kind == Kind::Sai_Token; }},
        {"notice", [this] { return !service::getNotice(address(), kShortLimit); }},
        {"expiry", [this] { return !service::getDaysLeft(address(), "t", kShortLimit); }},
    };
    // On this thread and on a plain std::thread: the limit's timer must run
    // on a thread that Qt did not start.
    for (const bool plainThread : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (plainThread ? ", plain thread" : ""));
            const auto start = Clock::now();
            bool failed = false;
            if (plainThread)
                std::thread([&] { failed = c.fails(); }).join();
            else
                failed = c.fails();
            const auto took = Clock::now() - start;
            EXPECT_TRUE(failed);
            EXPECT_GE(took, kShortLimit - 50ms);
            EXPECT_LT(took, kShortLimit + 3s);
        }
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RentalClient, ASilentServiceFailsWithinItsLimitWhilePostedWorkNeverStops)
{
    // LOAD TOKEN looks tokens up on the GUI thread while the workers of
    // earlier tokens post rows to it, so the call's loop may never find the
    // thread's queue empty. The limit must still end the call.
    answerWith(HttpResponse::neverAnswer());
    testing_support::DiagnosticsCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> waiting{0};
    std::thread poster([&] {
        while (!stop) {
            // A few posts ahead at most: always work queued, never a flood.
            if (waiting < 8) {
                ++waiting;
                QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { --waiting; }, Qt::QueuedConnection);
            } else {
                std::this_thread::yield();
            }
        }
    });
    const auto start = Clock::now();
    const bool failed = !service::getNotice(address(), kShortLimit);
    const auto took = Clock::now() - start;
    stop = true;
    poster.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(failed);
    EXPECT_LT(took, kShortLimit + 3s);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RentalClientWithoutService, NothingListeningFailsAtOnce)
{
    std::string address;
    {
        // A port that was just free and now has nobody listening on it.
        const auto gone = HttpTestServer::start([](const HttpRequest&) { return HttpResponse{}; });
        ASSERT_TRUE(gone);
        address = gone->address();
    }
    testing_support::DiagnosticsCapture capture;
    const auto start = Clock::now();
    EXPECT_EQ(service::Get_Data_thuephone(address, "t", 10s).kind, Kind::Sai_Token);
    EXPECT_FALSE(service::getNotice(address, 10s));
    EXPECT_FALSE(service::getDaysLeft(address, "t", 10s));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(service::Get_Data_thuephone("not an address", "t", 1s).kind, Kind::Sai_Token);
}

TEST_F(RentalClient, WorksFromPlainThreadsAtTheSameTime)
{
    // Each token gets its own answer back, so crossed replies would show.
    m_server->setHandler([](const HttpRequest& request) {
        const auto fields = testing_support::decodeForm(request.body);
        const std::string token = fields ? testing_support::formField(*fields, "tokensite").value_or("") : "";
        return HttpResponse::json("{\"data\":[[\"" + token + "\",\"" + token + "\",\"ok\"]]}");
    });
    constexpr int kThreads = 8;
    std::vector<std::optional<SentValue>> results(kThreads);
    std::vector<std::thread> threads;
    // The main thread only waits in join(): no event loop runs anywhere but
    // inside the calls themselves.
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, i, &results] {
            for (int round = 0; round < 3; ++round)
                results[i] = service::getDaysLeft(address(), "token" + std::to_string(i), 5s);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], (SentValue{SentValue::Kind::Text, "token" + std::to_string(i)}));
    }
}

TEST_F(RentalClient, WorksInsideTheRunningEventLoop)
{
    // As LOAD TOKEN does: a call from a handler that the GUI thread's event
    // loop runs.
    testing_support::DiagnosticsCapture quiet;
    Kind kind = Kind::RentalList;
    QTimer::singleShot(0, [&] {
        kind = service::Get_Data_thuephone(address(), "t", 5s).kind;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_EQ(kind, Kind::No_re);
}

}  // namespace

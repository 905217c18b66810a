#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "monitors/monitors.h"
#include "tests/monitors/recording_sleeper.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using testing_support::RecordingSleeper;
using testing_support::StopLoop;

std::string noticeReply(const std::string& contentJson)
{
    return R"({"data":[{"content":)" + contentJson + "}]}";
}

TEST(NoticeMonitor, ShowsTheNoticeBlanksOnFailureAndRecovers)
{
    // The service answers, fails twice, then answers again.
    const std::vector<HttpResponse> replies = {
        HttpResponse::json(noticeReply(R"("<b>Khuyến mãi</b>")")),
        HttpResponse::json("<html>502 Bad Gateway</html>", 502),
        HttpResponse::json(R"({"data":[{"title":"no content"}]})"),
        HttpResponse::json(noticeReply("42")),
    };
    std::atomic<std::size_t> call{0};
    auto server = HttpTestServer::start([&](const HttpRequest&) { return replies.at(call++); });
    ASSERT_TRUE(server);

    testing_support::DiagnosticsCapture capture;
    RecordingSleeper sleeper(replies.size());
    std::vector<std::string> shown;
    EXPECT_THROW(monitors::CheckTBNB(server->address(), sleeper.sleeper(),
                                     [&](const std::string& text) { shown.push_back(text); }),
                 StopLoop);

    EXPECT_EQ(shown, (std::vector<std::string>{"<b>Khuyến mãi</b>", "", "", "42"}));
    EXPECT_EQ(sleeper.waits(), (std::vector<long long>{600, 100, 100, 600}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"<b>Khuyến mãi</b>", "Lỗi", "Lỗi", "42"}));
    for (const HttpRequest& request : server->requests())
        EXPECT_EQ(request.body, "t=api-get-thongbao");
}

TEST(NoticeMonitor, ALongNoticeIsShownWholeAndEchoedCut)
{
    // 20,001 bytes; the echo's bound falls inside an "ô", so the cut moves
    // back to the character's start.
    std::string notice = "a";
    for (int i = 0; i < 10000; ++i)
        notice += "ô";
    auto server = HttpTestServer::start(
        [&](const HttpRequest&) { return HttpResponse::json(noticeReply("\"" + notice + "\"")); });
    ASSERT_TRUE(server);

    testing_support::DiagnosticsCapture capture;
    RecordingSleeper sleeper(1);
    std::vector<std::string> shown;
    EXPECT_THROW(monitors::CheckTBNB(server->address(), sleeper.sleeper(),
                                     [&](const std::string& text) { shown.push_back(text); }),
                 StopLoop);

    EXPECT_EQ(shown, std::vector<std::string>{notice});
    EXPECT_EQ(capture.lines(), std::vector<std::string>{notice.substr(0, 4095) + "… (20001 bytes in all)"});
}

// A notice holding line breaks is shown as sent, and echoed as one line.
TEST(NoticeMonitor, ANoticeWithLineBreaksIsEchoedAsOneLine)
{
    struct Case {
        const char* name;
        std::string json;    // the content as the reply's JSON writes it
        std::string notice;  // as shown
        std::string line;    // as echoed
    };
    const std::vector<Case> cases = {
        {"line feed", R"j("Khuyến mãi\nNew connection from ('10.0.0.9', 5555)")j",
         "Khuyến mãi\nNew connection from ('10.0.0.9', 5555)", "Khuyến mãi\\x0ANew connection from ('10.0.0.9', 5555)"},
        {"carriage return", R"("a\rb")", "a\rb", "a\\x0Db"},
        {"CRLF at the end", R"("a<br>b\r\n")", "a<br>b\r\n", "a<br>b\\x0D\\x0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = HttpTestServer::start(
            [&](const HttpRequest&) { return HttpResponse::json(noticeReply(c.json)); });
        ASSERT_TRUE(server);
        testing_support::DiagnosticsCapture capture;
        RecordingSleeper sleeper(1);
        std::vector<std::string> shown;
        EXPECT_THROW(monitors::CheckTBNB(server->address(), sleeper.sleeper(),
                                         [&](const std::string& text) { shown.push_back(text); }),
                     StopLoop);
        EXPECT_EQ(shown, std::vector<std::string>{c.notice});
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line});
    }
}

class ExpiryMonitor : public ::testing::Test {
protected:
    // Serves `daysFor(token)` as element 1 of the expiry reply; an empty
    // value makes the reply unusable for that token.
    void serve(std::function<std::string(const std::string& token)> daysFor)
    {
        m_server = HttpTestServer::start([daysFor](const HttpRequest& request) {
            const auto form = testing_support::decodeForm(request.body);
            const std::string token =
                form ? testing_support::formField(*form, "tokensite").value_or("") : "";
            const std::string days = daysFor(token);
            if (days.empty())
                return HttpResponse::json(R"({"data":[]})");
            return HttpResponse::json(R"({"data":[["k",)" + days + R"(,"on"]]})");
        });
        ASSERT_TRUE(m_server);
    }

    // Runs `passes` passes and returns every status text shown.
    std::vector<std::string> run(std::size_t passes)
    {
        RecordingSleeper sleeper(passes);
        std::vector<std::string> shown;
        EXPECT_THROW(monitors::CheckSTT(m_server->address(), m_programDir.path(), sleeper.sleeper(),
                                        [&](const std::string& text) { shown.push_back(text); }),
                     StopLoop);
        EXPECT_EQ(sleeper.waits(), std::vector<long long>(passes, 1000));
        return shown;
    }

    void writeTokens(const std::string& content) { m_programDir.writeFile("bin/token.txt", content); }

    testing_support::TempDir m_programDir{"vorna-expiry"};
    std::unique_ptr<HttpTestServer> m_server;
};

TEST_F(ExpiryMonitor, WarnsByTheDaysLeftAsTheServiceSentThem)
{
    struct Case {
        const char* days;
        const char* expected;  // empty: the status line stays unchanged
    };
    const Case cases[] = {
        {"0", "[***1234:SẮP HẾT HẠN, CÒN 0 NGÀY]"},
        {"2", "[***1234:SẮP HẾT HẠN, CÒN 2 NGÀY]"},
        {"3", ""},
        {"-1", "[***1234:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        {R"("02")", "[***1234:SẮP HẾT HẠN, CÒN 02 NGÀY]"},
        {R"(" +1 ")", "[***1234:SẮP HẾT HẠN, CÒN  +1  NGÀY]"},
        {R"("2.0")", ""},
        {R"("2026-12-01")", "[***1234:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]"},
        {"null", ""},
    };
    writeTokens("abc1234\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        serve([&](const std::string&) { return std::string(c.days); });
        const std::vector<std::string> shown = run(1);
        if (*c.expected)
            EXPECT_EQ(shown, std::vector<std::string>{c.expected});
        else
            EXPECT_TRUE(shown.empty());
    }
}

TEST_F(ExpiryMonitor, TheLastWarningOfAPassStaysAndNothingClearsIt)
{
    writeTokens("tokenA\nok-token\ntokenB\nbroken\n");
    std::atomic<int> pass{0};
    serve([&](const std::string& token) -> std::string {
        if (token == "tokenA")
            return "1";
        if (token == "tokenB")
            return pass.load() == 0 ? "-3" : "9";  // renewed after the first pass
        if (token == "broken") {
            ++pass;
            return "";
        }
        return "30";
    });
    const std::vector<std::string> shown = run(2);
    EXPECT_EQ(shown, (std::vector<std::string>{"[**kenA:SẮP HẾT HẠN, CÒN 1 NGÀY]",
                                               "[**kenB:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]",
                                               "[**kenA:SẮP HẾT HẠN, CÒN 1 NGÀY]"}));
}

TEST_F(ExpiryMonitor, AMissingTokenFileChecksNothingAndKeepsItsRhythm)
{
    serve([](const std::string&) { return std::string("0"); });
    EXPECT_TRUE(run(3).empty());
    EXPECT_TRUE(m_server->requests().empty());
}

}  // namespace

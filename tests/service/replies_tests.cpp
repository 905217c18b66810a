#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonArray>

#include "service/json_text.h"
#include "service/replies.h"

namespace {

using service::LookupOutcome;
using service::SentValue;
using Kind = LookupOutcome::Kind;

TEST(JsonText, RendersValuesAsSent)
{
    struct Case {
        const char* json;
        SentValue expected;
    };
    const std::vector<Case> cases = {
        {R"("abc")", {SentValue::Kind::Text, "abc"}},
        {R"("  02 ")", {SentValue::Kind::Text, "  02 "}},
        {R"("Đang thuê <b>x</b>")", {SentValue::Kind::Text, "Đang thuê <b>x</b>"}},
        {R"("")", {SentValue::Kind::Text, ""}},
        {"3", {SentValue::Kind::Number, "3"}},
        {"3.0", {SentValue::Kind::Number, "3"}},
        {"-1", {SentValue::Kind::Number, "-1"}},
        {"0", {SentValue::Kind::Number, "0"}},
        {"2.5", {SentValue::Kind::Number, "2.5"}},
        {"0.1", {SentValue::Kind::Number, "0.1"}},
        {"1e3", {SentValue::Kind::Number, "1000"}},
        {"12345678901", {SentValue::Kind::Number, "12345678901"}},
        // Every digit of a whole number, beyond 2^53 too.
        {"9007199254740993", {SentValue::Kind::Number, "9007199254740993"}},
        {"-9007199254740993", {SentValue::Kind::Number, "-9007199254740993"}},
        {"9223372036854775807", {SentValue::Kind::Number, "9223372036854775807"}},
        {"-9223372036854775808", {SentValue::Kind::Number, "-9223372036854775808"}},
        // Beyond 64 bits: read as the text of its digits.
        {"12345678901234567890", {SentValue::Kind::Text, "12345678901234567890"}},
        {"-9223372036854775809", {SentValue::Kind::Text, "-9223372036854775809"}},
        {"[11111111111117777]", {SentValue::Kind::Other, "[11111111111117777]"}},
        {R"({"b": [9007199254740993, 2.5, "q\"7"], "a": {"k": -9007199254740993}})",
         {SentValue::Kind::Other, R"({"a":{"k":-9007199254740993},"b":[9007199254740993,2.5,"q\"7"]})"}},
        {"1e300", {SentValue::Kind::Number, "1e+300"}},
        {"true", {SentValue::Kind::Other, "true"}},
        {"false", {SentValue::Kind::Other, "false"}},
        {"null", {SentValue::Kind::Other, ""}},
        {R"([1, "a"])", {SentValue::Kind::Other, R"([1,"a"])"}},
        {R"({"k": 1})", {SentValue::Kind::Other, R"({"k":1})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<QJsonValue> value = service::parseJson(c.json);
        ASSERT_TRUE(value);
        EXPECT_EQ(service::sentValue(*value), c.expected);
        EXPECT_EQ(service::renderJsonValue(*value), c.expected.text);
    }
    EXPECT_EQ(service::renderJsonValue(QJsonValue(QJsonValue::Undefined)), "");
}

TEST(JsonText, ParsesExactlyOneValue)
{
    struct Case {
        const char* text;
        bool json;
    };
    const std::vector<Case> cases = {
        {"{}", true},         {" [1] \r\n", true}, {"42", true},      {"\"x\"", true},
        {"null", true},       {"", false},         {"   ", false},    {"1,2", false},
        {"<html></html>", false}, {"{} x", false}, {"{\"a\":}", false}, {"[1]]", false},
        {"1\n],[2", false},
        // Quoting a wide whole number never makes JSON of what is not.
        {"{12345678901234567890: 1}", false}, {"[012345678901234567890]", false},
        {"[12345678901234567890 1]", false},  {"[-12345678901234567890]", true},
        // Qt's reader takes a number without digits before its point (found
        // by fuzzing); a wide integer after the point is part of it.
        {".999999999999999999999", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service::parseJson(c.text).has_value(), c.json);
    }
    // Beyond what a double holds, Qt's reader refuses the number; quoted it
    // would pass.
    EXPECT_FALSE(service::parseJson("[" + std::string(400, '9') + "]").has_value());
}

TEST(RentalReply, Classifies)
{
    struct Case {
        const char* text;
        Kind expected;
    };
    const std::vector<Case> cases = {
        {R"({"data":[]})", Kind::No_re},
        {R"({"status":"success","data":[ ]})", Kind::No_re},
        {R"({"data":[[1,"a","b","c","h:1","x","y"]]})", Kind::RentalList},
        {R"({"data":[[]]})", Kind::RentalList},
        {R"({"data":{}})", Kind::RentalList},
        {R"({"data":"none"})", Kind::RentalList},
        {R"({"data":null})", Kind::RentalList},
        {R"({})", Kind::Sai_Token},
        {R"({"status":"error","message":"sai token"})", Kind::Sai_Token},
        {R"({"Data":[]})", Kind::Sai_Token},
        {"[]", Kind::Sai_Token},
        {R"([{"data":[]}])", Kind::Sai_Token},
        {"42", Kind::Sai_Token},
        {R"("data")", Kind::Sai_Token},
        {"<html><body>502 Bad Gateway</body></html>", Kind::Sai_Token},
        {"", Kind::Sai_Token},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LookupOutcome outcome = service::classifyRentalReply(std::string_view(c.text));
        EXPECT_EQ(outcome.kind, c.expected);
        EXPECT_EQ(outcome.reply.contains("data"), c.expected == Kind::RentalList)
            << "only a rental list carries the reply";
    }
}

TEST(NoticeReply, ReadsTheContentOfTheFirstElement)
{
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"data":[{"content":"Xin chào <b>bạn</b>"}]})", "Xin chào <b>bạn</b>"},
        {R"({"data":[{"id":1,"content":""},{"content":"second"}]})", ""},
        {R"({"data":[{"content":42}]})", "42"},
        {R"({"data":[{"content":2.5}]})", "2.5"},
        {R"({"data":[{"content":9007199254740993}]})", "9007199254740993"},
        {R"({"data":[{"content":[11111111111117777]}]})", "[11111111111117777]"},
        {R"({"data":[{"content":true}]})", "true"},
        {R"({"data":[{"content":null}]})", ""},
        {R"({"data":[{"content":["a",1]}]})", R"(["a",1])"},
        {R"({"data":[{"text":"x"}]})", std::nullopt},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":{"0":{"content":"x"}}})", std::nullopt},
        {R"({"data":[["content"]]})", std::nullopt},
        {R"({"content":"x"})", std::nullopt},
        {R"([{"content":"x"}])", std::nullopt},
        {"<html>Lỗi</html>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service::readNotice(c.text), c.expected);
    }
}

TEST(ExpiryReply, ReadsSoNgayAsSentAndRequiresElementTwo)
{
    struct Case {
        const char* text;
        std::optional<SentValue> expected;
    };
    const std::vector<Case> cases = {
        {R"({"data":[["k",5,"active"]]})", SentValue{SentValue::Kind::Number, "5"}},
        {R"({"data":[["k","02","active"]]})", SentValue{SentValue::Kind::Text, "02"}},
        {R"({"data":[["k",-1,"active"]]})", SentValue{SentValue::Kind::Number, "-1"}},
        {R"({"data":[["k",-9007199254740993,"active"]]})", SentValue{SentValue::Kind::Number, "-9007199254740993"}},
        {R"({"data":[["k","2026-12-01","active"]]})", SentValue{SentValue::Kind::Text, "2026-12-01"}},
        {R"({"data":[["k",3,null]]})", SentValue{SentValue::Kind::Number, "3"}},
        {R"({"data":[["k",null,"x","extra"]]})", SentValue{SentValue::Kind::Other, ""}},
        {R"({"data":[["k",5]]})", std::nullopt},
        {R"({"data":[["k"]]})", std::nullopt},
        {R"({"data":[{"1":5,"2":"x"}]})", std::nullopt},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":"k,5,x"})", std::nullopt},
        {R"({})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service::readDaysLeft(c.text), c.expected);
    }
}

}  // namespace

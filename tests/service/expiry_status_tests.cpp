#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/expiry_status.h"

namespace {

using service::SentValue;

TEST(MaskToken, HidesAllButTheLastFourCharacters)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {"abcd", "abcd"},
        {"abcde", "*bcde"},
        {"ABCDEFGH", "****EFGH"},
        {"  ab", "  ab"},
        {"tôkênĐ12", "****nĐ12"},
        {"Đêm", "Đêm"},
    };
    for (const auto& [token, masked] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(service::maskToken(token), masked);
    }
}

TEST(ExpiryStatus, WarnsOnExpiredAndExpiringTokens)
{
    const std::string expired = "[****EFGH:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]";
    const auto expiring = [](const std::string& count) {
        return "[****EFGH:SẮP HẾT HẠN, CÒN " + count + " NGÀY]";
    };
    struct Case {
        SentValue soNgay;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{SentValue::Kind::Number, "0"}, expiring("0")},
        {{SentValue::Kind::Text, "0"}, expiring("0")},
        {{SentValue::Kind::Number, "2"}, expiring("2")},
        {{SentValue::Kind::Number, "1"}, expiring("1")},
        {{SentValue::Kind::Number, "3"}, std::nullopt},
        {{SentValue::Kind::Number, "30"}, std::nullopt},
        {{SentValue::Kind::Number, "-1"}, expired},
        {{SentValue::Kind::Text, "-1"}, expired},
        {{SentValue::Kind::Number, "-0.5"}, expired},
        {{SentValue::Kind::Text, "02"}, expiring("02")},
        {{SentValue::Kind::Text, " +2 "}, expiring(" +2 ")},
        {{SentValue::Kind::Text, "\t1"}, expiring("\t1")},
        {{SentValue::Kind::Text, "2.0"}, std::nullopt},
        {{SentValue::Kind::Number, "1.5"}, std::nullopt},
        {{SentValue::Kind::Number, "1e+20"}, std::nullopt},
        {{SentValue::Kind::Text, "99999999999999999999999"}, std::nullopt},
        {{SentValue::Kind::Text, "2026-12-01"}, expired},
        {{SentValue::Kind::Text, "hết"}, std::nullopt},
        {{SentValue::Kind::Text, ""}, std::nullopt},
        {{SentValue::Kind::Text, "+"}, std::nullopt},
        {{SentValue::Kind::Text, "2 ngày"}, std::nullopt},
        {{SentValue::Kind::Other, "true"}, std::nullopt},
        {{SentValue::Kind::Other, ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.soNgay.text + "\"");
        EXPECT_EQ(service::expiryStatusText(c.soNgay, "ABCDEFGH"), c.expected);
    }
}

TEST(ExpiryStatus, ShortTokensAreShownWhole)
{
    const SentValue one{SentValue::Kind::Number, "1"};
    EXPECT_EQ(service::expiryStatusText(one, "abcd"), "[abcd:SẮP HẾT HẠN, CÒN 1 NGÀY]");
    EXPECT_EQ(service::expiryStatusText(one, ""), "[:SẮP HẾT HẠN, CÒN 1 NGÀY]");
    const SentValue gone{SentValue::Kind::Number, "-3"};
    EXPECT_EQ(service::expiryStatusText(gone, "ab"), "[ab:ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]");
}

}  // namespace

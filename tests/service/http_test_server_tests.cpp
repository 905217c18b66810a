#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(FormDecoding, DecodesFieldsInOrder)
{
    struct Case {
        const char* body;
        std::optional<Fields> expected;
    };
    const std::vector<Case> cases = {
        {"", Fields{}},
        {"t=api-get-thongbao", Fields{{"t", "api-get-thongbao"}}},
        {"t=a&tokensite=", Fields{{"t", "a"}, {"tokensite", ""}}},
        {"k=a%26b%3Dc", Fields{{"k", "a&b=c"}}},
        {"k=a+b%2B%20", Fields{{"k", "a b+ "}}},
        {"k=t%C3%B4%c3%b4", Fields{{"k", "t\xC3\xB4\xC3\xB4"}}},
        {"flag&k=1=2", Fields{{"flag", ""}, {"k", "1=2"}}},
        {"a=1&&b=2", Fields{{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"k=100%", std::nullopt},
        {"k=%4", std::nullopt},
        {"k=%zz", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(testing_support::decodeForm(c.body), c.expected);
    }
    const Fields fields = {{"t", "x"}, {"t", "y"}};
    EXPECT_EQ(testing_support::formField(fields, "t"), "x");
    EXPECT_EQ(testing_support::formField(fields, "u"), std::nullopt);
}

TEST(HttpTestServer, RefusesAnAddressItCannotBind)
{
    std::string error;
    EXPECT_FALSE(testing_support::HttpTestServer::start({}, "not-an-address", 0, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

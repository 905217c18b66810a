#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "service/rental_rows.h"

namespace {

using service::MalformedRow;
using service::PhoneRow;
using service::RemoteEndpoint;

QJsonObject reply(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

TEST(RemoteEndpoint, ReadsHostAndPort)
{
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    using Pair = std::pair<std::string, std::uint16_t>;
    const std::vector<Case> cases = {
        {"127.0.0.1:5555", Pair{"127.0.0.1", 5555}},
        {"phone.invalid:1", Pair{"phone.invalid", 1}},
        {"h:65535", Pair{"h", 65535}},
        {"h: +80 ", Pair{"h", 80}},
        {"h:\t0080", Pair{"h", 80}},
        {" h :80", Pair{" h ", 80}},
        {"h:0", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:99999999999999999999", std::nullopt},
        {"h:-1", std::nullopt},
        {"h:+-1", std::nullopt},
        {"h:++1", std::nullopt},
        {"h:8 0", std::nullopt},
        {"h:80a", std::nullopt},
        {"h:0x50", std::nullopt},
        {"h:", std::nullopt},
        {"h: + ", std::nullopt},
        {":80", std::nullopt},
        {"h", std::nullopt},
        {"h:80:1", std::nullopt},
        {"::1:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<RemoteEndpoint> endpoint = service::parseRemoteEndpoint(c.text);
        ASSERT_EQ(endpoint.has_value(), c.expected.has_value());
        if (endpoint) {
            EXPECT_EQ(endpoint->host, c.expected->first);
            EXPECT_EQ(endpoint->port, c.expected->second);
        }
    }
}

TEST(RentalRows, DerivesEachRowInOrder)
{
    struct Case {
        const char* row;
        std::optional<PhoneRow> expected;  // nothing: malformed
    };
    const std::vector<Case> cases = {
        {R"([0,"z","x","y","127.0.0.1:5555","2026-12-01","Đang thuê"])",
         PhoneRow{"x-y-z", "127.0.0.1", 5555, "2026-12-01", "Đang thuê"}},
        {R"(["k","Máy 1","SM","A52","phone.invalid: +7001 ",7,null,"extra"])",
         PhoneRow{"SM-A52-Máy 1", "phone.invalid", 7001, "7", ""}},
        {R"([0,"","","","h:1",true,{"a":1}])", PhoneRow{"--", "h", 1, "true", R"({"a":1})"}},
        {R"([0,"z","x","y","h:1","e"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"0":0,"1":"z"})", std::nullopt},
        {R"("127.0.0.1:5555")", std::nullopt},
        {R"([0,1,"x","y","h:1","e","s"])", std::nullopt},
        {R"([0,"z",null,"y","h:1","e","s"])", std::nullopt},
        {R"([0,"z","x",["y"],"h:1","e","s"])", std::nullopt},
        {R"([0,"z","x","y","h1","e","s"])", std::nullopt},
        {R"([0,"z","x","y",5555,"e","s"])", std::nullopt},
        {R"([0,"z","x","y","h:0","e","s"])", std::nullopt},
        {R"([0,"z","x","y","h:70000","e","s"])", std::nullopt},
        {R"([0,"z","x","y","h:1:2","e","s"])", std::nullopt},
        {R"([0,"z","x","y",":1","e","s"])", std::nullopt},
    };

    // All cases in one reply, so order and indexes are checked too, and a
    // malformed row does not stop the rows after it.
    std::string data = "{\"data\":[";
    for (std::size_t i = 0; i < cases.size(); ++i)
        data += (i ? "," : "") + std::string(cases[i].row);
    data += "]}";
    const service::RentalRows rows = service::deriveRows(reply(data.c_str()));
    EXPECT_TRUE(rows.dataProblem.empty());
    ASSERT_EQ(rows.rows.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].row);
        if (cases[i].expected) {
            ASSERT_TRUE(std::holds_alternative<PhoneRow>(rows.rows[i]));
            EXPECT_EQ(std::get<PhoneRow>(rows.rows[i]), *cases[i].expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<MalformedRow>(rows.rows[i]));
            EXPECT_EQ(std::get<MalformedRow>(rows.rows[i]).index, i);
            EXPECT_FALSE(std::get<MalformedRow>(rows.rows[i]).reason.empty());
        }
    }
}

TEST(RentalRows, DataThatIsNoArrayGivesNoRowsAndAReason)
{
    for (const char* json : {R"({"data":{}})", R"({"data":"x"})", R"({"data":null})", R"({})"}) {
        SCOPED_TRACE(json);
        const service::RentalRows rows = service::deriveRows(reply(json));
        EXPECT_TRUE(rows.rows.empty());
        EXPECT_FALSE(rows.dataProblem.empty());
    }
    const service::RentalRows empty = service::deriveRows(reply(R"({"data":[]})"));
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_TRUE(empty.dataProblem.empty());
}

}  // namespace

#include <algorithm>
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
        // Hosts that are not plain host names or addresses.
        {R"([0,"z","x","y","127.0.0.1\u0000.evil.example:5555","e","s"])", std::nullopt},
        {R"([0,"z","x","y","phone one:5555","e","s"])", std::nullopt},
        {R"([0,"z","x","y"," 127.0.0.1:5555","e","s"])", std::nullopt},
        {R"([0,"z","x","y","127.0.0.1\t:5555","e","s"])", std::nullopt},
        {R"([0,"z","x","y","127.1:5555","e","s"])", std::nullopt},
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

TEST(PlainHost, OnlyDottedAddressesAndHostNamesPass)
{
    struct Case {
        std::string host;
        bool plain;
    };
    const std::string label63(63, 'a');
    // 4 labels of 63 and a dot between each: 255 characters; the first cut
    // down to 61 gives exactly 253.
    const std::string longest = label63.substr(0, 61) + "." + label63 + "." + label63 + "." + label63;
    const std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.20.30.40", true},
        {"phone.invalid", true},
        {"localhost", true},
        {"h", true},
        {"Phone-7.Rent1.example", true},
        {"3com.example", true},
        {"xn--bcher-kva.example", true},
        {label63 + ".example", true},
        {longest, true},
        {"a" + longest, false},  // 254 characters
        {std::string(64, 'a') + ".example", false},
        {"", false},
        {"256.0.0.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.0.0.1", false},
        {"017.0.0.1", false},
        {"00.0.0.1", false},
        {"1.2.3.0x4", false},
        {"example.123", false},
        {"-phone.example", false},
        {"phone-.example", false},
        {"phone..example", false},
        {".example", false},
        {"example.", false},
        {"phone_1.example", false},
        {"phone one", false},
        {" phone", false},
        {"phone\t", false},
        {std::string("127.0.0.1\0.evil.example", 23), false},
        {"ph\x7f" "one", false},
        {"ph\n" "one", false},
        {"điện-thoại.example", false},
        {"[::1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(service::isPlainHost(c.host), c.plain);
    }
}

TEST(RentalRows, EachTextOfARowIsBounded)
{
    const std::string atBound(service::kMaxRowTextBytes, 'n');
    const std::string pastBound(service::kMaxRowTextBytes + 1, 'n');
    // Element 1 to 6 in turn holds `text` where a short text would pass.
    const auto rowWith = [](int element, const std::string& text) {
        std::vector<std::string> cells = {"0", "\"z\"", "\"x\"", "\"y\"", "\"h:1\"", "\"e\"", "\"s\""};
        cells[static_cast<std::size_t>(element)] = element == 4 ? "\"" + text + ".example:1\"" : "\"" + text + "\"";
        std::string row = "[";
        for (std::size_t i = 0; i < cells.size(); ++i)
            row += (i ? "," : "") + cells[i];
        return row + "]";
    };
    for (int element = 1; element <= 6; ++element) {
        SCOPED_TRACE(element);
        const std::string data = "{\"data\":[" + rowWith(element, atBound.substr(0, element == 4 ? 60 : atBound.size()))
            + "," + rowWith(element, pastBound) + "]}";
        const service::RentalRows rows = service::deriveRows(reply(data.c_str()));
        ASSERT_EQ(rows.rows.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<PhoneRow>(rows.rows[0]));
        ASSERT_TRUE(std::holds_alternative<MalformedRow>(rows.rows[1]));
        EXPECT_NE(std::get<MalformedRow>(rows.rows[1]).reason.find("element " + std::to_string(element) + " is longer"),
                  std::string::npos)
            << std::get<MalformedRow>(rows.rows[1]).reason;
    }
    // Elements 5 and 6 at the bound are kept whole.
    const std::string data = "{\"data\":[[0,\"z\",\"x\",\"y\",\"h:1\",\"" + atBound + "\",\"" + atBound + "\"]]}";
    const service::RentalRows rows = service::deriveRows(reply(data.c_str()));
    ASSERT_EQ(rows.rows.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<PhoneRow>(rows.rows[0]));
    EXPECT_EQ(std::get<PhoneRow>(rows.rows[0]).HetHan, atBound);
    EXPECT_EQ(std::get<PhoneRow>(rows.rows[0]).TrangThai, atBound);
}

TEST(RentalRows, RowsPastTheBoundAreCountedNotDerived)
{
    struct Case {
        std::size_t sent;
        std::size_t derived;
        std::size_t past;
    };
    const Case cases[] = {
        {service::kMaxRowsPerReply - 1, service::kMaxRowsPerReply - 1, 0},
        {service::kMaxRowsPerReply, service::kMaxRowsPerReply, 0},
        {service::kMaxRowsPerReply + 1, service::kMaxRowsPerReply, 1},
        {100000, service::kMaxRowsPerReply, 100000 - service::kMaxRowsPerReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        std::string data = "{\"data\":[";
        for (std::size_t i = 0; i < c.sent; ++i)
            data += std::string(i ? "," : "") + R"([0,"z","x","y","10.0.0.1:)" + std::to_string(i % 65535 + 1) + R"(","e","s"])";
        data += "]}";
        const service::RentalRows rows = service::deriveRows(reply(data.c_str()));
        ASSERT_EQ(rows.rows.size(), c.derived);
        EXPECT_EQ(rows.rowsPastBound, c.past);
        EXPECT_EQ(std::get<PhoneRow>(rows.rows.back()).remotePort, (c.derived - 1) % 65535 + 1);
    }
}

// A skipped row's reason is written as one diagnostic line: whatever the
// row holds, the line is short and has no line break or control character.
TEST(RentalRows, ReasonsQuoteAShortPieceOnOneLine)
{
    const std::string huge(100000, 'q');
    const std::vector<std::string> rows = {
        "[\"" + huge + "\"]",
        "[0,1,\"" + huge + "\",\"y\",\"h:1\",\"e\",\"s\"]",
        R"([0,"z","x","y","h:1\n\r\u0000\u001b[31m","e","s"])",
        R"([0,"z","x","y","a\nb:1","e","s"])",
        "[0,\"z\",\"x\",\"y\",\"" + std::string(300, 'h') + ":1\",\"e\",\"s\"]",
        "[0,\"z\",\"x\",\"y\",\"h:1\",\"e\",\"" + huge + "\"]",
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row.substr(0, 80));
        const std::string data = "{\"data\":[" + row + "]}";
        const service::RentalRows derived = service::deriveRows(reply(data.c_str()));
        ASSERT_EQ(derived.rows.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<MalformedRow>(derived.rows[0]));
        const std::string& reason = std::get<MalformedRow>(derived.rows[0]).reason;
        EXPECT_LT(reason.size(), 4 * service::kMaxQuotedBytes + 100) << reason;
        EXPECT_TRUE(std::none_of(reason.begin(), reason.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            << reason;
    }
    const std::string data = R"({"data":[[0,"z","x","y","a\nb:1","e","s"]]})";
    EXPECT_NE(std::get<MalformedRow>(service::deriveRows(reply(data.c_str())).rows[0]).reason.find("a\\x0Ab:1"),
              std::string::npos);
    const std::string notArray = "{\"data\":\"" + huge + "\"}";
    const service::RentalRows noRows = service::deriveRows(reply(notArray.c_str()));
    EXPECT_LT(noRows.dataProblem.size(), service::kMaxQuotedBytes + 100);
    EXPECT_NE(noRows.dataProblem.find("(100000 bytes in all)"), std::string::npos) << noRows.dataProblem;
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

#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/adb/fake_adb.h"
#include "tests/app/window_fixture.h"
#include "tests/relay/loopback_peers.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using testing_support::WindowFixture;

std::string row(const std::string& x, const std::string& y, const std::string& z,
                const std::string& endpointJson)
{
    return R"(["key",")" + x + R"(",")" + y + R"(",")" + z + R"(",)" + endpointJson
         + R"(,"2026-12-31",1])";
}

class LoadToken : public ::testing::Test {
protected:
    void SetUp() override
    {
        // adb's stand-in really connects to each endpoint it is told to,
        // sends "ping" and logs the endpoint with what came back, so the log
        // shows that the relay was listening when adb was told to connect and
        // that the connection was then served all the way to the phone.
        const std::string adb = adb_testing::installStandInAdb(m_adbDir.path());
        m_adbDir.writeFile("ADB/probe", "");
        m_server = HttpTestServer::start([this](const HttpRequest& request) {
            const std::string token = tokenOf(request);
            std::lock_guard<std::mutex> lock(m_rentalsLock);
            const auto rows = m_rentals.find(token);
            if (rows == m_rentals.end())
                return HttpResponse::json(R"({"message":"sai token"})");
            return HttpResponse::json(R"({"data":[)" + rows->second + "]}");
        });
        ASSERT_TRUE(m_server);
        m_window = std::make_unique<WindowFixture>([this, adb](Environment& environment) {
            environment.programDir = QString::fromStdString(m_programDir.path());
            environment.serviceAddress = QString::fromStdString(m_server->address());
            environment.adbProgram = QString::fromStdString(adb);
        });
    }

    static std::string tokenOf(const HttpRequest& request)
    {
        const auto form = testing_support::decodeForm(request.body);
        return form ? testing_support::formField(*form, "tokensite").value_or("?") : "?";
    }

    // The tokens of the rental-list lookups so far, in arrival order (the
    // window's notice and expiry monitors call the same service).
    std::vector<std::string> rentalLookups() const
    {
        std::vector<std::string> tokens;
        for (const HttpRequest& request : m_server->requests()) {
            if (request.body.rfind("t=api-get-maythue&", 0) == 0)
                tokens.push_back(tokenOf(request));
        }
        return tokens;
    }

    // Waits until `count` rental-list lookups have arrived.
    bool waitForLookups(std::size_t count)
    {
        return WindowFixture::processUntil([&] { return rentalLookups().size() >= count; }, 10000);
    }

    std::string phone(std::size_t index) const
    {
        return "\"127.0.0.1:" + std::to_string(m_phones[index].port()) + "\"";
    }

    void writeTokens(const std::string& content) { m_programDir.writeFile("bin/token.txt", content); }

    Ui_MainWindow& ui() { return *m_window->ui; }
    QTableWidget* table() { return m_window->ui->tableWidget; }

    // Waits until the table lists `count` rows.
    bool waitForRows(int count)
    {
        return WindowFixture::processUntil([&] { return table()->rowCount() >= count; }, 10000);
    }

    // Waits until adb's stand-in has logged `count` connects; returns them sorted.
    std::vector<std::string> waitForConnects(std::size_t count)
    {
        std::vector<std::string> lines;
        WindowFixture::processUntil([&] {
            lines.clear();
            std::ifstream log(m_adbDir.path() + "/ADB/connects.log");
            for (std::string line; std::getline(log, line);)
                lines.push_back(line);
            return lines.size() >= count;
        }, 15000);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::map<std::string, std::vector<std::string>> tableByName()
    {
        std::map<std::string, std::vector<std::string>> rows;
        for (int r = 0; r < table()->rowCount(); ++r) {
            std::vector<std::string>& cells = rows[table()->item(r, 0)->text().toStdString()];
            for (int c = 1; c < 4; ++c)
                cells.push_back(table()->item(r, c)->text().toStdString());
        }
        return rows;
    }

    relay_testing::EchoServer m_phones[3];
    testing_support::TempDir m_programDir{"vorna-load"};
    testing_support::TempDir m_adbDir{"vorna-load-adb"};
    // The server's threads read it while a test sets it.
    void setRentals(std::map<std::string, std::string> rentals)
    {
        std::lock_guard<std::mutex> lock(m_rentalsLock);
        m_rentals = std::move(rentals);
    }

    std::mutex m_rentalsLock;
    std::map<std::string, std::string> m_rentals;
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<WindowFixture> m_window;
};

TEST_F(LoadToken, EveryRentedPhoneGetsARelayARowARecordAndAnAdbConnect)
{
    writeTokens("t1\nt2\nt3\n");
    setRentals({
        {"t1", row("x", "y", "z", phone(0)) + "," + row("a", "b", "c", phone(1))},
        {"t2", row("1", "2", "3", phone(2))},
        {"t3", ""},
    });
    testing_support::DiagnosticsCapture capture;
    ui().SetWord();
    ASSERT_TRUE(waitForRows(3));

    // The lookups ran in file order (the liveness monitor adds one more
    // lookup of the first token).
    std::vector<std::string> tokens = rentalLookups();
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), "t1"), 2);
    tokens.erase(std::remove(tokens.begin(), tokens.end(), "t1"), tokens.end());
    EXPECT_EQ(tokens, (std::vector<std::string>{"t2", "t3"}));

    const auto rows = tableByName();
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(rows.count("y-z-x"));
    ASSERT_TRUE(rows.count("b-c-a"));
    ASSERT_TRUE(rows.count("2-3-1"));
    EXPECT_EQ(rows.at("y-z-x")[1], "2026-12-31");
    EXPECT_EQ(rows.at("y-z-x")[2], "1");

    const std::vector<std::string> t1 = ui().LISTDE.endpointsOf("t1");
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1[0], rows.at("y-z-x")[0]);
    EXPECT_EQ(t1[1], rows.at("b-c-a")[0]);
    EXPECT_EQ(ui().LISTDE.endpointsOf("t2"), std::vector<std::string>{rows.at("2-3-1")[0]});
    EXPECT_TRUE(ui().LISTDE.endpointsOf("t3").empty());

    std::vector<std::string> expectedConnects;
    for (const auto& [name, cells] : rows) {
        EXPECT_EQ(cells[0].rfind("127.0.0.2:", 0), 0u) << cells[0];
        expectedConnects.push_back(cells[0] + " ping");
    }
    std::sort(expectedConnects.begin(), expectedConnects.end());
    EXPECT_EQ(waitForConnects(3), expectedConnects);

    const std::string opened = capture.waitForLineStartingWith(t1[0] + "  -  ");
    EXPECT_EQ(opened, t1[0] + "  -  127.0.0.1:" + std::to_string(m_phones[0].port()));
}

TEST_F(LoadToken, PressingTwiceOpensEveryPhoneAgainOnNewPorts)
{
    writeTokens("t1\n");
    setRentals({{"t1", row("x", "y", "z", phone(0))}});
    ui().SetWord();
    ASSERT_TRUE(waitForRows(1));
    ui().SetWord();
    ASSERT_TRUE(waitForRows(2));

    const std::vector<std::string> endpoints = ui().LISTDE.endpointsOf("t1");
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_NE(endpoints[0], endpoints[1]);
    EXPECT_EQ(table()->item(0, 0)->text(), table()->item(1, 0)->text());
    EXPECT_EQ(waitForConnects(2).size(), 2u);
    EXPECT_TRUE(m_phones[0].waitAccepted(2));
}

TEST_F(LoadToken, AMalformedRowIsPassedOverAndTheOthersAreServed)
{
    writeTokens("t1\n");
    const std::string spacedPort = "\"127.0.0.1: +" + std::to_string(m_phones[1].port()) + " \"";
    setRentals({{"t1", row("x", "first", "z", phone(0)) + "," + row("x", "bad", "z", "\"no-port-here\"")
                            + "," + row("x", "third", "z", spacedPort) + R"(,["too","short"])"}});
    testing_support::DiagnosticsCapture capture;
    ui().SetWord();
    ASSERT_TRUE(waitForRows(2));
    EXPECT_EQ(waitForConnects(2).size(), 2u);

    const auto rows = tableByName();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.count("first-z-x"));
    EXPECT_TRUE(rows.count("third-z-x"));
    EXPECT_EQ(ui().LISTDE.endpointsOf("t1").size(), 2u);

    EXPECT_NE(capture.waitForLineStartingWith("Row 1 skipped: "), "");
    EXPECT_NE(capture.waitForLineStartingWith("Row 3 skipped: "), "");
    const std::string third = rows.at("third-z-x")[0];
    EXPECT_EQ(capture.waitForLineStartingWith(third + "  -  "),
              third + "  -  127.0.0.1:" + std::to_string(m_phones[1].port()));
}

TEST_F(LoadToken, BytesFlowFromAListedEndpointToThePhone)
{
    writeTokens("t1\n");
    setRentals({{"t1", row("x", "y", "z", phone(2))}});
    ui().SetWord();
    ASSERT_TRUE(waitForRows(1));
    const std::string endpoint = table()->item(0, 1)->text().toStdString();
    const std::string host = endpoint.substr(0, endpoint.find(':'));
    const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));

    relay::Socket client = relay_testing::connectTo(host, port);
    ASSERT_TRUE(client.isOpen());
    const std::string payload = relay_testing::randomBytes(256 * 1024, 7);
    ASSERT_FALSE(client.sendAll(payload.data(), payload.size()));
    EXPECT_EQ(relay_testing::receiveExactly(client, payload.size()), payload);
}

TEST_F(LoadToken, TokensWithoutPhonesOpenNothing)
{
    struct Case {
        const char* file;
        std::size_t lookups;  // by LOAD TOKEN and the first liveness check
    };
    const Case cases[] = {
        {"", 0},
        {"\n", 2},           // one empty token
        {"unknown\n", 2},    // rejected
    };
    setRentals({{"", ""}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::size_t before = rentalLookups().size();
        writeTokens(c.file);
        ui().SetWord();
        EXPECT_TRUE(waitForLookups(before + c.lookups));
        QTest::qWait(200);
        EXPECT_EQ(rentalLookups().size(), before + c.lookups);
    }
    EXPECT_EQ(table()->rowCount(), 0);
}

}  // namespace

#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "adb/adb_turns.h"
#include "app/proxy_worker.h"
#include "common/worker.h"
#include "relay/device_registry.h"
#include "service/rental_rows.h"
#include "service/replies.h"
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

    // The lookups ran in file order. The liveness monitor adds one more
    // lookup of the first token, from a worker of its own, so it may arrive
    // after the rows are listed: wait for it (the first token has relays,
    // so the monitor then waits long before its next lookup).
    ASSERT_TRUE(waitForLookups(4));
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
    // A host with a NUL in it would connect to what comes before the NUL.
    const std::string nulHost = "\"127.0.0.1\\u0000.evil.example:" + std::to_string(m_phones[2].port()) + "\"";
    const std::string longName(service::kMaxRowTextBytes + 1, 'n');
    setRentals({{"t1", row("x", "first", "z", phone(0)) + "," + row("x", "bad", "z", "\"no-port-here\"")
                            + "," + row("x", "third", "z", spacedPort) + R"(,["too","short"])" + ","
                            + row("x", "nul", "z", nulHost) + "," + row("x", longName, "z", phone(2))}});
    testing_support::DiagnosticsCapture capture;
    ui().SetWord();
    // The last row is done: every row that was listed has been posted.
    EXPECT_NE(capture.waitForLineStartingWith("Row 5 skipped: element 2 is longer than "), "");
    QCoreApplication::processEvents();
    ASSERT_TRUE(waitForRows(2));
    EXPECT_EQ(waitForConnects(2).size(), 2u);
    EXPECT_EQ(m_phones[2].accepted(), 0);

    const auto rows = tableByName();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows.count("first-z-x"));
    EXPECT_TRUE(rows.count("third-z-x"));
    EXPECT_EQ(ui().LISTDE.endpointsOf("t1").size(), 2u);

    EXPECT_NE(capture.waitForLineStartingWith("Row 1 skipped: "), "");
    EXPECT_NE(capture.waitForLineStartingWith("Row 3 skipped: "), "");
    EXPECT_NE(capture.waitForLineStartingWith("Row 4 skipped: element 4 does not name a plain host"), "");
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

// The proxy worker on its own, without the window: rows go in as a reply
// text, listed endpoints are collected, and adb is a program that does not
// exist (its connects fail at once).
class ProxyWorker : public ::testing::Test {
protected:
    // What the workers write into; shared, since a worker may outlive a test.
    struct Listing {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> endpoints;
        relay::DeviceRegistry registry;
    };

    // Runs start_proxy for `token` with these rows (JSON array elements) on
    // a worker of its own.
    void start(const std::string& token, const std::string& rows)
    {
        proxy::ProxyContext context;
        context.lanAddress = [] { return std::optional<std::string>(relay_testing::kLanAddress); };
        context.registry = &m_listing->registry;
        context.adbProgram = QString::fromStdString(m_dir.path() + "/no-adb-here");
        context.addRow = [listing = m_listing](const service::PhoneRow&, const std::string& endpoint) {
            std::lock_guard<std::mutex> guard(listing->lock);
            listing->endpoints.push_back(endpoint);
            listing->changed.notify_all();
        };
        const service::LookupOutcome outcome = service::classifyRentalReply("{\"data\":[" + rows + "]}");
        ASSERT_EQ(outcome.kind, service::LookupOutcome::Kind::RentalList);
        ASSERT_TRUE(common::startWorker([outcome, token, context] { proxy::start_proxy(outcome, token, context); }));
    }

    // Waits (bounded) until `count` rows have been listed; returns them.
    std::vector<std::string> waitListed(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_listing->lock);
        m_listing->changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return m_listing->endpoints.size() >= count; });
        return m_listing->endpoints;
    }

    static std::uint16_t portOf(const std::string& endpoint)
    {
        return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
    }

    static std::string phoneRow(const relay_testing::EchoServer& phone)
    {
        return row("x", "y", "z", "\"127.0.0.1:" + std::to_string(phone.port()) + "\"");
    }

    static std::string joined(const std::string& row, std::size_t count)
    {
        std::string rows;
        for (std::size_t i = 0; i < count; ++i)
            rows += (i ? "," : "") + row;
        return rows;
    }

    testing_support::DiagnosticsCapture m_capture;
    testing_support::TempDir m_dir{"vorna-proxy"};
    std::shared_ptr<Listing> m_listing = std::make_shared<Listing>();
};

// 200 phones over ten tokens, set up side by side: every row gets its own
// relay on its own port, and every relay reaches its phone.
TEST_F(ProxyWorker, TwoHundredPhonesOverTenTokensAreEachRelayed)
{
    constexpr std::size_t kTokens = 10;
    constexpr std::size_t kRowsPerToken = 20;
    relay_testing::EchoServer phones[4];
    for (std::size_t t = 0; t < kTokens; ++t)
        start("t" + std::to_string(t), joined(phoneRow(phones[t % 4]), kRowsPerToken));

    const std::vector<std::string> endpoints = waitListed(kTokens * kRowsPerToken);
    ASSERT_EQ(endpoints.size(), kTokens * kRowsPerToken);
    EXPECT_EQ(std::set<std::string>(endpoints.begin(), endpoints.end()).size(), endpoints.size());
    for (std::size_t t = 0; t < kTokens; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(m_listing->registry.endpointsOf("t" + std::to_string(t)).size(), kRowsPerToken);
    }
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        relay::Socket client = relay_testing::connectTo(relay_testing::kLanAddress, portOf(endpoint));
        ASSERT_TRUE(client.isOpen());
        ASSERT_FALSE(client.sendAll("ping", 4));
        EXPECT_EQ(relay_testing::receiveExactly(client, 4), "ping");
    }
    const std::vector<std::string> lines = m_capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find(" skipped: ") != std::string::npos;
              }),
              0);
}

// Rows past the bound of one reply are not opened; one line names them all.
TEST_F(ProxyWorker, RowsPastTheBoundOfAReplyGetOneLine)
{
    // Rows that open nothing, so that the worker ends once it has read them.
    const std::size_t sent = service::kMaxRowsPerReply + 5;
    start("t", joined(R"(["short"])", sent));
    const std::string rest = "Rows " + std::to_string(service::kMaxRowsPerReply) + " to "
        + std::to_string(sent - 1) + " skipped: only the first " + std::to_string(service::kMaxRowsPerReply)
        + " rows of a reply are used";
    EXPECT_EQ(m_capture.waitForLineStartingWith("Rows "), rest);
    const std::vector<std::string> lines = m_capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("Row ", 0) == 0; }),
              static_cast<std::ptrdiff_t>(service::kMaxRowsPerReply));
    EXPECT_EQ(lines.back(), rest);
}

#ifndef _WIN32
// A later token that runs the program out of descriptors has its remaining
// rows skipped, each with its line; phones already connected go on relaying,
// and every relay that opened is served once descriptors are free again.
TEST_F(ProxyWorker, RunningOutOfDescriptorsSkipsRowsAndLeavesConnectedPhonesServed)
{
    relay_testing::EchoServer phone;
    start("first", phoneRow(phone));
    const std::vector<std::string> first = waitListed(1);
    ASSERT_EQ(first.size(), 1u);
    relay::Socket connected = relay_testing::connectTo(relay_testing::kLanAddress, portOf(first[0]));
    ASSERT_TRUE(connected.isOpen());
    ASSERT_FALSE(connected.sendAll("before", 6));
    ASSERT_EQ(relay_testing::receiveExactly(connected, 6), "before");
    auto waiting = relay::Socket::openTcp();  // made while descriptors are left
    ASSERT_TRUE(waiting);

    // Every adb run holds a few pipe ends while it starts adb and gives them
    // back when it ends, so descriptors are counted, and later all taken,
    // only while no run is queued or running: a run that ended after the
    // last one was taken would free one for the accept that must fail.
    ASSERT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(20)));
    const std::optional<int> open = relay_testing::openHandleCount();
    ASSERT_TRUE(open);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    limit.rlim_cur = static_cast<rlim_t>(*open + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    constexpr std::size_t kLaterRows = 100;
    start("later", joined(phoneRow(phone), kLaterRows));
    // Every row of the later token is either listed or skipped.
    const auto accounted = [&] {
        const std::vector<std::string> lines = m_capture.lines();
        const auto skipped = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Row ", 0) == 0 && line.find(" skipped: relay not opened: ") != std::string::npos;
        });
        return static_cast<std::size_t>(skipped) + m_listing->registry.endpointsOf("later").size();
    };
    for (int i = 0; i < 400 && accounted() < kLaterRows; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t laterListed = m_listing->registry.endpointsOf("later").size();
    const std::vector<std::string> setUpLines = m_capture.lines();
    const auto outOfDescriptors = std::count_if(setUpLines.begin(), setUpLines.end(), [](const std::string& line) {
        return line.rfind("Row ", 0) == 0 && line.find(" skipped: relay not opened: Too many open files") != std::string::npos;
    });

    // Whatever is left is taken too, so that the next accept must fail.
    // The later token's connects were all queued before its last row was
    // accounted for.
    EXPECT_TRUE(adb::detail::adbScheduler().waitUntilIdle(std::chrono::seconds(20)));
    std::vector<int> fillers;
    for (int filler; (filler = ::dup(2)) >= 0;)
        fillers.push_back(filler);
    const bool waitingConnected = !waiting.value().connect(relay_testing::kLanAddress, portOf(first[0]));
    const std::string acceptFailed = m_capture.waitForLineStartingWith("Error accepting connection: ");
    const bool stillRelaying = !connected.sendAll("during", 6) && relay_testing::receiveExactly(connected, 6) == "during";
    for (int filler : fillers)
        ::close(filler);
    ::setrlimit(RLIMIT_NOFILE, &original);

    EXPECT_EQ(accounted(), kLaterRows);
    EXPECT_LT(laterListed, kLaterRows);
    EXPECT_GT(outOfDescriptors, 0);
    EXPECT_TRUE(waitingConnected);
    EXPECT_NE(acceptFailed, "");
    EXPECT_TRUE(stillRelaying);
    // The first token's group is still served: the waiting client is taken now.
    ASSERT_FALSE(waiting.value().sendAll("after", 5));
    EXPECT_EQ(relay_testing::receiveExactly(waiting.value(), 5), "after");
    // And so is the later token's.
    if (laterListed > 0) {
        relay::Socket later = relay_testing::connectTo(relay_testing::kLanAddress,
                                                       portOf(m_listing->registry.endpointsOf("later")[0]));
        ASSERT_TRUE(later.isOpen());
        ASSERT_FALSE(later.sendAll("later", 5));
        EXPECT_EQ(relay_testing::receiveExactly(later, 5), "later");
    }
}
#endif

}  // namespace

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay/socket.h"
#include "tests/relay/loopback_peers.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using relay::Socket;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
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

// Everything the server writes until it ends the connection; nothing when
// it has not ended it within `timeout`.
std::optional<std::string> readToEnd(Socket& socket, std::chrono::milliseconds timeout = 5s)
{
    std::string data;
    char buffer[4096];
    const std::vector<const Socket*> watched{&socket};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto ready = relay::waitReadable(watched, left);
        if (!ready)
            return data;
        if (ready.value().empty())
            return std::nullopt;
        auto received = socket.receive(buffer, sizeof buffer);
        if (!received || received.value() == 0)
            return data;
        data.append(buffer, received.value());
    }
}

Socket connectTo(const HttpTestServer& server)
{
    return relay_testing::connectTo(server.host(), server.port());
}

bool send(Socket& socket, const std::string& bytes)
{
    return !socket.sendAll(bytes.data(), bytes.size());
}

std::string post(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpTestServer, RefusesAnAddressOrPortItCannotBind)
{
    const auto holder = HttpTestServer::start({});
    ASSERT_TRUE(holder);
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"not an address", "not-an-address", 0},
        {"port taken", holder->host(), holder->port()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(HttpTestServer::start({}, c.host, c.port, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(HttpTestServer, RecordsTheRequestAndWritesTheReply)
{
    struct Case {
        const char* name;
        HttpResponse response;
        std::string reply;
    };
    HttpResponse plain = HttpResponse::json("down", 503);
    plain.contentType.clear();
    HttpResponse coded = HttpResponse::json("z");
    coded.headers = {{"Content-Encoding", "gzip"}, {"X-Two", "2"}};
    const std::vector<Case> cases = {
        {"json", HttpResponse::json(R"({"data":[]})"),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: 11\r\n"
         "Connection: close\r\n\r\n{\"data\":[]}"},
        {"status without content type", plain,
         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndown"},
        {"more headers", coded,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Encoding: gzip\r\n"
         "X-Two: 2\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz"},
        {"closed without reply", HttpResponse::close(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = HttpTestServer::start([&](const HttpRequest&) { return c.response; });
        ASSERT_TRUE(server);
        Socket client = connectTo(*server);
        ASSERT_TRUE(client.isOpen());
        // Head and body in separate writes, the body with bytes that are not text.
        const std::string body = std::string("t=a%20b&k=\0\xff", 13);
        const std::string request = post("/2T_modun/modun_post.php", body);
        const std::size_t split = request.size() - body.size() + 3;
        ASSERT_TRUE(send(client, request.substr(0, split)));
        ASSERT_FALSE(server->waitForRequests(1, 50ms)) << "recorded before the body was complete";
        ASSERT_TRUE(send(client, request.substr(split)));

        EXPECT_EQ(readToEnd(client), c.reply);
        ASSERT_TRUE(server->waitForRequests(1, 5s));
        const HttpRequest seen = server->requests().at(0);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/2T_modun/modun_post.php");
        EXPECT_EQ(seen.body, body);
        ASSERT_EQ(seen.headers.size(), 3u);
        EXPECT_EQ(seen.headers[1], (std::pair<std::string, std::string>{"content-type",
                                                                        "application/x-www-form-urlencoded"}));
        EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(seen.header("Accept"), std::nullopt);
    }
}

TEST(HttpTestServer, StreamsUpToItsLimitThenWaitsForTheClientToLeave)
{
    struct Case {
        const char* name;
        std::optional<std::uint64_t> announced;
        std::string lengthHeader;
    };
    const std::vector<Case> cases = {
        {"no length", std::nullopt, ""},
        {"a length announced", 1000, "Content-Length: 1000\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response = HttpResponse::endless("abcdefg", 20);
        response.streamLength = c.announced;
        const auto server = HttpTestServer::start([&](const HttpRequest&) { return response; });
        ASSERT_TRUE(server);
        Socket client = connectTo(*server);
        ASSERT_TRUE(send(client, post("/", "")));
        const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
            + c.lengthHeader + "Connection: close\r\n\r\nabcdefgabcdefgabcdef";
        // Everything up to the limit, then silence: the server keeps the
        // connection open.
        EXPECT_EQ(relay_testing::receiveExactly(client, expected.size()), expected);
        const auto more = relay::waitReadable({&client}, 100ms);
        ASSERT_TRUE(more);
        EXPECT_TRUE(more.value().empty());
        EXPECT_TRUE(server->streams().empty());
        client.close();
        ASSERT_TRUE(server->waitForStreams(1, 5s));
        EXPECT_EQ(server->streams().at(0).sent, 20u);
        EXPECT_TRUE(server->streams().at(0).clientLeft);
    }
}

TEST(HttpTestServer, ServesManyConnectionsAtOnce)
{
    const auto server = HttpTestServer::start(
        [](const HttpRequest& request) { return HttpResponse::json(request.target + " " + request.body); });
    ASSERT_TRUE(server);
    constexpr int kClients = 12;
    std::vector<Socket> clients;
    // Every connection is open with half a request before any is complete,
    // so each one must be served on its own.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectTo(*server));
        ASSERT_TRUE(clients.back().isOpen());
        ASSERT_TRUE(send(clients.back(), "POST /" + std::to_string(i) + " HTTP/1.1\r\n"));
    }
    for (int i = kClients - 1; i >= 0; --i) {
        const std::string body = "n=" + std::to_string(i);
        ASSERT_TRUE(send(clients[i], "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const std::optional<std::string> reply = readToEnd(clients[i]);
        ASSERT_TRUE(reply);
        const std::string expected = "/" + std::to_string(i) + " n=" + std::to_string(i);
        EXPECT_EQ(reply->substr(reply->size() - std::min(reply->size(), expected.size())), expected);
    }
    EXPECT_TRUE(server->waitForRequests(kClients, 5s));
    EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(kClients));
}

TEST(HttpTestServer, DropsBrokenRequestsAndKeepsServing)
{
    const auto server = HttpTestServer::start([](const HttpRequest&) { return HttpResponse::json("{}"); });
    ASSERT_TRUE(server);
    struct Case {
        const char* name;
        std::string bytes;
        bool clientCloses;  // otherwise the server must end the connection itself
    };
    const std::vector<Case> cases = {
        {"no request line", "garbage\r\n\r\n", false},
        {"binary garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), false},
        {"head cut off", "POST /x HTTP/1.1\r\nContent-Len", true},
        {"body cut off", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", true},
        {"nothing at all", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket client = connectTo(*server);
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(send(client, c.bytes));
        if (c.clientCloses)
            client.close();
        else
            EXPECT_EQ(readToEnd(client), "");
    }
    Socket client = connectTo(*server);
    ASSERT_TRUE(send(client, post("/after", "")));
    const std::optional<std::string> reply = readToEnd(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *reply;
    ASSERT_TRUE(server->waitForRequests(1, 5s));
    EXPECT_FALSE(server->waitForRequests(2, 100ms));
    EXPECT_EQ(server->requests().at(0).target, "/after");
}

TEST(HttpTestServer, StoppingEndsEveryConnectionAndReleasesEverything)
{
    // Sockets and threads the system sets up once per process are counted
    // in the baseline.
    HttpTestServer::start({});
    const std::optional<int> handlesBefore = relay_testing::openHandleCount();
    ASSERT_TRUE(handlesBefore);

    auto server = HttpTestServer::start([](const HttpRequest&) { return HttpResponse::neverAnswer(); });
    ASSERT_TRUE(server);
    const std::string host = server->host();
    const std::uint16_t port = server->port();
    Socket waiting = connectTo(*server);   // a whole request, never answered
    Socket halfway = connectTo(*server);   // half a request
    Socket silent = connectTo(*server);    // nothing at all
    ASSERT_TRUE(send(waiting, post("/", "x=1")));
    ASSERT_TRUE(send(halfway, "POST / HTTP/1.1\r\n"));
    ASSERT_TRUE(server->waitForRequests(1, 5s));

    // The destructor on a thread of its own, so that a hang fails the test
    // instead of stalling it.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread stopper([owned = std::move(server), stopped]() mutable {
        owned.reset();
        stopped->set_value();
    });
    if (done.wait_for(10s) != std::future_status::ready) {
        stopper.detach();
        FAIL() << "the server did not stop";
    }
    stopper.join();

    for (Socket* client : {&waiting, &halfway, &silent})
        EXPECT_TRUE(relay_testing::waitPeerEnd(*client));
    EXPECT_FALSE(relay_testing::connectTo(host, port).isOpen()) << "still listening";

    for (Socket* client : {&waiting, &halfway, &silent})
        client->close();
    EXPECT_EQ(relay_testing::openHandleCount(), handlesBefore);
}

}  // namespace

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "relay/socket.h"

namespace testing_support {

// One HTTP request as it arrived.
struct HttpRequest {
    std::string method;  // "POST"
    std::string target;  // the request target as sent, e.g. "/2T_modun/modun_post.php"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;    // exactly the bytes after the header block (Content-Length of them)

    // The first header named `name` (any letter case), trimmed; nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request.
struct HttpResponse {
    enum class Action {
        Answer,       // write status, Content-Type and body, then close the connection
        NeverAnswer,  // keep the connection open and silent until the client or the server goes
        Close,        // close the connection without writing anything
        Stream,       // write status and headers, then `body` again and again (see streamLimit)
    };

    Action action = Action::Answer;
    int status = 200;
    std::string contentType = "application/json; charset=UTF-8";  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;  // more headers, e.g. Content-Encoding
    std::string body;

    // Stream only: the body bytes written in all (`body` repeated, the last
    // copy cut short); after them the connection stays open and silent
    // until the client or the server goes, so from the client's side the
    // body never ends. Without Content-Length unless `streamLength` is set,
    // which is then announced whatever is written.
    std::uint64_t streamLimit = 0;
    std::optional<std::uint64_t> streamLength;
    // Stream only: sent with "Transfer-Encoding: chunked" as one chunk whose
    // size line announces this (hex digits, as written); the chunk is never
    // finished. The written bytes count as body bytes.
    std::optional<std::string> chunkAnnounced;

    static HttpResponse json(std::string body, int status = 200);
    static HttpResponse neverAnswer();
    static HttpResponse close();
    // Streams `piece` over and over, at the pace the client reads, up to
    // `limit` bytes.
    static HttpResponse endless(std::string piece, std::uint64_t limit);
};

// How one Stream answer ended.
struct StreamReport {
    std::uint64_t sent = 0;   // body bytes the system took for sending before the end
    // The client ended the connection (or stopped reading it for
    // HttpTestServer::kStreamStall), rather than the server stopping.
    bool clientLeft = false;
};

// Called once per complete request. Calls are serialised by the server, so a
// handler needs no lock of its own.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A small HTTP/1.1 server for tests, on a thread of its own: binds an IPv4
// address (loopback in tests), reads each request on a thread per connection,
// records it, answers from the handler and closes the connection
// ("Connection: close"). Requests must carry their body with Content-Length
// (or none); chunked request bodies are not understood.
//
// Built on the relay's portable sockets, so it runs on Windows as well. The
// destructor stops accepting, drops every open connection (including those
// held by NeverAnswer and Stream) and joins every thread, within about
// kStopPoll; an answer whose client has stopped reading without leaving
// ends within kStreamStall.
class HttpTestServer {
public:
    // Starts listening on `host` (dotted IPv4) and `port` (0: the system
    // picks one). Returns null when the socket cannot be set up; `error`, if
    // given, then receives the reason.
    static std::unique_ptr<HttpTestServer> start(HttpHandler handler,
                                                 const std::string& host = "127.0.0.1",
                                                 std::uint16_t port = 0,
                                                 std::string* error = nullptr);

    // How often every thread of the server looks whether it should stop.
    static constexpr std::chrono::milliseconds kStopPoll{20};
    // An answer whose client takes no byte for this long is ended, so that a
    // stuck client cannot keep the server from stopping for longer. Wine
    // needs it even for a client that has gone: a blocking send there can
    // miss the peer's reset and wait on for a connection that no longer
    // exists.
    static constexpr std::chrono::milliseconds kStreamStall{20000};
    // The send buffer of a Stream answer's connection (Linux doubles it for
    // its own bookkeeping, and no longer grows it).
    static constexpr std::size_t kStreamSendBuffer = 64 * 1024;

    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    // "http://HOST:PORT/": the form of a rental service address.
    std::string address() const;

    // Replaces the handler for requests that arrive from now on.
    void setHandler(HttpHandler handler);

    // Every complete request so far, in arrival order.
    std::vector<HttpRequest> requests() const;

    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Every Stream answer that has ended so far, in the order they ended.
    std::vector<StreamReport> streams() const;

    // Waits until at least `count` Stream answers have ended.
    bool waitForStreams(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The body bytes of every Stream answer taken for sending so far, those
    // still being written included.
    std::uint64_t streamedSoFar() const { return m_streamed; }

private:
    HttpTestServer() = default;
    void acceptLoop();
    void serveConnection(relay::Socket& connection);
    // Writes a Stream answer's body; returns how it ended.
    StreamReport stream(relay::Socket& connection, const HttpResponse& response) const;
    // Waits until the client ends the connection (true) or the server stops.
    bool waitForClientToLeave(relay::Socket& connection) const;
    // Waits until `socket` has something to read (data, end or error). False
    // once the server stops, or when the socket cannot be waited on.
    bool waitReadable(const relay::Socket& socket) const;

    std::string m_host;
    std::uint16_t m_port = 0;
    relay::Socket m_listener;  // owned by the acceptor thread while it runs
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;

    std::mutex m_handlerLock;  // held while a handler runs
    HttpHandler m_handler;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<HttpRequest> m_requests;
    std::vector<StreamReport> m_streams;
    mutable std::atomic<std::uint64_t> m_streamed{0};
    struct Connection {
        std::thread thread;
        std::shared_ptr<bool> done;  // set under m_lock when the thread is about to end
    };
    std::vector<Connection> m_connections;
};

// Decodes an application/x-www-form-urlencoded body into its fields in order:
// "+" is a space, "%XX" a byte; a field without "=" has an empty value.
// Nothing when a "%" is not followed by two hex digits.
std::optional<std::vector<std::pair<std::string, std::string>>> decodeForm(std::string_view body);

// The value of the first field named `name` in a decoded form.
std::optional<std::string> formField(const std::vector<std::pair<std::string, std::string>>& fields,
                                     std::string_view name);

}  // namespace testing_support

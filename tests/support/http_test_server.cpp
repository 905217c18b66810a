#include "tests/support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace testing_support {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                   == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses the header block (without its final blank line) into `request`.
bool parseHead(const std::string& head, HttpRequest& request)
{
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return false;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);

    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        request.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decodeFormPart(std::string_view part)
{
    std::string decoded;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '+') {
            decoded += ' ';
        } else if (part[i] == '%') {
            if (i + 2 >= part.size())
                return std::nullopt;
            const int high = hexValue(part[i + 1]);
            const int low = hexValue(part[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += part[i];
        }
    }
    return decoded;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    for (const auto& [headerName, value] : headers) {
        if (equalsIgnoringCase(headerName, name))
            return value;
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(std::string body, int status)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HttpResponse HttpResponse::neverAnswer()
{
    HttpResponse response;
    response.action = Action::NeverAnswer;
    return response;
}

HttpResponse HttpResponse::close()
{
    HttpResponse response;
    response.action = Action::Close;
    return response;
}

HttpResponse HttpResponse::endless(std::string piece, std::uint64_t limit)
{
    HttpResponse response;
    response.action = Action::Stream;
    response.body = std::move(piece);
    response.streamLimit = limit;
    return response;
}

std::unique_ptr<HttpTestServer> HttpTestServer::start(HttpHandler handler, const std::string& host,
                                                      std::uint16_t port, std::string* error)
{
    const auto fail = [&](const std::string& step, const relay::SocketError& reason) {
        if (error)
            *error = step + ": " + reason.description;
        return nullptr;
    };
    relay::Result<relay::Socket> opened = relay::Socket::openTcp();
    if (!opened)
        return fail("socket", opened.error());
    relay::Socket& listener = opened.value();
    if (auto failed = listener.setListenerOptions())
        return fail("socket options", *failed);
    if (auto failed = listener.bind(host, port))
        return fail("bind " + host + ":" + std::to_string(port), *failed);
    if (auto failed = listener.listen(64))
        return fail("listen", *failed);
    relay::Result<relay::Ipv4Endpoint> local = listener.localEndpoint();
    if (!local)
        return fail("local address", local.error());

    std::unique_ptr<HttpTestServer> server(new HttpTestServer);
    server->m_host = host;
    server->m_port = local.value().port;
    server->m_listener = std::move(listener);
    server->m_handler = std::move(handler);
    server->m_acceptor = std::thread([raw = server.get()] { raw->acceptLoop(); });
    return server;
}

HttpTestServer::~HttpTestServer()
{
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    // The acceptor has ended, so nobody adds connection threads any more;
    // each of them closes its own connection on the way out.
    for (Connection& connection : m_connections)
        connection.thread.join();
    m_listener.close();
}

std::string HttpTestServer::address() const
{
    return "http://" + m_host + ":" + std::to_string(m_port) + "/";
}

void HttpTestServer::setHandler(HttpHandler handler)
{
    std::lock_guard<std::mutex> guard(m_handlerLock);
    m_handler = std::move(handler);
}

std::vector<HttpRequest> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_requests.size() >= count; });
}

std::vector<StreamReport> HttpTestServer::streams() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_streams;
}

bool HttpTestServer::waitForStreams(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_streams.size() >= count; });
}

// Every wait is bounded by kStopPoll and followed by a look at the stop
// flag. Waking a waiting thread from outside has no portable form: Winsock
// forbids closesocket while another call on the same socket is in progress,
// a listener cannot be shut down, and there are no pipes to poll together
// with sockets.
bool HttpTestServer::waitReadable(const relay::Socket& socket) const
{
    const std::vector<const relay::Socket*> watched{&socket};
    while (!m_stopping) {
        relay::Result<std::vector<std::size_t>> ready = relay::waitReadable(watched, kStopPoll);
        if (!ready)
            return false;
        if (!ready.value().empty())
            return !m_stopping;
    }
    return false;
}

void HttpTestServer::acceptLoop()
{
    while (waitReadable(m_listener)) {
        relay::Result<relay::AcceptedConnection> accepted = m_listener.accept();
        if (!accepted)
            continue;
        std::lock_guard<std::mutex> guard(m_lock);
        // Reap finished connection threads so a long-running server stays small.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (*it->done) {
                it->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<bool>(false);
        m_connections.push_back({std::thread([this, done, connection = std::move(accepted.value().socket)]() mutable {
                                     serveConnection(connection);
                                     connection.close();
                                     std::lock_guard<std::mutex> finished(m_lock);
                                     *done = true;
                                 }),
                                 done});
    }
}

void HttpTestServer::serveConnection(relay::Socket& connection)
{
    std::string received;
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    HttpRequest request;
    bool complete = false;
    char buffer[4096];
    while (!complete && waitReadable(connection)) {
        relay::Result<std::size_t> got = connection.receive(buffer, sizeof buffer);
        if (!got || got.value() == 0)
            return;
        received.append(buffer, got.value());
        if (headEnd == std::string::npos) {
            headEnd = received.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;
            if (!parseHead(received.substr(0, headEnd), request))
                return;
            if (const auto length = request.header("Content-Length"))
                bodyLength = std::strtoul(length->c_str(), nullptr, 10);
        }
        complete = received.size() >= headEnd + 4 + bodyLength;
    }
    if (!complete)
        return;

    request.body = received.substr(headEnd + 4, bodyLength);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
    }
    m_changed.notify_all();

    HttpResponse response;
    {
        std::lock_guard<std::mutex> guard(m_handlerLock);
        if (m_handler)
            response = m_handler(request);
    }
    if (response.action == HttpResponse::Action::NeverAnswer) {
        // Silent until the client gives up or the server stops.
        waitForClientToLeave(connection);
        return;
    }
    if (response.action == HttpResponse::Action::Close)
        return;

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.empty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (response.action == HttpResponse::Action::Answer)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    else if (response.streamLength)
        head += "Content-Length: " + std::to_string(*response.streamLength) + "\r\n";
    if (response.action == HttpResponse::Action::Stream && response.chunkAnnounced)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    if (response.action == HttpResponse::Action::Stream && response.chunkAnnounced)
        head += *response.chunkAnnounced + "\r\n";
    // Without the stall bound (it could not be set) a stuck client would
    // only delay the server's end; answering still works.
    (void)connection.setSendTimeout(kStreamStall);

    if (response.action == HttpResponse::Action::Answer) {
        // The close that follows ends the reply (a graceful close on both
        // systems: the bytes are delivered before the end).
        const std::string reply = head + response.body;
        connection.sendAll(reply.data(), reply.size());
        return;
    }
    // A stream's own socket buffer is kept small, so that what has crossed
    // the wire is, within it, what the client has taken in.
    const int sendBuffer = static_cast<int>(kStreamSendBuffer);
#ifdef _WIN32
    (void)::setsockopt(static_cast<SOCKET>(connection.handle()), SOL_SOCKET, SO_SNDBUF,
                       reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
#else
    (void)::setsockopt(static_cast<int>(connection.handle()), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
#endif
    StreamReport report;
    if (!connection.sendAll(head.data(), head.size()))
        report = stream(connection, response);
    else
        report.clientLeft = true;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_streams.push_back(report);
    }
    m_changed.notify_all();
}

StreamReport HttpTestServer::stream(relay::Socket& connection, const HttpResponse& response) const
{
    StreamReport report;
    // A send blocks while the client's buffers are full, so the body goes no
    // faster than the client reads it; a send fails once the client has
    // closed.
    while (!response.body.empty() && report.sent < response.streamLimit && !m_stopping) {
        const std::size_t size = static_cast<std::size_t>(
            std::min<std::uint64_t>(response.body.size(), response.streamLimit - report.sent));
        if (connection.sendAll(response.body.data(), size)) {
            report.clientLeft = true;
            return report;
        }
        report.sent += size;
        m_streamed += size;
    }
    report.clientLeft = waitForClientToLeave(connection);
    return report;
}

bool HttpTestServer::waitForClientToLeave(relay::Socket& connection) const
{
    char buffer[4096];
    while (waitReadable(connection)) {
        relay::Result<std::size_t> got = connection.receive(buffer, sizeof buffer);
        if (!got || got.value() == 0)
            return true;
    }
    return false;
}

std::optional<std::vector<std::pair<std::string, std::string>>> decodeForm(std::string_view body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    if (body.empty())
        return fields;
    for (;;) {
        const std::size_t amp = body.find('&');
        const std::string_view field = body.substr(0, amp);
        const std::size_t equals = field.find('=');
        auto name = decodeFormPart(field.substr(0, equals));
        auto value = decodeFormPart(equals == std::string_view::npos ? std::string_view{}
                                                                     : field.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos)
            return fields;
        body.remove_prefix(amp + 1);
    }
}

std::optional<std::string> formField(const std::vector<std::pair<std::string, std::string>>& fields,
                                     std::string_view name)
{
    for (const auto& [fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return std::nullopt;
}

}  // namespace testing_support

#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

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

std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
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

// Waits until `fd` is readable or the server stops. False when it stopped.
bool waitReadable(int fd, int wake)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            return false;
        return true;
    }
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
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

std::unique_ptr<HttpTestServer> HttpTestServer::start(HttpHandler handler, const std::string& host,
                                                      std::uint16_t port, std::string* error)
{
    std::unique_ptr<HttpTestServer> server(new HttpTestServer);
    const auto fail = [&](std::string reason) {
        if (error)
            *error = std::move(reason);
        return nullptr;
    };

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1)
        return fail("not a dotted IPv4 address: " + host);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return fail(systemError("pipe"));
    server->m_wakeRead = wake[0];
    server->m_wakeWrite = wake[1];

    server->m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->m_listener < 0)
        return fail(systemError("socket"));
    const int on = 1;
    ::setsockopt(server->m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(server->m_listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail(systemError("bind"));
    if (::listen(server->m_listener, 64) != 0)
        return fail(systemError("listen"));
    socklen_t length = sizeof local;
    if (::getsockname(server->m_listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return fail(systemError("getsockname"));

    server->m_host = host;
    server->m_port = ntohs(local.sin_port);
    server->m_handler = std::move(handler);
    server->m_acceptor = std::thread([raw = server.get()] { raw->acceptLoop(); });
    return server;
}

HttpTestServer::~HttpTestServer()
{
    if (m_wakeWrite >= 0) {
        const char stop = 's';
        while (::write(m_wakeWrite, &stop, 1) < 0 && errno == EINTR) {
        }
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    // The acceptor has ended, so nobody adds connection threads any more.
    for (Connection& connection : m_connections)
        connection.thread.join();
    for (int fd : {m_listener, m_wakeRead, m_wakeWrite}) {
        if (fd >= 0)
            ::close(fd);
    }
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

void HttpTestServer::acceptLoop()
{
    while (waitReadable(m_listener, m_wakeRead)) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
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
        m_connections.push_back({std::thread([this, connection, done] {
                                     serveConnection(connection);
                                     std::lock_guard<std::mutex> finished(m_lock);
                                     *done = true;
                                 }),
                                 done});
    }
}

void HttpTestServer::serveConnection(int connection)
{
    std::string received;
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    HttpRequest request;
    bool complete = false;
    char buffer[4096];
    while (!complete && waitReadable(connection, m_wakeRead)) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos) {
            headEnd = received.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;
            if (!parseHead(received.substr(0, headEnd), request))
                break;
            if (const auto length = request.header("Content-Length"))
                bodyLength = std::strtoul(length->c_str(), nullptr, 10);
        }
        complete = received.size() >= headEnd + 4 + bodyLength;
    }

    if (complete) {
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
        switch (response.action) {
        case HttpResponse::Action::Answer: {
            std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " "
                + reasonPhrase(response.status) + "\r\n";
            if (!response.contentType.empty())
                reply += "Content-Type: " + response.contentType + "\r\n";
            reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            reply += "Connection: close\r\n\r\n";
            reply += response.body;
            if (sendAll(connection, reply))
                ::shutdown(connection, SHUT_WR);
            break;
        }
        case HttpResponse::Action::NeverAnswer:
            // Silent until the client gives up or the server stops.
            while (waitReadable(connection, m_wakeRead)) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
            break;
        case HttpResponse::Action::Close:
            break;
        }
    }
    ::close(connection);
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

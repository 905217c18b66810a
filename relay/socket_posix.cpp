// The sockets layer on POSIX systems.

#include "relay/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace relay {
namespace {

SocketError systemError(int code)
{
    SocketError error;
    error.code = code;
    error.description = std::error_code(code, std::generic_category()).message();
    error.portTaken = code == EADDRINUSE;
    return error;
}

SocketError lastError()
{
    return systemError(errno);
}

// A failure of poll or accept that means the listener cannot be used any
// more. Everything else passes: accept() also hands over errors pending on
// the new connection (ECONNABORTED, ENETDOWN, EPROTO, EHOSTUNREACH, ...)
// and runs out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM).
SocketError listenerError(int code)
{
    SocketError error = systemError(code);
    error.listenerBroken = code == EBADF || code == ENOTSOCK || code == EINVAL || code == EFAULT;
    return error;
}

SocketError notOpen()
{
    return systemError(EBADF);
}

int fd(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

std::optional<SocketError> setIntOption(std::intptr_t handle, int level, int name, int value)
{
    if (::setsockopt(fd(handle), level, name, &value, sizeof value) != 0)
        return lastError();
    return std::nullopt;
}

Result<sockaddr_in> resolve(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        SocketError error;
        error.code = status;
        error.description = status == EAI_SYSTEM ? std::error_code(errno, std::generic_category()).message()
                                                 : std::string(::gai_strerror(status));
        return error;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket&& other) noexcept : m_handle(other.m_handle)
{
    other.m_handle = kNoHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = kNoHandle;
    }
    return *this;
}

Result<Socket> Socket::openTcp()
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return lastError();
    return Socket(handle);
}

bool Socket::isOpen() const
{
    return m_handle != kNoHandle;
}

std::optional<SocketError> Socket::setListenerOptions()
{
    if (!isOpen())
        return notOpen();
    return setIntOption(m_handle, SOL_SOCKET, SO_REUSEADDR, 1);
}

std::optional<SocketError> Socket::setNoDelay()
{
    if (!isOpen())
        return notOpen();
    return setIntOption(m_handle, IPPROTO_TCP, TCP_NODELAY, 1);
}

std::optional<SocketError> Socket::setSendTimeout(std::chrono::milliseconds limit)
{
    if (!isOpen())
        return notOpen();
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    if (::setsockopt(fd(m_handle), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::setKeepAlive(const KeepAlive& keepAlive)
{
    if (!isOpen())
        return notOpen();
    const auto seconds = [](std::chrono::seconds value) { return static_cast<int>(value.count()); };
    // Data that stays unacknowledged holds keep-alive back; the user timeout
    // then ends the connection after the same total instead of the system's
    // quarter of an hour of retransmissions.
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive.idle + keepAlive.interval * keepAlive.probes);
    struct Option {
        int level;
        int name;
        int value;
    };
    const Option options[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                              {IPPROTO_TCP, TCP_KEEPIDLE, seconds(keepAlive.idle)},
                              {IPPROTO_TCP, TCP_KEEPINTVL, seconds(keepAlive.interval)},
                              {IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes},
                              {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(total.count())}};
    for (const Option& option : options) {
        if (auto failed = setIntOption(m_handle, option.level, option.name, option.value))
            return failed;
    }
    return std::nullopt;
}

std::optional<SocketError> Socket::setResetOnClose()
{
    if (!isOpen())
        return notOpen();
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (::setsockopt(fd(m_handle), SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::bind(const std::string& address, std::uint16_t port)
{
    if (!isOpen())
        return notOpen();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        return SocketError{0, "not an IPv4 address: " + address, false};
    if (::bind(fd(m_handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::listen(int backlog)
{
    if (!isOpen())
        return notOpen();
    if (::listen(fd(m_handle), backlog) != 0)
        return lastError();
    return std::nullopt;
}

Result<AcceptedConnection> Socket::accept()
{
    if (!isOpen())
        return notOpen();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int handle;
    do {
        handle = ::accept4(fd(m_handle), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0)
        return listenerError(errno);
    return AcceptedConnection{Socket(handle), Ipv4Endpoint{dotted(peer.sin_addr), ntohs(peer.sin_port)}};
}

std::optional<SocketError> Socket::connect(const std::string& host, int port)
{
    if (!isOpen())
        return notOpen();
    if (port < 0 || port > 65535)
        return SocketError{0, "port must be 0-65535", false};
    Result<sockaddr_in> remote = resolve(host, port);
    if (!remote)
        return remote.error();
    if (::connect(fd(m_handle), reinterpret_cast<const sockaddr*>(&remote.value()), sizeof(sockaddr_in)) != 0)
        return lastError();
    return std::nullopt;
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t capacity)
{
    if (!isOpen())
        return notOpen();
    for (;;) {
        const ssize_t got = ::recv(fd(m_handle), buffer, capacity, 0);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return lastError();
    }
}

std::optional<SocketError> Socket::sendAll(const char* data, std::size_t size)
{
    if (!isOpen())
        return notOpen();
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that has gone must be an error value here,
        // not a SIGPIPE that ends the whole program.
        const ssize_t sent = ::send(fd(m_handle), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // The send time limit passed without a byte handed over.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return SocketError{errno, "no byte could be sent within the time limit", false};
            return lastError();
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return std::nullopt;
}

void Socket::shutdownSend() noexcept
{
    if (isOpen())
        ::shutdown(fd(m_handle), SHUT_WR);
}

void Socket::shutdownBoth() noexcept
{
    // On Linux this also wakes a thread blocked on the socket: its receive
    // returns the end of the stream, its send fails with EPIPE.
    if (isOpen())
        ::shutdown(fd(m_handle), SHUT_RDWR);
}

Result<Ipv4Endpoint> Socket::localEndpoint() const
{
    if (!isOpen())
        return notOpen();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd(m_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return lastError();
    return Ipv4Endpoint{dotted(local.sin_addr), ntohs(local.sin_port)};
}

void Socket::close() noexcept
{
    if (isOpen()) {
        // Not retried on EINTR: on Linux the descriptor is gone either way,
        // and a retry could close a descriptor another thread just opened.
        ::close(fd(m_handle));
        m_handle = kNoHandle;
    }
}

Result<std::vector<std::size_t>> waitReadable(const std::vector<const Socket*>& sockets,
                                              std::chrono::milliseconds timeout)
{
    std::vector<pollfd> watched(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        watched[i].fd = fd(sockets[i]->handle());
        watched[i].events = POLLIN;
    }
    int ready;
    do {
        ready = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return listenerError(errno);
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents & POLLNVAL)
            return listenerError(EBADF);
        if (watched[i].revents & (POLLIN | POLLERR | POLLHUP))
            positions.push_back(i);
    }
    return positions;
}

bool isAddressOfThisMachine(const std::string& address)
{
    in_addr wanted{};
    if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1)
        return false;
    if ((ntohl(wanted.s_addr) >> 24) == 127)
        return true;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
    }
    ::freeifaddrs(interfaces);
    return found;
}

Result<std::string> localHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return lastError();
    return std::string(name);
}

Result<std::string> firstIpv4Address(const std::string& host)
{
    Result<sockaddr_in> found = resolve(host, 0);
    if (!found)
        return found.error();
    return dotted(found.value().sin_addr);
}

}  // namespace relay

// adb_host_client's system-specific part on POSIX: sockets and the environment.

#include "tests/e2e/adb_host_client/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace adbhost {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The clamp matters: poll() takes a negative timeout as a wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready,
// 0 time up, -1 failure (errno set).
int waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, remainingMs(deadline));
        // A signal only restarts the wait, with the time left worked out again, so repeated
        // signals do not extend it. An error or hang-up on the descriptor also counts as ready;
        // the caller's next socket call brings out the cause.
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// One connection attempt to one resolved address; the descriptor, or -1
// with `error` set.
int connectOne(const addrinfo& address, std::chrono::milliseconds limit, std::string& error)
{
    // SOCK_CLOEXEC keeps the connection from leaking into a program this process might execute,
    // which would hold it open.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Non-blocking for good: every later wait goes through poll with a bound.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return fd;
    // Both codes mean that the attempt goes on in the background. After EINTR too, the result is
    // awaited below; connect() is not called again.
    if (errno != EINPROGRESS && errno != EINTR) {
        // The text is taken before close(), which may overwrite errno.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Writable only means that the attempt has ended, well or badly; SO_ERROR below tells which.
    // The limit starts here, afresh for each address.
    const int ready = waitFor(fd, POLLOUT, Clock::now() + limit);
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready == 0)
        error = timedOutAfter(limit);
    else if (ready < 0)
        error = std::strerror(errno);
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0)
        error = std::strerror(errno);
    else if (failure != 0)
        error = std::strerror(failure);
    else
        return fd;
    ::close(fd);
    return -1;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // A variable set to nothing gives an empty string, which differs from one that is not set.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TcpStream::~TcpStream()
{
    close();
}

// The source is left with kNoHandle, so its destructor closes nothing and the descriptor keeps a
// single owner.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNoHandle))
{
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept
{
    // Without this check, assigning a stream to itself would close its own connection.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, kNoHandle);
    }
    return *this;
}

void TcpStream::close() noexcept
{
    if (m_handle != kNoHandle)
        ::close(static_cast<int>(m_handle));
    // Forgetting the handle makes a second close() do nothing; otherwise it could close an
    // unrelated descriptor that has since been given the same number.
    m_handle = kNoHandle;
}

std::optional<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, std::string& error)
{
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; the socket type below keeps each address from being listed
    // once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        // getaddrinfo() returns codes of its own, which strerror() does not know.
        error = ::gai_strerror(resolved);
        return std::nullopt;
    }
    std::optional<TcpStream> stream;
    for (const addrinfo* address = found; address != nullptr && !stream; address = address->ai_next) {
        const int fd = connectOne(*address, limit, error);
        if (fd >= 0)
            stream = TcpStream(fd);
    }
    ::freeaddrinfo(found);
    return stream;
}

bool TcpStream::sendAll(const std::string& data, std::chrono::milliseconds limit, std::string& error)
{
    const int fd = static_cast<int>(m_handle);
    const auto deadline = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a closed peer gives the error EPIPE; without it, SIGPIPE would by
        // default end the process.
        const ssize_t result = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (result > 0) {
            // send() may take only part of the data; the next round goes on from the first byte
            // not yet taken.
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        // The socket's buffer is full, so wait for room. The deadline was set once before the loop
        // and covers all rounds.
        const int ready = waitFor(fd, POLLOUT, deadline);
        if (ready <= 0) {
            error = ready == 0 ? timedOutAfter(limit) : std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> TcpStream::receive(char* buffer, std::size_t capacity, std::chrono::milliseconds limit,
                                              std::string& error)
{
    const int fd = static_cast<int>(m_handle);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Reads before waiting, so even a limit of zero returns bytes that are already there.
        const ssize_t result = ::recv(fd, buffer, capacity, 0);
        // Hands over the first bytes to come, often fewer than `capacity`; a caller that needs an
        // exact count has to loop, as readExactly() does.
        if (result >= 0)
            return static_cast<std::size_t>(result);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        // Ready leads back to recv(), which may still find nothing; the next wait then gets only
        // the time left.
        const int ready = waitFor(fd, POLLIN, deadline);
        if (ready <= 0) {
            error = ready == 0 ? timedOutAfter(limit) : std::strerror(errno);
            return std::nullopt;
        }
    }
}

}  // namespace adbhost

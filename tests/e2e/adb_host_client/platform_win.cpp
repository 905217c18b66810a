// adb_host_client's system-specific part on Windows: Winsock 2 and the
// environment.

#include "tests/e2e/adb_host_client/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <utility>

#include "common/windows_text.h"

namespace adbhost {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started once per process before any other call.
bool winsockReady(std::string& error)
{
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        error = "Winsock did not start (error " + std::to_string(started) + ")";
    return started == 0;
}

// The reasons adb's users meet most, worded as on POSIX so that the lines
// read the same on both systems; the system's own text for the rest.
std::string errorText(int code)
{
    switch (code) {
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAEHOSTUNREACH:
        return "No route to host";
    default:
        break;
    }
    return common::systemMessageText(static_cast<unsigned long>(code), "Winsock error");
}

timeval remainingTime(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left < 0)
        left = 0;
    timeval result{};
    result.tv_sec = static_cast<long>(left / 1000000);
    result.tv_usec = static_cast<long>(left % 1000000);
    return result;
}

enum class Readiness { Read, Write };

// Waits until `handle` is ready or the deadline passes: 1 ready, 0 time up,
// -1 failure. select() serves one socket well; a connect that fails shows
// up in the exception set, not the write set.
int waitFor(SOCKET handle, Readiness readiness, Clock::time_point deadline)
{
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle, &ready);
    FD_SET(handle, &failed);
    timeval limit = remainingTime(deadline);
    const int result = readiness == Readiness::Read ? ::select(0, &ready, nullptr, &failed, &limit)
                                                    : ::select(0, nullptr, &ready, &failed, &limit);
    return result == SOCKET_ERROR ? -1 : (result > 0 ? 1 : 0);
}

// One connection attempt to one resolved address; the socket, or
// INVALID_SOCKET with `error` set.
SOCKET connectOne(const addrinfo& address, std::chrono::milliseconds limit, std::string& error)
{
    const SOCKET handle = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (handle == INVALID_SOCKET) {
        error = errorText(::WSAGetLastError());
        return INVALID_SOCKET;
    }
    // Non-blocking for good: every later wait goes through select with a bound.
    u_long nonBlocking = 1;
    ::ioctlsocket(handle, FIONBIO, &nonBlocking);
    if (::connect(handle, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0)
        return handle;
    const int started = ::WSAGetLastError();
    if (started != WSAEWOULDBLOCK) {
        error = errorText(started);
        ::closesocket(handle);
        return INVALID_SOCKET;
    }
    const int ready = waitFor(handle, Readiness::Write, Clock::now() + limit);
    int failure = 0;
    int length = sizeof failure;
    if (ready == 0)
        error = timedOutAfter(limit);
    else if (ready < 0)
        error = errorText(::WSAGetLastError());
    else if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0)
        error = errorText(::WSAGetLastError());
    else if (failure != 0)
        error = errorText(failure);
    else
        return handle;
    ::closesocket(handle);
    return INVALID_SOCKET;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name)
{
    // GetEnvironmentVariable rather than getenv, which Microsoft's C runtime
    // marks as unsafe. Asked for the size, it counts the terminating null,
    // so a variable that is set, even to nothing, gives at least 1.
    const DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0)
        return std::nullopt;
    std::string value(size, '\0');
    const DWORD length = ::GetEnvironmentVariableA(name, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

TcpStream::~TcpStream()
{
    close();
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNoHandle))
{
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, kNoHandle);
    }
    return *this;
}

void TcpStream::close() noexcept
{
    if (m_handle != kNoHandle)
        ::closesocket(static_cast<SOCKET>(m_handle));
    m_handle = kNoHandle;
}

std::optional<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, std::string& error)
{
    if (!winsockReady(error))
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        error = errorText(resolved);
        return std::nullopt;
    }
    std::optional<TcpStream> stream;
    for (const addrinfo* address = found; address != nullptr && !stream; address = address->ai_next) {
        const SOCKET handle = connectOne(*address, limit, error);
        if (handle != INVALID_SOCKET)
            stream = TcpStream(static_cast<std::intptr_t>(handle));
    }
    ::freeaddrinfo(found);
    return stream;
}

bool TcpStream::sendAll(const std::string& data, std::chrono::milliseconds limit, std::string& error)
{
    const SOCKET handle = static_cast<SOCKET>(m_handle);
    const auto deadline = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int result = ::send(handle, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            error = errorText(code);
            return false;
        }
        const int ready = waitFor(handle, Readiness::Write, deadline);
        if (ready <= 0) {
            error = ready == 0 ? timedOutAfter(limit) : errorText(::WSAGetLastError());
            return false;
        }
    }
    return true;
}

std::optional<std::size_t> TcpStream::receive(char* buffer, std::size_t capacity, std::chrono::milliseconds limit,
                                              std::string& error)
{
    const SOCKET handle = static_cast<SOCKET>(m_handle);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const int result = ::recv(handle, buffer, static_cast<int>(capacity), 0);
        if (result >= 0)
            return static_cast<std::size_t>(result);
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            error = errorText(code);
            return std::nullopt;
        }
        const int ready = waitFor(handle, Readiness::Read, deadline);
        if (ready <= 0) {
            error = ready == 0 ? timedOutAfter(limit) : errorText(::WSAGetLastError());
            return std::nullopt;
        }
    }
}

}  // namespace adbhost

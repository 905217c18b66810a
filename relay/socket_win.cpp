// The sockets layer on Windows (Winsock 2).

#include "relay/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/windows_text.h"

namespace relay {
namespace {

// Winsock must be started once per process before any other call; every
// entry point that creates or looks something up goes through here.
bool winsockReady()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// The system's text in the user's language, as UTF-8 like every other
// diagnostic line (FormatMessageA would give the ANSI code page).
std::string messageText(int code)
{
    return common::systemMessageText(static_cast<unsigned long>(code), "Winsock error");
}

SocketError systemError(int code)
{
    SocketError error;
    error.code = code;
    error.description = messageText(code);
    // WSAEACCES: the port lies in a range the system reserves (Hyper-V,
    // WinNAT) or is held exclusively; another draw may well succeed.
    error.portTaken = code == WSAEADDRINUSE || code == WSAEACCES;
    return error;
}

// How long accept waits for a connection that the readiness wait reported.
constexpr std::chrono::milliseconds kAcceptWait{200};

SocketError lastError()
{
    return systemError(::WSAGetLastError());
}

// A failure of WSAPoll or accept that means the listener cannot be used any
// more. Everything else passes: a client that reset before it was taken
// (WSAECONNRESET: one aborted connect or a port scan), no buffers or
// handles left (WSAENOBUFS, WSAEMFILE), the network going away for a while.
SocketError listenerError(int code)
{
    SocketError error = systemError(code);
    error.listenerBroken = code == WSAENOTSOCK || code == WSAEINVAL || code == WSAEFAULT
        || code == WSANOTINITIALISED || code == WSAEOPNOTSUPP;
    return error;
}

// Every socket of the relay is created here.
//
// WSA_FLAG_OVERLAPPED: a socket without it is a synchronous handle, on
// which the system runs one I/O request at a time; a receive blocked in one
// forwarder would then hold up the other forwarder's send on the same
// socket, and shutdown or closesocket could wait behind it. Blocking calls
// work on overlapped sockets as on any other ("Overlapped I/O" and
// WSASocketW in the Winsock documentation; socket() sets the flag itself).
// The blocking calls on an overlapped socket are I/O requests that
// CancelIoEx can end, which is how shutdownBoth wakes them.
//
// WSA_FLAG_NO_HANDLE_INHERIT: child processes (adb, started with handle
// inheritance for their pipes) must not keep relay sockets open; setting
// it at creation leaves no moment in which a child could inherit the socket.
SOCKET newSocket()
{
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

SocketError notOpen()
{
    return systemError(WSAENOTSOCK);
}

SOCKET native(std::intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

std::optional<SocketError> setIntOption(std::intptr_t handle, int level, int name, int value)
{
    if (::setsockopt(native(handle), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return lastError();
    return std::nullopt;
}

// The host is UTF-8 (a phone's host from the service, this machine's name
// from GetHostNameW or gethostname); GetAddrInfoW takes it as it is, where getaddrinfo
// would read it in the ANSI code page.
Result<sockaddr_in> resolve(const std::string& host, int port)
{
    if (!winsockReady())
        return systemError(WSANOTINITIALISED);
    const std::wstring name = common::wideFromUtf8(host);
    if (name.empty() && !host.empty())
        return systemError(WSAHOST_NOT_FOUND);
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    const int status = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &found);
    if (status != 0)
        return systemError(status);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::FreeAddrInfoW(found);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, const_cast<in_addr*>(&address), text, sizeof text);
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
    if (!winsockReady())
        return systemError(WSANOTINITIALISED);
    const SOCKET handle = newSocket();
    if (handle == INVALID_SOCKET)
        return lastError();
    return Socket(static_cast<std::intptr_t>(handle));
}

bool Socket::isOpen() const
{
    return m_handle != kNoHandle;
}

std::optional<SocketError> Socket::setListenerOptions()
{
    if (!isOpen())
        return notOpen();
    // SO_REUSEADDR on Windows would let another socket bind the same port
    // and take over its connections. Exclusive use has a price POSIX's
    // SO_REUSEADDR does not: after this listener closes, its port cannot be
    // bound exclusively again until every connection accepted on it is no
    // longer active. Ports are drawn at random and a taken one is passed
    // over (WSAEADDRINUSE counts as taken), so that only costs a draw.
    return setIntOption(m_handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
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
    // A blocking send that times out leaves the socket in an undefined state
    // (SO_SNDTIMEO in the Winsock documentation); the relay ends the pair
    // then, and uses the socket for nothing else.
    const DWORD value = static_cast<DWORD>(limit.count());
    if (::setsockopt(native(m_handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::setKeepAlive(const KeepAlive& keepAlive)
{
    if (!isOpen())
        return notOpen();
    // Per socket, without touching the system-wide registry values: idle
    // time and interval in milliseconds; the system sends 10 probes
    // (SIO_KEEPALIVE_VALS in the Winsock documentation).
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(keepAlive.idle).count());
    values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(keepAlive.interval).count());
    DWORD returned = 0;
    if (::WSAIoctl(native(m_handle), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr)
        != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::setResetOnClose()
{
    if (!isOpen())
        return notOpen();
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (::setsockopt(native(m_handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option)
        != 0)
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
    if (::bind(native(m_handle), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return lastError();
    return std::nullopt;
}

std::optional<SocketError> Socket::listen(int backlog)
{
    if (!isOpen())
        return notOpen();
    if (::listen(native(m_handle), backlog) != 0)
        return lastError();
    return std::nullopt;
}

// accept() would make the new socket inheritable, and clearing that with
// SetHandleInformation afterwards leaves a moment in which an adb child
// started by another thread (CreateProcess with inherited handles, for its
// pipes) takes a copy of the relayed connection and keeps it open. AcceptEx
// takes the connection onto a socket made beforehand, non-inheritable from
// its creation.
Result<AcceptedConnection> Socket::accept()
{
    if (!isOpen())
        return notOpen();
    const SOCKET listener = native(m_handle);
    LPFN_ACCEPTEX acceptEx = nullptr;
    GUID acceptExId = WSAID_ACCEPTEX;
    DWORD returned = 0;
    if (::WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId, sizeof acceptExId, &acceptEx,
                   sizeof acceptEx, &returned, nullptr, nullptr)
        != 0)
        return listenerError(::WSAGetLastError());
    const SOCKET fresh = newSocket();
    if (fresh == INVALID_SOCKET)
        return listenerError(::WSAGetLastError());
    Socket accepted(static_cast<std::intptr_t>(fresh));

    constexpr DWORD kAddressSpace = sizeof(sockaddr_in) + 16;
    char addresses[2 * kAddressSpace];
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = ::WSACreateEvent();
    if (overlapped.hEvent == WSA_INVALID_EVENT)
        return listenerError(::WSAGetLastError());
    int failure = 0;
    if (!acceptEx(listener, native(accepted.m_handle), addresses, 0, kAddressSpace, kAddressSpace, &returned,
                  &overlapped)) {
        failure = ::WSAGetLastError();
        if (failure == ERROR_IO_PENDING) {
            // The readiness wait saw a connection; if it went before it was
            // taken, the serving loop must not wait here for the next one.
            if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(kAcceptWait.count())) != WAIT_OBJECT_0)
                ::CancelIoEx(reinterpret_cast<HANDLE>(listener), &overlapped);
            DWORD flags = 0;
            failure = ::WSAGetOverlappedResult(listener, &overlapped, &returned, TRUE, &flags) ? 0
                                                                                              : ::WSAGetLastError();
        }
    }
    ::WSACloseEvent(overlapped.hEvent);
    if (failure == WSA_OPERATION_ABORTED)
        return SocketError{failure, "the waiting connection went before it was taken", false, false};
    if (failure != 0)
        return listenerError(failure);
    // Lets getpeername, shutdown and the rest work on the new socket.
    if (::setsockopt(native(accepted.m_handle), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                     reinterpret_cast<const char*>(&listener), sizeof listener)
        != 0)
        return systemError(::WSAGetLastError());
    sockaddr_in peer{};
    int length = sizeof peer;
    if (::getpeername(native(accepted.m_handle), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return systemError(::WSAGetLastError());
    return AcceptedConnection{std::move(accepted), Ipv4Endpoint{dotted(peer.sin_addr), ntohs(peer.sin_port)}};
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
    if (::connect(native(m_handle), reinterpret_cast<const sockaddr*>(&remote.value()), sizeof(sockaddr_in)) != 0)
        return lastError();
    return std::nullopt;
}

Result<std::size_t> Socket::receive(char* buffer, std::size_t capacity)
{
    if (!isOpen())
        return notOpen();
    const int got = ::recv(native(m_handle), buffer, static_cast<int>(std::min<std::size_t>(capacity, 1 << 30)), 0);
    if (got == SOCKET_ERROR) {
        // A receive after this side shut itself down (the pair's teardown
        // from the other forwarder) is the end of the stream, as on POSIX.
        if (::WSAGetLastError() == WSAESHUTDOWN)
            return std::size_t{0};
        return lastError();
    }
    return static_cast<std::size_t>(got);
}

std::optional<SocketError> Socket::sendAll(const char* data, std::size_t size)
{
    if (!isOpen())
        return notOpen();
    while (size > 0) {
        const int sent = ::send(native(m_handle), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
        if (sent == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAETIMEDOUT)
                return SocketError{WSAETIMEDOUT, "no byte could be sent within the time limit", false};
            return lastError();
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return std::nullopt;
}

void Socket::shutdownSend() noexcept
{
    // SD_SEND only: the peer gets every queued byte, then the end. (SD_BOTH
    // or SD_RECEIVE with unread data queued resets the connection instead,
    // and the reset discards what was still queued to send.)
    if (isOpen())
        ::shutdown(native(m_handle), SD_SEND);
}

void Socket::shutdownBoth() noexcept
{
    if (!isOpen())
        return;
    // shutdown() does not end a receive or send that another thread has
    // already started; cancelling the handle's I/O does (CancelIoEx ends
    // requests from every thread of the process). A call started after the
    // shutdown fails at once with WSAESHUTDOWN, so none can slip between.
    ::shutdown(native(m_handle), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(native(m_handle)), nullptr);
}

Result<Ipv4Endpoint> Socket::localEndpoint() const
{
    if (!isOpen())
        return notOpen();
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(native(m_handle), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return lastError();
    return Ipv4Endpoint{dotted(local.sin_addr), ntohs(local.sin_port)};
}

void Socket::close() noexcept
{
    if (isOpen()) {
        ::closesocket(native(m_handle));
        m_handle = kNoHandle;
    }
}

Result<std::vector<std::size_t>> waitReadable(const std::vector<const Socket*>& sockets,
                                              std::chrono::milliseconds timeout)
{
    std::vector<WSAPOLLFD> watched(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        watched[i].fd = native(sockets[i]->handle());
        watched[i].events = POLLRDNORM;
    }
    const int ready = ::WSAPoll(watched.data(), static_cast<ULONG>(watched.size()), static_cast<INT>(timeout.count()));
    if (ready == SOCKET_ERROR)
        return listenerError(::WSAGetLastError());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents & POLLNVAL)
            return listenerError(WSAENOTSOCK);
        if (watched[i].revents & (POLLRDNORM | POLLERR | POLLHUP))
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
    // The unicast addresses of every adapter; the buffer size the system
    // asks for can grow between two calls, so a few attempts.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = ::GetAdaptersAddresses(AF_INET,
                                        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (status != NO_ERROR)
        return false;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
             unicast = unicast->Next) {
            const sockaddr* found = unicast->Address.lpSockaddr;
            if (found && found->sa_family == AF_INET
                && reinterpret_cast<const sockaddr_in*>(found)->sin_addr.s_addr == wanted.s_addr)
                return true;
        }
    }
    return false;
}

namespace {

using WideHostNameCall = int(WSAAPI*)(PWSTR name, int length);

// GetHostNameW exists from Windows 8.1 (and Server 2012 R2) on. Imported,
// it would keep the program from loading at all on Windows 7 and 8
// ("entry point not found"), so it is looked up in ws2_32.dll, which every
// socket call here has loaded, when first needed.
WideHostNameCall wideHostNameCall()
{
    static const WideHostNameCall call = [] {
        const HMODULE winsock = ::GetModuleHandleW(L"ws2_32.dll");
        return winsock ? reinterpret_cast<WideHostNameCall>(
                             reinterpret_cast<void*>(::GetProcAddress(winsock, "GetHostNameW")))
                       : nullptr;
    }();
    return call;
}

// The host name from gethostname, which gives it in the ANSI code page,
// as UTF-8. A computer name with letters outside that code page comes
// back with '?' in their place; Windows 7 and 8 have nothing better.
Result<std::string> ansiHostName()
{
    char name[257] = {};
    if (::gethostname(name, 256) != 0)
        return lastError();
    const int length = ::MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
    if (length <= 1)
        return std::string(name);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return common::utf8FromWide(wide);
}

}  // namespace

Result<std::string> localHostName()
{
    if (!winsockReady())
        return systemError(WSANOTINITIALISED);
    // GetHostNameW where there is one: gethostname gives the name in the
    // ANSI code page, which a computer name with other letters does not
    // survive; the wide name is the one GetAddrInfoW is sure to take
    // (UTF-8 in between loses nothing of it). 256 characters is the
    // longest name either gives.
    const WideHostNameCall wideCall = wideHostNameCall();
    if (!wideCall)
        return ansiHostName();
    wchar_t name[257] = {};
    if (wideCall(name, 256) != 0)
        return lastError();
    return common::utf8FromWide(name);
}

Result<std::string> firstIpv4Address(const std::string& host)
{
    Result<sockaddr_in> found = resolve(host, 0);
    if (!found)
        return found.error();
    return dotted(found.value().sin_addr);
}

}  // namespace relay

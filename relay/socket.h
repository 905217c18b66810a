#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace relay {

// A failed socket operation: the system's error code (0 when the failure is
// our own, such as a port out of range) and its description, the text that
// goes into the relay's diagnostic lines.
struct SocketError {
    int code = 0;
    std::string description;
    // The bind was refused because the port is taken on that address (or, on
    // Windows, lies in a range the system reserves): worth another port.
    bool portTaken = false;
    // Waiting on or accepting from a listener failed because the listener
    // itself is unusable (closed, not a socket, not listening). Every other
    // failure there (a client that reset before it was taken, no
    // descriptors or buffers left, a network error passed on) passes.
    bool listenerBroken = false;
};

// A value or the error that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : m_state(std::move(value)) {}
    Result(SocketError error) : m_state(std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(m_state); }
    const T& value() const { return std::get<0>(m_state); }
    const SocketError& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, SocketError> m_state;
};

// An IPv4 address in dotted form and a port.
struct Ipv4Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

struct AcceptedConnection;

// Keep-alive for a connection whose peer may vanish without a close: after
// `idle` without traffic a probe goes out, then one every `interval`; after
// `probes` unanswered ones the connection fails. On Windows the number of
// probes is fixed by the system at 10 (and `probes` is not used); on Linux
// the same total also limits how long sent data may stay unacknowledged.
struct KeepAlive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int probes;
};

// The one owner of a blocking IPv4 TCP socket: closes it exactly once, when
// the owner goes or close() is called. Move-only. Operations on a socket
// that holds nothing fail with an error instead of touching the system.
//
// One thread may shut a socket down while another is blocked receiving from
// or sending to it; that is how a connection pair ends both directions.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A new IPv4 stream socket.
    static Result<Socket> openTcp();

    bool isOpen() const;

    // Keeps the listener's port its own: SO_REUSEADDR on POSIX, which lets
    // it bind a port whose earlier connections still linger and nothing
    // more; SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would let
    // another socket take the same port. The exclusive option does not
    // give the POSIX leniency: while a connection accepted on the port is
    // still active, no exclusive listener can bind that port again (the
    // free-port draw then reports it taken and draws another).
    std::optional<SocketError> setListenerOptions();

    // Switches Nagle's algorithm off, so a message written in two parts is
    // not held back waiting for the peer's delayed acknowledgement.
    std::optional<SocketError> setNoDelay();

    // Gives every send on this socket at most `limit` to make progress: a
    // send that can hand no byte to the system for that long fails.
    std::optional<SocketError> setSendTimeout(std::chrono::milliseconds limit);

    // Turns TCP keep-alive on with these values, so that a peer that is gone
    // without a word is noticed; a receive then fails. See KeepAlive.
    std::optional<SocketError> setKeepAlive(const KeepAlive& keepAlive);

    // Binds to `address` (dotted IPv4 text) and `port` (0: the system picks).
    // A refusal because the port is taken sets SocketError::portTaken.
    std::optional<SocketError> bind(const std::string& address, std::uint16_t port);

    std::optional<SocketError> listen(int backlog);

    // Waits for and takes the next connection; the new socket is blocking and
    // is never inherited by child processes. A failure that leaves the
    // listener usable comes back without SocketError::listenerBroken.
    Result<AcceptedConnection> accept();

    // Resolves `host` (dotted IPv4 text or a name) to its first IPv4 address
    // and connects to it, with no time limit beyond the system's. A port
    // outside 0..65535 fails without touching the network.
    std::optional<SocketError> connect(const std::string& host, int port);

    // Receives at most `capacity` bytes; 0 means the peer closed its side
    // (or this side was shut down for reading).
    Result<std::size_t> receive(char* buffer, std::size_t capacity);

    // Sends every byte, blocking until all are handed to the system. A peer
    // that has gone yields an error, never a signal.
    std::optional<SocketError> sendAll(const char* data, std::size_t size);

    // Ends the sending direction in order: the peer reads every byte sent so
    // far, then the end of the stream. Failures are ignored.
    void shutdownSend() noexcept;

    // Shuts both directions down and wakes any thread blocked receiving from
    // or sending to this socket (its receive then sees the end of the
    // stream or fails, its send fails). Failures (the peer already gone,
    // never connected) are ignored.
    void shutdownBoth() noexcept;

    // Where the socket is bound.
    Result<Ipv4Endpoint> localEndpoint() const;

    // Closes now; later calls and the destructor do nothing more.
    void close() noexcept;

    // Sets SO_LINGER to zero so that close() resets the connection instead
    // of ending it in order (used to stand in for a peer that crashes).
    std::optional<SocketError> setResetOnClose();

    // The system's handle, for readiness waits inside this library.
    std::intptr_t handle() const { return m_handle; }

private:
    explicit Socket(std::intptr_t handle) : m_handle(handle) {}

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

struct AcceptedConnection {
    Socket socket;
    Ipv4Endpoint peer;
};

// Waits at most `timeout` until at least one of `sockets` has a connection
// (or data) waiting, and returns the positions of those that have, in the
// order given; empty when the time passed. Built on poll / WSAPoll, so the
// number of sockets is not limited by FD_SETSIZE. A socket that is no
// socket fails with SocketError::listenerBroken.
Result<std::vector<std::size_t>> waitReadable(const std::vector<const Socket*>& sockets,
                                              std::chrono::milliseconds timeout);

// Whether `address` (dotted IPv4) is an address of this machine: any
// loopback address, or one held by one of its network interfaces now.
bool isAddressOfThisMachine(const std::string& address);

// The machine's own host name.
Result<std::string> localHostName();

// The first IPv4 address the system's resolver gives for `host`, as dotted text.
Result<std::string> firstIpv4Address(const std::string& host);

}  // namespace relay

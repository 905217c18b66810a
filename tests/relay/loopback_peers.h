#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "relay/socket.h"

namespace relay_testing {

using namespace std::chrono_literals;

// The address relays listen on in these tests, standing in for the
// machine's LAN address; the remote ends listen on 127.0.0.1.
inline const std::string kLanAddress = "127.0.0.2";
inline const std::string kRemoteAddress = "127.0.0.1";

// A remote end on 127.0.0.1 that echoes every byte on every connection, one
// thread per connection. Ends all its connections when it goes.
// With a `messageSize`, it answers only whole messages of that size, as adb
// does: it waits for the rest of a message before it writes anything, so
// the first part's acknowledgement is delayed.
class EchoServer {
public:
    explicit EchoServer(std::size_t messageSize = 0);
    // Listens on `bound`, a socket bound to a port of kRemoteAddress.
    explicit EchoServer(relay::Socket bound, std::size_t messageSize = 0);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }
    int ended() const { return m_ended.load(); }

    // Waits (bounded) until `count` connections have been accepted / ended.
    bool waitAccepted(int count, std::chrono::milliseconds timeout = 5s) const;
    bool waitEnded(int count, std::chrono::milliseconds timeout = 5s) const;

    // Closes every connection it holds, as a phone that hangs up.
    void closeConnections();

private:
    void acceptLoop();
    void echo(std::shared_ptr<relay::Socket> connection);

    std::size_t m_messageSize;
    relay::Socket m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_ended{0};
    std::mutex m_lock;
    std::vector<std::shared_ptr<relay::Socket>> m_connections;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// Opens a relay on `address` (system-chosen port) towards (host, port) and
// serves it alone on a detached worker for the rest of the test program.
// Returns the relay's port, or 0 when it could not be opened.
std::uint16_t startRelay(const std::string& remoteHost, int remotePort, const relay::RelayOptions& options = {},
                         const std::string& address = kLanAddress);

// A connected client socket with the small-packet delay off; closed socket
// on failure. With a `from` address, the client binds it first.
relay::Socket connectTo(const std::string& address, std::uint16_t port, const std::string& from = "");

// A listener on (address, system-chosen port) and the port; closed socket
// and 0 on failure.
std::pair<relay::Socket, std::uint16_t> listenOn(const std::string& address);

// Waits at most `timeout` for a connection on `listener` and takes it.
relay::Socket acceptWithin(relay::Socket& listener, std::chrono::milliseconds timeout = 5s);

// Receives exactly `size` bytes unless the peer ends first or `timeout`
// passes between two arrivals; returns what arrived.
std::string receiveExactly(relay::Socket& socket, std::size_t size, std::chrono::milliseconds timeout = 5s);

// True when the peer ends the connection (order or reset) within `timeout`.
bool waitPeerEnd(relay::Socket& socket, std::chrono::milliseconds timeout = 5s);

// Seeded random bytes.
std::string randomBytes(std::size_t size, unsigned seed);

// Descriptors (handles on Windows) this process holds, if the system says.
std::optional<int> openHandleCount();

// Whether the readiness wait reports a socket that was never bound or
// listened (poll does; Wine's WSAPoll does not).
bool waitReportsUnlistenedSocket();

}  // namespace relay_testing

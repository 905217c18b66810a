#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/socket.h"

namespace relay {

constexpr int kListenBacklog = 5;
constexpr std::chrono::milliseconds kReadinessWait{1000};
constexpr std::size_t kReceiveSize = 4096;

// A listening socket and the remote endpoint its connections are paired
// with. `remotePort` is kept as given, even outside 0..65535: such a relay
// still listens, and each of its connections then fails to pair.
struct Relay {
    Socket listener;
    std::string remoteHost;
    int remotePort = 0;
};

// Creates the listener, sets the listener options, binds (localAddress,
// localPort) and listens with a backlog of kListenBacklog. Any failing step
// is returned and nothing stays open.
Result<Relay> openRelay(const std::string& localAddress, std::uint16_t localPort,
                        std::string remoteHost, int remotePort);

// Serves every relay of `group` on the calling thread: waits up to
// kReadinessWait for listeners with a waiting connection, accepts one from
// each ready listener in group order, writes "New connection from
// ('<ipv4>', <port>)" and starts a worker running handle_client. Never
// returns while it works. It returns only when waiting, accepting or
// starting a worker fails; the group's listeners are then closed (they go
// with `group`), while pairs already running are left alone.
SocketError serve(std::vector<Relay> group);

// The two connections of a relayed pair. Shared by its two forwarders, the
// last of which releases it; its sockets are then closed, once.
struct ConnectionPair {
    Socket client;
    Socket remote;

    // Shuts both connections down for reading and writing, which wakes the
    // other forwarder. Failures are ignored.
    void shutdownBoth() noexcept;
};

enum class Direction { ClientToRemote, RemoteToClient };

// Pairs an accepted client with a new connection to (remoteHost,
// remotePort), resolving the host now, switches the small-packet delay off
// on both, and starts one forwarder per direction. On failure writes "Error
// handling client: <description>" and closes what it holds; if only the
// second forwarder cannot start, the first is stopped by tearing the pair
// down. Runs on its own worker per connection.
void handle_client(Socket client, const std::string& remoteHost, int remotePort);

// Copies one direction of `pair`: receives at most kReceiveSize bytes, sends
// them all, repeats until the source ends (no line) or a receive or send
// fails ("Error in forwarding data: <description>"). On stopping, for
// whatever reason, it shuts both connections down, so the whole pair ends
// at once; bytes still on their way the other way are dropped.
void forward_data(std::shared_ptr<ConnectionPair> pair, Direction direction);

}  // namespace relay

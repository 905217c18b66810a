#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/free_port.h"
#include "relay/own_listeners.h"
#include "relay/socket.h"

namespace relay {

constexpr int kListenBacklog = 5;
constexpr std::chrono::milliseconds kReadinessWait{1000};
constexpr std::size_t kReceiveSize = 4096;

// The bounds of serving and of a relayed pair. The program uses the
// defaults; tests pass short ones.
struct RelayOptions {
    // After a failed accept or wait that leaves the listeners usable (no
    // descriptors left, a client that reset first), serving pauses this
    // long before it waits again, so that a lasting condition does not spin.
    std::chrono::milliseconds acceptRetryPause{500};

    // Once one side of a pair has ended its stream, the other side has this
    // long to end its own; then the pair is torn down. adb never half-closes
    // a connection, so this only frees a pair whose peer keeps its side open
    // and silent.
    std::chrono::milliseconds halfCloseWait{60000};

    // A send towards either side that hands over no byte for this long ends
    // the pair: the peer has stopped reading (or is gone with data
    // outstanding). A slow but living link drains the send queue and makes
    // progress every few seconds even at a few hundred bytes a second.
    std::chrono::milliseconds sendStall{120000};

    // Keep-alive on the phone's side: a phone whose link dies without a
    // close is noticed after at most idle + interval x probes = 120 s.
    KeepAlive phoneKeepAlive{std::chrono::seconds(60), std::chrono::seconds(6), 10};
};

// A listening socket and the remote endpoint its connections are paired
// with. `remotePort` is kept as given, even outside 0..65535: such a relay
// still listens, and each of its connections then fails to pair.
struct Relay {
    Socket listener;
    std::string remoteHost;
    int remotePort = 0;
    // The listener's entry in the record of the program's own listeners
    // (set by openRelay); no relay connects to a recorded one.
    OwnListener own;
    // The port the listener is bound to (set by openRelay).
    std::uint16_t localPort = 0;
};

// Creates the listener, sets the listener options, binds (localAddress,
// localPort), listens with a backlog of kListenBacklog and records the
// listener as one of the program's own. Any failing step is returned and
// nothing stays open.
Result<Relay> openRelay(const std::string& localAddress, std::uint16_t localPort,
                        std::string remoteHost, int remotePort);

// Opens a relay on (localAddress, a port from `draw`), choosing the port by
// opening the listener on it: a drawn port that the bind or the listen
// finds taken is given up and another one drawn, at most `maxDraws` times;
// any other failure is returned at once. Nothing can take the port between
// choosing and binding, as it could between a probe and a later bind (adb's
// own outgoing connections take their source ports from the same range).
Result<Relay> openRelayOnFreePort(const std::string& localAddress, const std::string& remoteHost,
                                  int remotePort, const PortDraw& draw = drawRandomPort,
                                  int maxDraws = kMaxPortDraws);

// Serves every relay of `group` on the calling thread: waits up to
// kReadinessWait for listeners with a waiting connection, accepts one from
// each ready listener in group order, writes "New connection from
// ('<ipv4>', <port>)" and starts a worker running handle_client.
//
// Only this machine may use the relays: a connection from any other
// address is closed at once with the line "Refused connection from
// ('<ipv4>', <port>): not an address of this machine" and never paired.
//
// A failed wait, accept or worker start that leaves the listeners usable
// writes one line ("Error accepting connection: <description>", or "Error
// handling client: ..." for the worker), pauses for
// options.acceptRetryPause and serving goes on. Never returns while it
// works: it returns only when a listener itself is broken
// (SocketError::listenerBroken); the group's listeners are then closed
// (they go with `group`), while pairs already running are left alone.
SocketError serve(std::vector<Relay> group, const RelayOptions& options = {});

// Whether a connection accepted with `peer` on `connection` comes from this
// machine; see the definition for why this test is sound.
bool fromThisMachine(const Socket& connection, const Ipv4Endpoint& peer);

// The two connections of a relayed pair. Shared by its two forwarders, the
// last of which releases it; its sockets are then closed, once.
class ConnectionPair {
public:
    ConnectionPair(Socket clientSide, Socket remoteSide, const RelayOptions& options);

    Socket client;
    Socket remote;
    const RelayOptions options;

    // Ends the pair at once: shuts both connections down for reading and
    // writing, which wakes the other forwarder. Failures are ignored.
    void tearDown() noexcept;

    // Whether the pair was torn down; a forwarder then writes no error line
    // for the failure that the teardown itself caused.
    bool tornDown() const;

    // Called by a forwarder whose source ended its stream, after it passed
    // the end on. Returns once the other direction has ended too, the pair
    // was torn down, or options.halfCloseWait passed (it then tears the pair
    // down itself).
    void finishInOrder();

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_endedInOrder = 0;
    bool m_tornDown = false;
};

enum class Direction { ClientToRemote, RemoteToClient };

// Pairs an accepted client with a new connection to (remoteHost,
// remotePort), resolving the host now. A target that is one of the
// program's own relay listeners (isOwnListener) is refused, so that no relay
// ever connects to itself or to another relay here. Then switches the small-packet delay off
// and sets the send time limit on both, keep-alive on the phone's side, and
// starts one forwarder per direction. On failure writes "Error handling
// client: <description>" and closes what it holds; if only the second
// forwarder cannot start, the first is stopped by tearing the pair down.
// Runs on its own worker per connection.
void handle_client(Socket client, const std::string& remoteHost, int remotePort,
                   const RelayOptions& options = {});

// Copies one direction of `pair`: receives at most kReceiveSize bytes, sends
// them all, repeats until the source ends its stream or a receive or send
// fails.
//
// An end of stream is passed on after the last byte (the destination's
// sending side is shut down) and the other direction goes on until it ends
// too, or for at most options.halfCloseWait; only then are the sockets
// closed. When both sides ended in order nothing is left unread in them, so
// the close is orderly too, and no byte the relay took in is lost to a reset
// of its own making. A failed receive or send ("Error in
// forwarding data: <description>": a reset, a send stalled past
// options.sendStall, keep-alive giving up) tears the whole pair down at once.
void forward_data(std::shared_ptr<ConnectionPair> pair, Direction direction);

}  // namespace relay

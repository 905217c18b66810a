#include "relay/relay.h"

#include <optional>
#include <thread>
#include <utility>

#include "common/diagnostics.h"
#include "common/worker.h"

namespace relay {
namespace {

const SocketError kNoWorker{0, "cannot start a worker thread", false, false};

void reportClientError(const SocketError& error)
{
    common::diag("Error handling client: " + error.description);
}

std::string shown(const Ipv4Endpoint& peer)
{
    return "('" + peer.address + "', " + std::to_string(peer.port) + ")";
}

}  // namespace

Result<Relay> openRelay(const std::string& localAddress, std::uint16_t localPort,
                        std::string remoteHost, int remotePort)
{
    Result<Socket> listener = Socket::openTcp();
    if (!listener)
        return listener.error();
    Socket& socket = listener.value();
    if (auto failed = socket.setListenerOptions())
        return *failed;
    if (auto failed = socket.bind(localAddress, localPort))
        return *failed;
    if (auto failed = socket.listen(kListenBacklog))
        return *failed;
    Result<Ipv4Endpoint> bound = socket.localEndpoint();
    if (!bound)
        return bound.error();
    const std::uint16_t port = bound.value().port;
    return Relay{std::move(socket), std::move(remoteHost), remotePort, OwnListener(std::move(bound.value())), port};
}

Result<Relay> openRelayOnFreePort(const std::string& localAddress, const std::string& remoteHost,
                                  int remotePort, const PortDraw& draw, int maxDraws)
{
    std::optional<Relay> relay;
    const auto open = [&](std::uint16_t port) -> std::optional<SocketError> {
        Result<Relay> opened = openRelay(localAddress, port, remoteHost, remotePort);
        if (!opened)
            return opened.error();
        relay = std::move(opened.value());
        return std::nullopt;
    };
    Result<std::uint16_t> port = claimRandomPort(open, localAddress, draw, maxDraws);
    if (!port)
        return port.error();
    return std::move(*relay);
}

// A peer is this machine when its address is one of the machine's own.
//
// This is sound because a TCP connection cannot be completed with a forged
// source address of this machine: the answer to its opening segment goes
// to that address, which is this machine, so a host elsewhere never sees
// it (and Linux drops arriving packets whose source is a local address in
// the first place). Loopback is always local. A client here that connects
// to the LAN address gets the LAN address as its source, so the common case
// is settled by comparing the two ends of the accepted connection; a client
// bound to another of the machine's addresses is found in the list of
// interface addresses, read afresh, since addresses come and go (DHCP,
// VPN). When that list cannot be read, the connection is refused.
bool fromThisMachine(const Socket& connection, const Ipv4Endpoint& peer)
{
    const Result<Ipv4Endpoint> local = connection.localEndpoint();
    if (local && local.value().address == peer.address)
        return true;
    return isAddressOfThisMachine(peer.address);
}

namespace {

// Closes every listener of the group now, rather than whenever the caller
// happens to destroy the argument, so that "returned" means "closed".
SocketError endServing(std::vector<Relay>& group, SocketError error)
{
    group.clear();
    return error;
}

}  // namespace

SocketError serve(std::vector<Relay> group, const RelayOptions& options)
{
    std::vector<const Socket*> listeners;
    listeners.reserve(group.size());
    for (const Relay& relay : group)
        listeners.push_back(&relay.listener);

    for (;;) {
        bool pause = false;
        Result<std::vector<std::size_t>> ready = waitReadable(listeners, kReadinessWait);
        if (!ready) {
            if (ready.error().listenerBroken)
                return endServing(group, ready.error());
            common::diag("Error accepting connection: " + ready.error().description);
            std::this_thread::sleep_for(options.acceptRetryPause);
            continue;
        }
        for (std::size_t position : ready.value()) {
            Relay& relay = group[position];
            Result<AcceptedConnection> accepted = relay.listener.accept();
            if (!accepted) {
                if (accepted.error().listenerBroken)
                    return endServing(group, accepted.error());
                common::diag("Error accepting connection: " + accepted.error().description);
                pause = true;
                continue;
            }
            const Ipv4Endpoint& peer = accepted.value().peer;
            if (!fromThisMachine(accepted.value().socket, peer)) {
                common::diag("Refused connection from " + shown(peer) + ": not an address of this machine");
                continue;  // closed as it goes out of scope
            }
            common::diag("New connection from " + shown(peer));

            // A worker's function must be copyable, the socket is not: the
            // shared holder hands it over and closes it if the worker never runs.
            auto client = std::make_shared<Socket>(std::move(accepted.value().socket));
            const bool started = common::startWorker(
                [client, host = relay.remoteHost, port = relay.remotePort, options] {
                    handle_client(std::move(*client), host, port, options);
                });
            if (!started) {
                reportClientError(kNoWorker);
                pause = true;
            }
        }
        if (pause)
            std::this_thread::sleep_for(options.acceptRetryPause);
    }
}

ConnectionPair::ConnectionPair(Socket clientSide, Socket remoteSide, const RelayOptions& relayOptions)
    : client(std::move(clientSide)), remote(std::move(remoteSide)), options(relayOptions)
{
}

void ConnectionPair::tearDown() noexcept
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_tornDown = true;
    }
    m_changed.notify_all();
    client.shutdownBoth();
    remote.shutdownBoth();
}

bool ConnectionPair::tornDown() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tornDown;
}

void ConnectionPair::finishInOrder()
{
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_endedInOrder;
    m_changed.notify_all();
    const bool settled = m_changed.wait_for(lock, options.halfCloseWait,
                                            [this] { return m_endedInOrder == 2 || m_tornDown; });
    lock.unlock();
    if (!settled)
        tearDown();
}

void handle_client(Socket client, const std::string& remoteHost, int remotePort, const RelayOptions& options)
{
    Result<Socket> opened = Socket::openTcp();
    if (!opened) {
        reportClientError(opened.error());
        return;
    }
    Socket remote = std::move(opened.value());
    // Resolved once, here, and the check and the connect both use that
    // address: a name may point elsewhere at the next lookup.
    const Result<std::string> address = firstIpv4Address(remoteHost);
    if (!address) {
        reportClientError(address.error());
        return;
    }
    // Checked at every connection rather than once when the row is read:
    // the name may resolve to this machine only later, and the relay it
    // names may open later (a later row or token, or this relay's own port,
    // which is chosen after the row is read).
    if (isOwnListener(address.value(), remotePort)) {
        reportClientError(SocketError{0, "refused: " + remoteHost + ":" + std::to_string(remotePort)
                                             + " is one of this program's own relays", false});
        return;
    }
    if (auto failed = remote.connect(address.value(), remotePort)) {
        reportClientError(*failed);
        return;
    }
    // adb writes each message as a header and a payload; with Nagle's
    // algorithm on, the payload would wait for the delayed acknowledgement
    // of the header (tens of milliseconds per message).
    client.setNoDelay();
    remote.setNoDelay();
    // Best effort: a pair without them still relays.
    client.setSendTimeout(options.sendStall);
    remote.setSendTimeout(options.sendStall);
    remote.setKeepAlive(options.phoneKeepAlive);

    auto pair = std::make_shared<ConnectionPair>(std::move(client), std::move(remote), options);
    if (!common::startWorker([pair] { forward_data(pair, Direction::ClientToRemote); })) {
        reportClientError(kNoWorker);
        return;
    }
    if (!common::startWorker([pair] { forward_data(pair, Direction::RemoteToClient); })) {
        reportClientError(kNoWorker);
        pair->tearDown();
    }
}

void forward_data(std::shared_ptr<ConnectionPair> pair, Direction direction)
{
    Socket& source = direction == Direction::ClientToRemote ? pair->client : pair->remote;
    Socket& destination = direction == Direction::ClientToRemote ? pair->remote : pair->client;
    char buffer[kReceiveSize];
    const auto fail = [&](const SocketError& error) {
        if (!pair->tornDown())
            common::diag("Error in forwarding data: " + error.description);
        pair->tearDown();
    };
    for (;;) {
        Result<std::size_t> received = source.receive(buffer, sizeof buffer);
        if (!received)
            return fail(received.error());
        if (received.value() == 0)
            break;
        if (auto failed = destination.sendAll(buffer, received.value()))
            return fail(*failed);
    }
    destination.shutdownSend();
    pair->finishInOrder();
}

}  // namespace relay

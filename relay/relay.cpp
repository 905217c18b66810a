#include "relay/relay.h"

#include <utility>

#include "common/diagnostics.h"
#include "common/worker.h"

namespace relay {
namespace {

const SocketError kNoWorker{0, "cannot start a worker thread", false};

void reportClientError(const SocketError& error)
{
    common::diag("Error handling client: " + error.description);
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
    return Relay{std::move(socket), std::move(remoteHost), remotePort};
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

SocketError serve(std::vector<Relay> group)
{
    std::vector<const Socket*> listeners;
    listeners.reserve(group.size());
    for (const Relay& relay : group)
        listeners.push_back(&relay.listener);

    for (;;) {
        Result<std::vector<std::size_t>> ready = waitReadable(listeners, kReadinessWait);
        if (!ready)
            return endServing(group, ready.error());
        for (std::size_t position : ready.value()) {
            Relay& relay = group[position];
            Result<AcceptedConnection> accepted = relay.listener.accept();
            if (!accepted)
                return endServing(group, accepted.error());
            const Ipv4Endpoint& peer = accepted.value().peer;
            common::diag("New connection from ('" + peer.address + "', " + std::to_string(peer.port) + ")");

            // A worker's function must be copyable, the socket is not: the
            // shared holder hands it over and closes it if the worker never runs.
            auto client = std::make_shared<Socket>(std::move(accepted.value().socket));
            const bool started = common::startWorker(
                [client, host = relay.remoteHost, port = relay.remotePort] {
                    handle_client(std::move(*client), host, port);
                });
            if (!started)
                return endServing(group, kNoWorker);
        }
    }
}

void ConnectionPair::shutdownBoth() noexcept
{
    client.shutdownBoth();
    remote.shutdownBoth();
}

void handle_client(Socket client, const std::string& remoteHost, int remotePort)
{
    Result<Socket> opened = Socket::openTcp();
    if (!opened) {
        reportClientError(opened.error());
        return;
    }
    Socket remote = std::move(opened.value());
    if (auto failed = remote.connect(remoteHost, remotePort)) {
        reportClientError(*failed);
        return;
    }
    // adb writes each message as a header and a payload; with Nagle's
    // algorithm on, the payload would wait for the delayed acknowledgement
    // of the header (tens of milliseconds per message).
    client.setNoDelay();
    remote.setNoDelay();

    auto pair = std::make_shared<ConnectionPair>(ConnectionPair{std::move(client), std::move(remote)});
    if (!common::startWorker([pair] { forward_data(pair, Direction::ClientToRemote); })) {
        reportClientError(kNoWorker);
        return;
    }
    if (!common::startWorker([pair] { forward_data(pair, Direction::RemoteToClient); })) {
        reportClientError(kNoWorker);
        pair->shutdownBoth();
    }
}

void forward_data(std::shared_ptr<ConnectionPair> pair, Direction direction)
{
    Socket& source = direction == Direction::ClientToRemote ? pair->client : pair->remote;
    Socket& destination = direction == Direction::ClientToRemote ? pair->remote : pair->client;
    char buffer[kReceiveSize];
    for (;;) {
        Result<std::size_t> received = source.receive(buffer, sizeof buffer);
        if (!received) {
            common::diag("Error in forwarding data: " + received.error().description);
            break;
        }
        if (received.value() == 0)
            break;
        if (auto failed = destination.sendAll(buffer, received.value())) {
            common::diag("Error in forwarding data: " + failed->description);
            break;
        }
    }
    pair->shutdownBoth();
}

}  // namespace relay

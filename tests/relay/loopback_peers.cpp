#include "tests/relay/loopback_peers.h"

#include <algorithm>
#include <random>

#include "common/worker.h"

namespace relay_testing {

namespace {

relay::Socket boundToRemoteAddress()
{
    relay::Result<relay::Socket> opened = relay::Socket::openTcp();
    if (!opened || opened.value().bind(kRemoteAddress, 0))
        return relay::Socket();
    return std::move(opened.value());
}

}  // namespace

EchoServer::EchoServer(std::size_t messageSize) : EchoServer(boundToRemoteAddress(), messageSize) {}

EchoServer::EchoServer(relay::Socket bound, std::size_t messageSize) : m_messageSize(messageSize)
{
    if (!bound.isOpen() || bound.listen(64))
        return;
    m_listener = std::move(bound);
    m_port = m_listener.localEndpoint().value().port;
    m_acceptor = std::thread([this] { acceptLoop(); });
}

EchoServer::~EchoServer()
{
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    closeConnections();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads)
        thread.join();
}

void EchoServer::acceptLoop()
{
    const std::vector<const relay::Socket*> watched{&m_listener};
    while (!m_stopping) {
        auto ready = relay::waitReadable(watched, 50ms);
        if (!ready || ready.value().empty())
            continue;
        auto accepted = m_listener.accept();
        if (!accepted)
            continue;
        auto connection = std::make_shared<relay::Socket>(std::move(accepted.value().socket));
        connection->setNoDelay();
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.push_back(connection);
        m_threads.emplace_back([this, connection] { echo(connection); });
        ++m_accepted;
    }
}

void EchoServer::echo(std::shared_ptr<relay::Socket> connection)
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        auto received = connection->receive(buffer, sizeof buffer);
        if (!received || received.value() == 0)
            break;
        pending.append(buffer, received.value());
        const std::size_t whole = m_messageSize == 0 ? pending.size() : pending.size() - pending.size() % m_messageSize;
        if (whole == 0)
            continue;
        if (connection->sendAll(pending.data(), whole))
            break;
        pending.erase(0, whole);
    }
    {
        // Closed under the lock so that closeConnections never touches a
        // released socket.
        std::lock_guard<std::mutex> guard(m_lock);
        connection->close();
        m_connections.erase(std::find(m_connections.begin(), m_connections.end(), connection));
    }
    ++m_ended;
}

void EchoServer::closeConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& connection : m_connections)
        connection->shutdownBoth();
}

namespace {

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace

bool EchoServer::waitAccepted(int count, std::chrono::milliseconds timeout) const
{
    return waitFor([&] { return m_accepted >= count; }, timeout);
}

bool EchoServer::waitEnded(int count, std::chrono::milliseconds timeout) const
{
    return waitFor([&] { return m_ended >= count; }, timeout);
}

std::uint16_t startRelay(const std::string& remoteHost, int remotePort, const relay::RelayOptions& options,
                         const std::string& address)
{
    relay::Result<relay::Relay> opened = relay::openRelay(address, 0, remoteHost, remotePort);
    if (!opened)
        return 0;
    const std::uint16_t port = opened.value().listener.localEndpoint().value().port;
    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(opened.value()));
    if (!common::startWorker([group, options] { relay::serve(std::move(*group), options); }))
        return 0;
    return port;
}

relay::Socket connectTo(const std::string& address, std::uint16_t port, const std::string& from)
{
    relay::Result<relay::Socket> opened = relay::Socket::openTcp();
    if (!opened || (!from.empty() && opened.value().bind(from, 0)) || opened.value().connect(address, port))
        return relay::Socket();
    opened.value().setNoDelay();
    return std::move(opened.value());
}

std::pair<relay::Socket, std::uint16_t> listenOn(const std::string& address)
{
    relay::Result<relay::Socket> opened = relay::Socket::openTcp();
    if (!opened || opened.value().bind(address, 0) || opened.value().listen(16))
        return {relay::Socket(), 0};
    const std::uint16_t port = opened.value().localEndpoint().value().port;
    return {std::move(opened.value()), port};
}

relay::Socket acceptWithin(relay::Socket& listener, std::chrono::milliseconds timeout)
{
    const std::vector<const relay::Socket*> watched{&listener};
    auto ready = relay::waitReadable(watched, timeout);
    if (!ready || ready.value().empty())
        return relay::Socket();
    auto accepted = listener.accept();
    if (!accepted)
        return relay::Socket();
    return std::move(accepted.value().socket);
}

std::string receiveExactly(relay::Socket& socket, std::size_t size, std::chrono::milliseconds timeout)
{
    std::string data;
    data.reserve(size);
    char buffer[65536];
    const std::vector<const relay::Socket*> watched{&socket};
    while (data.size() < size) {
        auto ready = relay::waitReadable(watched, timeout);
        if (!ready || ready.value().empty())
            break;
        auto received = socket.receive(buffer, std::min(sizeof buffer, size - data.size()));
        if (!received || received.value() == 0)
            break;
        data.append(buffer, received.value());
    }
    return data;
}

bool waitPeerEnd(relay::Socket& socket, std::chrono::milliseconds timeout)
{
    char buffer[4096];
    const std::vector<const relay::Socket*> watched{&socket};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        auto ready = relay::waitReadable(watched, left);
        if (!ready)
            return true;
        if (ready.value().empty())
            return false;
        auto received = socket.receive(buffer, sizeof buffer);
        if (!received || received.value() == 0)
            return true;
    }
}

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string data(size, '\0');
    for (char& byte : data)
        byte = static_cast<char>(engine() & 0xff);
    return data;
}

}  // namespace relay_testing

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "common/worker.h"
#include "relay/descriptor_limit.h"
#include "relay/free_port.h"
#include "relay/lan_address.h"
#include "relay/random_source.h"
#include "relay/relay.h"
#include "tests/relay/loopback_peers.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace relay_testing;
using relay::Socket;
using testing_support::DiagnosticsCapture;

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    return found;
}

std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    return linesStartingWith(lines, prefix).size();
}

// One relay on the stand-in LAN address in front of one echoing remote end.
class RelayToEcho : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_echo.port(), 0);
        m_relayPort = startRelay(kRemoteAddress, m_echo.port());
        ASSERT_NE(m_relayPort, 0);
    }

    Socket connectClient()
    {
        return connectTo(kLanAddress, m_relayPort);
    }

    DiagnosticsCapture m_diagnostics;
    EchoServer m_echo;
    std::uint16_t m_relayPort = 0;
};

TEST_F(RelayToEcho, RandomStreamOfSeveralMebibytesComesBackWholeAndInOrder)
{
    Socket client = connectClient();
    ASSERT_TRUE(client.isOpen());
    const std::string sent = randomBytes(6 * 1024 * 1024, 7);
    // Written from a second thread while this one reads, so neither side's
    // buffers have to hold the whole stream.
    auto writer = std::async(std::launch::async, [&] { return !client.sendAll(sent.data(), sent.size()); });
    const std::string echoed = receiveExactly(client, sent.size());
    ASSERT_TRUE(writer.get());
    ASSERT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(echoed == sent);
    EXPECT_EQ(linesStartingWith(m_diagnostics.lines(), "Error"), std::vector<std::string>{});
}

TEST_F(RelayToEcho, TwoClientsAtOnceGetTheirOwnPairs)
{
    Socket first = connectClient();
    Socket second = connectClient();
    ASSERT_TRUE(first.isOpen() && second.isOpen());
    ASSERT_FALSE(first.sendAll("first", 5));
    ASSERT_FALSE(second.sendAll("second", 6));
    EXPECT_EQ(receiveExactly(second, 6), "second");
    EXPECT_EQ(receiveExactly(first, 5), "first");
    EXPECT_TRUE(m_echo.waitAccepted(2));
    EXPECT_EQ(m_echo.accepted(), 2);
}

struct MessageShape {
    const char* name;
    std::vector<std::size_t> writes;
};

std::size_t totalSize(const MessageShape& shape)
{
    std::size_t total = 0;
    for (std::size_t size : shape.writes)
        total += size;
    return total;
}

class RelayRoundTrip : public ::testing::TestWithParam<MessageShape> {
protected:
    EchoServer m_echo{totalSize(GetParam())};
};

// The remote end answers only whole messages, as adb does. With Nagle's
// algorithm on either relay socket, the message's second part (the second
// write, or the relay's second 4096-byte chunk) waits for the remote end's
// delayed acknowledgement of the first: 40 ms or more per round trip.
TEST_P(RelayRoundTrip, ComesBackWithoutTheSmallPacketDelay)
{
    const std::uint16_t relayPort = startRelay(kRemoteAddress, m_echo.port());
    ASSERT_NE(relayPort, 0);
    Socket throughRelay = connectTo(kLanAddress, relayPort);
    Socket direct = connectTo(kRemoteAddress, m_echo.port());
    ASSERT_TRUE(throughRelay.isOpen());
    ASSERT_TRUE(direct.isOpen());
    const std::size_t total = totalSize(GetParam());
    const std::string message = randomBytes(total, 3);

    // The lower quartile of 15 round trips of the message over `client`. A
    // stall comes back on every trip but the first one or two (while the
    // receiver still acknowledges at once), so it holds the quartile up;
    // load passes in bursts, and a burst must slow most trips to move it.
    const auto medianTrip = [&](Socket& client) {
        std::vector<std::chrono::microseconds> trips;
        for (int round = 0; round < 15; ++round) {
            const auto start = std::chrono::steady_clock::now();
            std::size_t offset = 0;
            for (std::size_t size : GetParam().writes) {
                if (offset > 0)
                    std::this_thread::sleep_for(1ms);  // lets the relay see the parts apart
                EXPECT_FALSE(client.sendAll(message.data() + offset, size));
                offset += size;
            }
            EXPECT_EQ(receiveExactly(client, total), message);
            trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start));
        }
        std::sort(trips.begin(), trips.end());
        return trips[trips.size() / 4];
    };
    // A stall adds 40 ms and more to the round trips, on top of whatever
    // the path itself costs here (a loaded machine, or Wine). It comes back
    // in every measurement, where a burst of load passes: three tries, and
    // the relay must keep up in one of them.
    std::string figures;
    bool keptUp = false;
    for (int attempt = 0; attempt < 3 && !keptUp; ++attempt) {
        const std::chrono::microseconds directTrip = medianTrip(direct);
        const std::chrono::microseconds relayTrip = medianTrip(throughRelay);
        keptUp = relayTrip < directTrip + 30ms;
        figures += " relay " + std::to_string(relayTrip.count()) + " direct " + std::to_string(directTrip.count());
    }
    EXPECT_TRUE(keptUp) << "lower quartiles of the round trips in microseconds:" << figures;
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelayRoundTrip,
                         ::testing::Values(MessageShape{"HeaderThenPayload", {24, 40}},
                                           MessageShape{"OverOneChunk", {5000}},
                                           MessageShape{"SixtyFourKiB", {65536}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayToEcho, EitherSideClosingEndsTheOtherAtOnce)
{
    {
        SCOPED_TRACE("client closes");
        Socket client = connectClient();
        ASSERT_FALSE(client.sendAll("x", 1));
        ASSERT_EQ(receiveExactly(client, 1), "x");
        client.close();
        EXPECT_TRUE(m_echo.waitEnded(1));
    }
    {
        SCOPED_TRACE("remote closes");
        Socket client = connectClient();
        ASSERT_FALSE(client.sendAll("y", 1));
        ASSERT_EQ(receiveExactly(client, 1), "y");
        m_echo.closeConnections();
        EXPECT_TRUE(waitPeerEnd(client, 2s));
    }
    EXPECT_EQ(linesStartingWith(m_diagnostics.lines(), "Error in forwarding data: "), std::vector<std::string>{});
}

TEST_F(RelayToEcho, ResetWritesTheForwardingErrorAndEndsThePair)
{
    Socket client = connectClient();
    ASSERT_FALSE(client.sendAll("x", 1));
    ASSERT_EQ(receiveExactly(client, 1), "x");
    ASSERT_FALSE(client.setResetOnClose());
    client.close();
    EXPECT_FALSE(m_diagnostics.waitForLineStartingWith("Error in forwarding data: ").empty());
    EXPECT_TRUE(m_echo.waitEnded(1));
}

// The phone side of a pair, taken straight from a listener, so that a test
// decides when it reads, writes and closes.
class RelayToPhone : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::tie(m_phoneListener, m_phonePort) = listenOn(kRemoteAddress);
        ASSERT_NE(m_phonePort, 0);
    }

    // Opens a relay with `options`, connects a client through it and takes
    // the phone's end of the pair.
    void connect(const relay::RelayOptions& options = {})
    {
        const std::uint16_t relayPort = startRelay(kRemoteAddress, m_phonePort, options);
        ASSERT_NE(relayPort, 0);
        m_client = connectTo(kLanAddress, relayPort);
        ASSERT_TRUE(m_client.isOpen());
        m_phone = acceptWithin(m_phoneListener);
        ASSERT_TRUE(m_phone.isOpen());
    }

    DiagnosticsCapture m_diagnostics;
    Socket m_phoneListener;
    std::uint16_t m_phonePort = 0;
    Socket m_client;
    Socket m_phone;
};

// The client sends a stream and ends its side while the phone still reads
// it slowly and answers as it goes: every byte reaches the phone, then the
// end; every answer and the phone's verdict reach the client, then the end.
TEST_F(RelayToPhone, ClientEndingItsSideLosesNoByteOnTheWay)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string sent = randomBytes(8 * 1024 * 1024, 11);
    auto phone = std::async(std::launch::async, [&] {
        std::string got;
        char buffer[4096];
        for (;;) {
            auto received = m_phone.receive(buffer, sizeof buffer);
            if (!received || received.value() == 0)
                break;
            const std::size_t before = got.size();
            got.append(buffer, received.value());
            if (got.size() / 65536 != before / 65536) {
                // An answer per 64 KiB, and a reader slower than the client.
                if (m_phone.sendAll("ack.", 4))
                    break;
                std::this_thread::sleep_for(2ms);
            }
        }
        const char verdict = got == sent ? 'K' : 'X';
        m_phone.sendAll(&verdict, 1);
        m_phone.close();
        return got.size();
    });
    auto writer = std::async(std::launch::async, [&] {
        const bool sentAll = !m_client.sendAll(sent.data(), sent.size());
        m_client.shutdownSend();
        return sentAll;
    });
    // Everything the phone writes, up to its end.
    std::string answers;
    char buffer[4096];
    bool endedInOrder = false;
    const std::vector<const Socket*> watched{&m_client};
    for (;;) {
        auto ready = relay::waitReadable(watched, 10s);
        if (!ready || ready.value().empty())
            break;
        auto received = m_client.receive(buffer, sizeof buffer);
        if (!received)
            break;
        if (received.value() == 0) {
            endedInOrder = true;
            break;
        }
        answers.append(buffer, received.value());
    }
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(phone.get(), sent.size());
    EXPECT_TRUE(endedInOrder) << "the client's connection was reset";
    EXPECT_EQ(answers.size(), sent.size() / 65536 * 4 + 1);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), 'K');
    EXPECT_EQ(linesStartingWith(m_diagnostics.lines(), "Error"), std::vector<std::string>{});
}

// After the client ends its side, the phone's answer still gets through;
// a phone that then never ends its own side holds the pair only for the
// half-close wait.
TEST_F(RelayToPhone, OtherSideGoesOnAfterAnEndUntilTheBoundedWait)
{
    relay::RelayOptions options;
    options.halfCloseWait = 300ms;
    ASSERT_NO_FATAL_FAILURE(connect(options));
    ASSERT_FALSE(m_client.sendAll("question", 8));
    m_client.shutdownSend();
    EXPECT_EQ(receiveExactly(m_phone, 8), "question");
    EXPECT_TRUE(waitPeerEnd(m_phone)) << "the client's end did not reach the phone";
    ASSERT_FALSE(m_phone.sendAll("late answer", 11));
    EXPECT_EQ(receiveExactly(m_client, 11), "late answer");
    // The phone stays open and silent: the relay lets the pair go.
    EXPECT_TRUE(waitPeerEnd(m_client, 10s));
    EXPECT_EQ(linesStartingWith(m_diagnostics.lines(), "Error"), std::vector<std::string>{});
}

// The phone takes the connection and never reads; the client writes until
// its send blocks. The relay's send towards the phone makes no progress, and
// after the bound the pair ends.
TEST_F(RelayToPhone, PhoneThatStopsReadingEndsThePairAfterTheSendBound)
{
    relay::RelayOptions options;
    options.sendStall = 200ms;
    ASSERT_NO_FATAL_FAILURE(connect(options));
    const std::string chunk = randomBytes(1024 * 1024, 5);
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 64; ++i) {
            if (m_client.sendAll(chunk.data(), chunk.size()))
                return;
        }
    });
    EXPECT_NE(m_diagnostics.waitForLineStartingWith("Error in forwarding data: "), "");
    EXPECT_TRUE(waitPeerEnd(m_client, 10s));
    m_client.shutdownBoth();  // wakes the writer whatever happened
    writer.get();
}

TEST_F(RelayToEcho, NoDescriptorLeftAfterManyPairs)
{
    const std::optional<int> before = openHandleCount();
    ASSERT_TRUE(before.has_value());
    constexpr int kPairs = 150;
    for (int i = 0; i < kPairs; ++i) {
        Socket client = connectClient();
        ASSERT_FALSE(client.sendAll("ping", 4));
        ASSERT_EQ(receiveExactly(client, 4), "ping");
    }
    ASSERT_TRUE(m_echo.waitEnded(kPairs));
    // The relay's forwarders release their sockets just after the remote end
    // sees the pair end; give them a bounded moment.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<int> after = openHandleCount();
    while (after != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        after = openHandleCount();
    }
    EXPECT_EQ(after, before);
}

TEST_F(RelayToEcho, NewConnectionLineNamesThePeer)
{
    Socket client = connectClient();
    ASSERT_TRUE(client.isOpen());
    const relay::Ipv4Endpoint local = client.localEndpoint().value();
    const std::string line = m_diagnostics.waitForLineStartingWith("New connection from ");
    EXPECT_EQ(line, "New connection from ('" + local.address + "', " + std::to_string(local.port) + ")");
    // The pair is served before the echo end goes away with this test; a
    // connect still on its way would fail in the next test and write its
    // error line there.
    ASSERT_FALSE(client.sendAll("x", 1));
    EXPECT_EQ(receiveExactly(client, 1), "x");
}

struct BadRemote {
    const char* name;
    std::string host;
    int port;
};

class RelayToBadRemote : public ::testing::TestWithParam<BadRemote> {};

TEST_P(RelayToBadRemote, EachAttemptGivesOneLineAndTheRelayKeepsServing)
{
    DiagnosticsCapture diagnostics;
    const std::uint16_t relayPort = startRelay(GetParam().host, GetParam().port);
    ASSERT_NE(relayPort, 0);
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        Socket client = connectTo(kLanAddress, relayPort);
        ASSERT_TRUE(client.isOpen());
        EXPECT_TRUE(waitPeerEnd(client));
    }
    ASSERT_TRUE(diagnostics.waitForCount(2 * kAttempts));
    const std::vector<std::string> lines = diagnostics.lines();
    EXPECT_EQ(countStartingWith(lines, "New connection from "), std::size_t{kAttempts});
    EXPECT_EQ(countStartingWith(lines, "Error handling client: "), std::size_t{kAttempts});
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("New connection from ", 0) == 0 || line.size() > std::string("Error handling client: ").size())
            << line;
}

// A closed port on loopback: bind one, note its number, let it go.
// A port of kRemoteAddress that refuses connections: this program holds it,
// bound and never listening, for the rest of its run, so that nothing else
// can listen there meanwhile.
int closedLoopbackPort()
{
    static Socket* const held = [] {
        auto opened = Socket::openTcp();
        if (!opened || opened.value().bind(kRemoteAddress, 0))
            return new Socket();
        return new Socket(std::move(opened.value()));
    }();
    return held->isOpen() ? held->localEndpoint().value().port : 0;
}

INSTANTIATE_TEST_SUITE_P(Remotes, RelayToBadRemote,
                         ::testing::Values(BadRemote{"Refusing", kRemoteAddress, closedLoopbackPort()},
                                           BadRemote{"Unresolvable", "nonexistent.invalid", 5555},
                                           BadRemote{"PortOutOfRange", kRemoteAddress, 70000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds ports (bound, not listening) on `address`.
std::vector<Socket> holdPorts(const std::string& address, int count)
{
    std::vector<Socket> held;
    for (int i = 0; i < count; ++i) {
        auto socket = Socket::openTcp();
        if (socket && !socket.value().bind(address, 0))
            held.push_back(std::move(socket.value()));
    }
    return held;
}

// One port held on both addresses by sockets that are only bound: on
// kRemoteAddress, where nothing can listen on it then, and on kLanAddress
// until it is let go there just before it is bound there. The system's
// choice of a port for one address looks at that address only: the port of
// a socket bound to kRemoteAddress may be held on kLanAddress by anything on
// the machine (a relay of this or another test program, a connection still
// closing), so the port is taken on kLanAddress first, where the system
// gives only a port that nothing holds there, and then on kRemoteAddress.
// A socket that was only bound leaves nothing behind when it closes.
struct PortOnBothAddresses {
    Socket lan;
    Socket remote;
    int port = 0;

    // Lets go of the hold on kLanAddress and returns the port.
    int freeOnLan()
    {
        lan.close();
        return port;
    }
};

PortOnBothAddresses holdOnBothAddresses()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        PortOnBothAddresses held;
        std::vector<Socket> lan = holdPorts(kLanAddress, 1);
        if (lan.empty())
            break;
        held.lan = std::move(lan[0]);
        held.port = held.lan.localEndpoint().value().port;
        auto remote = Socket::openTcp();
        // Taken on kRemoteAddress already: another port.
        if (!remote || remote.value().bind(kRemoteAddress, static_cast<std::uint16_t>(held.port)))
            continue;
        held.remote = std::move(remote.value());
        return held;
    }
    return {};
}

// Draws the ports of `taken` in order, then the port of `free`, freed on
// kLanAddress as it is drawn; a draw after that throws std::out_of_range.
// `drawn` counts the draws.
relay::PortDraw takenThenFree(const std::vector<int>& taken, PortOnBothAddresses& free, std::size_t& drawn)
{
    return [&taken, &free, &drawn] {
        const std::size_t index = drawn++;
        return index == taken.size() ? free.freeOnLan() : taken.at(index);
    };
}

// A phone endpoint that names one of the program's own relays. Each
// connection is refused with one line before anything is connected, so a
// relay never connects to itself or to another relay here.
struct OwnTarget {
    const char* name;
    std::string listenAddress;  // where the relay under test listens
    std::string targetHost;     // the host the row names
    // The target is another relay, opened after this one is being served;
    // otherwise it is this relay's own port.
    bool otherRelayOpenedLater;
};

void PrintTo(const OwnTarget& target, std::ostream* out)
{
    *out << target.name;
}

class RelayToItself : public ::testing::TestWithParam<OwnTarget> {};

TEST_P(RelayToItself, EachConnectionIsRefusedAndNothingIsConnected)
{
    const OwnTarget& c = GetParam();
    DiagnosticsCapture diagnostics;
    EchoServer phone;
    auto opened = relay::openRelay(c.listenAddress, 0, c.targetHost, 0);
    ASSERT_TRUE(opened) << opened.error().description;
    const std::uint16_t port = opened.value().listener.localEndpoint().value().port;
    std::uint16_t target = port;
    // Held until the other relay binds it.
    std::vector<Socket> targetHeld;
    if (c.otherRelayOpenedLater) {
        targetHeld = holdPorts(c.listenAddress, 1);
        ASSERT_EQ(targetHeld.size(), 1u);
        target = targetHeld[0].localEndpoint().value().port;
    }
    opened.value().remotePort = target;
    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(opened.value()));
    ASSERT_TRUE(common::startWorker([group] { relay::serve(std::move(*group)); }));
    if (c.otherRelayOpenedLater) {
        targetHeld.clear();
        auto later = relay::openRelay(c.listenAddress, target, kRemoteAddress, phone.port());
        ASSERT_TRUE(later) << later.error().description;
        auto laterGroup = std::make_shared<std::vector<relay::Relay>>();
        laterGroup->push_back(std::move(later.value()));
        ASSERT_TRUE(common::startWorker([laterGroup] { relay::serve(std::move(*laterGroup)); }));
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Socket client = connectTo(c.listenAddress, port);
        ASSERT_TRUE(client.isOpen());
        EXPECT_TRUE(waitPeerEnd(client));
    }
    ASSERT_TRUE(diagnostics.waitForCount(4));
    const std::vector<std::string> lines = diagnostics.lines();
    EXPECT_EQ(countStartingWith(lines, "New connection from "), 2u);
    EXPECT_EQ(countStartingWith(lines, "Error handling client: refused: " + c.targetHost + ":"
                                           + std::to_string(target) + " is one of this program's own relays"),
              2u);
    EXPECT_EQ(phone.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, RelayToItself,
                         ::testing::Values(OwnTarget{"OwnPort", kLanAddress, kLanAddress, false},
                                           OwnTarget{"RelayOpenedLater", kLanAddress, kLanAddress, true},
                                           OwnTarget{"NameOfLoopback", kRemoteAddress, "localhost", false},
                                           OwnTarget{"WildcardAddress", kRemoteAddress, "0.0.0.0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a listener of ours on the very address is refused: a phone on
// 127.0.0.1 with the same port number as a relay on 127.0.0.2 is reached.
TEST(RelayToItself, SamePortOnAnotherAddressIsStillThePhone)
{
    DiagnosticsCapture diagnostics;
    PortOnBothAddresses samePort = holdOnBothAddresses();
    ASSERT_TRUE(samePort.remote.isOpen());
    EchoServer phone(std::move(samePort.remote));
    ASSERT_EQ(phone.port(), samePort.port);
    auto opened = relay::openRelay(kLanAddress, static_cast<std::uint16_t>(samePort.freeOnLan()), kRemoteAddress,
                                   phone.port());
    ASSERT_TRUE(opened) << opened.error().description;
    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(opened.value()));
    ASSERT_TRUE(common::startWorker([group] { relay::serve(std::move(*group)); }));
    Socket client = connectTo(kLanAddress, phone.port());
    ASSERT_TRUE(client.isOpen());
    ASSERT_FALSE(client.sendAll("phone", 5));
    EXPECT_EQ(receiveExactly(client, 5), "phone");
}

// The record follows the relays: a closed relay is no longer ours.
TEST(OwnListeners, ARelayIsRecordedWhileItIsOpen)
{
    std::uint16_t port = 0;
    {
        auto opened = relay::openRelay(kLanAddress, 0, kRemoteAddress, 9);
        ASSERT_TRUE(opened);
        port = opened.value().listener.localEndpoint().value().port;
        EXPECT_TRUE(relay::isOwnListener(kLanAddress, port));
        EXPECT_FALSE(relay::isOwnListener(kRemoteAddress, port));
        relay::Relay moved = std::move(opened.value());
        EXPECT_TRUE(relay::isOwnListener(kLanAddress, port));
    }
    EXPECT_FALSE(relay::isOwnListener(kLanAddress, port));
}

TEST(OpenRelay, ListensOnItsOwnAddressOnly)
{
    // Nothing else listens on kRemoteAddress at that port while it is held.
    PortOnBothAddresses held = holdOnBothAddresses();
    ASSERT_TRUE(held.remote.isOpen());
    auto opened = relay::openRelay(kLanAddress, static_cast<std::uint16_t>(held.freeOnLan()), kRemoteAddress, 9);
    ASSERT_TRUE(opened) << opened.error().description;
    const std::uint16_t port = opened.value().listener.localEndpoint().value().port;
    EXPECT_FALSE(connectTo(kRemoteAddress, port).isOpen());
    EXPECT_TRUE(connectTo(kLanAddress, port).isOpen());
}

TEST(OpenRelay, PortTakenOnTheAddressIsAFailureValue)
{
    auto first = relay::openRelay(kLanAddress, 0, kRemoteAddress, 9);
    ASSERT_TRUE(first);
    const std::uint16_t port = first.value().listener.localEndpoint().value().port;
    auto second = relay::openRelay(kLanAddress, port, kRemoteAddress, 9);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().portTaken);
    EXPECT_FALSE(second.error().description.empty());
}

TEST(Serve, IdleGroupKeepsWaitingThenServesEachRelayInIt)
{
    DiagnosticsCapture diagnostics;
    EchoServer first;
    EchoServer second;
    auto group = std::make_shared<std::vector<relay::Relay>>();
    std::vector<std::uint16_t> ports;
    for (const EchoServer* echo : {&first, &second}) {
        auto opened = relay::openRelay(kLanAddress, 0, kRemoteAddress, echo->port());
        ASSERT_TRUE(opened);
        ports.push_back(opened.value().listener.localEndpoint().value().port);
        group->push_back(std::move(opened.value()));
    }
    auto returned = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(common::startWorker([group, returned] {
        relay::serve(std::move(*group));
        returned->set_value();
    }));
    // Longer than one readiness wait: an idle group must go on waiting.
    EXPECT_EQ(returned->get_future().wait_for(1500ms), std::future_status::timeout);
    EXPECT_TRUE(diagnostics.lines().empty());

    Socket viaSecond = connectTo(kLanAddress, ports[1]);
    Socket viaFirst = connectTo(kLanAddress, ports[0]);
    ASSERT_FALSE(viaSecond.sendAll("2", 1));
    ASSERT_FALSE(viaFirst.sendAll("1", 1));
    EXPECT_EQ(receiveExactly(viaSecond, 1), "2");
    EXPECT_EQ(receiveExactly(viaFirst, 1), "1");
    EXPECT_TRUE(first.waitAccepted(1));
    EXPECT_TRUE(second.waitAccepted(1));
}

TEST(Serve, FailingListenerEndsServingAndClosesTheGroup)
{
    if (!waitReportsUnlistenedSocket())
        GTEST_SKIP() << "this system's readiness wait never reports a socket that does not listen, "
                        "so there is no portable way to make accepting fail here";
    auto good = relay::openRelay(kLanAddress, 0, kRemoteAddress, 9);
    ASSERT_TRUE(good);
    const std::uint16_t goodPort = good.value().listener.localEndpoint().value().port;
    // A socket that never listens: the wait reports it and accepting fails.
    auto broken = Socket::openTcp();
    ASSERT_TRUE(broken);
    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(good.value()));
    group->push_back(relay::Relay{std::move(broken.value()), kRemoteAddress, 9, {}});

    auto failure = std::make_shared<std::promise<std::string>>();
    auto returned = failure->get_future();
    ASSERT_TRUE(common::startWorker([group, failure] {
        failure->set_value(relay::serve(std::move(*group)).description);
    }));
    ASSERT_EQ(returned.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(returned.get().empty());
    EXPECT_FALSE(connectTo(kLanAddress, goodPort).isOpen());
}

// A client that resets its connection while it waits in the backlog: the
// system may hand it over already dead or fail that accept (Windows:
// WSAECONNRESET); either way the group goes on serving.
TEST(Serve, ClientThatResetsBeforeItIsAcceptedLeavesTheGroupServing)
{
    DiagnosticsCapture diagnostics;
    EchoServer echo;
    auto opened = relay::openRelay(kLanAddress, 0, kRemoteAddress, echo.port());
    ASSERT_TRUE(opened);
    const std::uint16_t port = opened.value().listener.localEndpoint().value().port;
    Socket aborted = connectTo(kLanAddress, port);
    ASSERT_TRUE(aborted.isOpen());
    ASSERT_FALSE(aborted.setResetOnClose());
    aborted.close();

    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(opened.value()));
    relay::RelayOptions options;
    options.acceptRetryPause = 20ms;
    ASSERT_TRUE(common::startWorker([group, options] { relay::serve(std::move(*group), options); }));
    Socket client = connectTo(kLanAddress, port);
    ASSERT_TRUE(client.isOpen());
    ASSERT_FALSE(client.sendAll("alive", 5));
    EXPECT_EQ(receiveExactly(client, 5), "alive");
}

#ifndef _WIN32
// Accepting fails with EMFILE while the process has no descriptor left: one
// line per attempt, and the waiting client is served once descriptors are
// free again.
TEST(Serve, RunningOutOfDescriptorsPassesAndServingGoesOn)
{
    DiagnosticsCapture diagnostics;
    EchoServer echo;
    relay::RelayOptions options;
    options.acceptRetryPause = 20ms;
    const std::uint16_t port = startRelay(kRemoteAddress, echo.port(), options);
    ASSERT_NE(port, 0);
    auto client = Socket::openTcp();  // made while descriptors are left
    ASSERT_TRUE(client);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    for (int filler; (filler = ::dup(2)) >= 0;)
        fillers.push_back(filler);
    const int exhausted = errno;
    const bool connected = !client.value().connect(kLanAddress, port);
    const std::string line = diagnostics.waitForLineStartingWith("Error accepting connection: ");
    for (int filler : fillers)
        ::close(filler);
    ::setrlimit(RLIMIT_NOFILE, &original);

    ASSERT_EQ(exhausted, EMFILE);
    ASSERT_TRUE(connected);
    EXPECT_NE(line, "");
    ASSERT_FALSE(client.value().sendAll("served", 6));
    EXPECT_EQ(receiveExactly(client.value(), 6), "served");
}
#endif

#ifndef _WIN32
TEST(DescriptorLimit, SoftLimitIsRaisedTowardsTheWantedValueAndNeverLowered)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const rlim_t hard = original.rlim_max;
    ASSERT_GT(hard, 300u) << "the cases need a hard limit above 300";
    struct Case {
        rlim_t soft;
        std::uint64_t wanted;
        rlim_t expected;
    };
    const Case cases[] = {
        {256, 300, 300},
        {256, relay::kWantedDescriptorLimit, std::min<rlim_t>(hard, relay::kWantedDescriptorLimit)},
        {300, 256, 300},  // never lowered
        {256, std::numeric_limits<std::uint64_t>::max(), hard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + " towards " + std::to_string(c.wanted));
        rlimit start = original;
        start.rlim_cur = c.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
        const std::optional<std::uint64_t> inForce = relay::raiseDescriptorLimit(c.wanted);
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, c.expected);
        EXPECT_EQ(now.rlim_max, hard);
        EXPECT_EQ(inForce, std::optional<std::uint64_t>(c.expected));
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
}
#endif

TEST(FindFreePort, DrawsStayInRangeAndReachBothEnds)
{
    int lowest = relay::kHighestPort;
    int highest = relay::kLowestPort;
    for (int i = 0; i < 20000; ++i) {
        const int port = relay::drawRandomPort();
        ASSERT_GE(port, relay::kLowestPort);
        ASSERT_LE(port, relay::kHighestPort);
        lowest = std::min(lowest, port);
        highest = std::max(highest, port);
    }
    EXPECT_LT(lowest, relay::kLowestPort + 100);
    EXPECT_GT(highest, relay::kHighestPort - 100);
    for (int i = 0; i < 50; ++i) {
        auto port = relay::find_free_port(kLanAddress);
        ASSERT_TRUE(port) << port.error().description;
        EXPECT_GE(port.value(), relay::kLowestPort);
    }
}

// The two ways a port is chosen: find_free_port probes it for another
// program, openRelayOnFreePort takes it with the relay's listener. Both pass
// over taken ports, give up after a bounded number of draws and fail at once
// on any other refusal.
struct PortChooser {
    const char* name;
    std::function<relay::Result<std::uint16_t>(const std::string& address, const relay::PortDraw& draw, int maxDraws)>
        choose;
};

void PrintTo(const PortChooser& chooser, std::ostream* out)
{
    *out << chooser.name;
}

class ChoosingAPort : public ::testing::TestWithParam<PortChooser> {};

TEST_P(ChoosingAPort, SkipsPortsTakenOnThatAddress)
{
    const std::vector<Socket> held = holdPorts(kLanAddress, 3);
    ASSERT_EQ(held.size(), 3u);
    std::vector<int> draws;
    for (const Socket& socket : held)
        draws.push_back(socket.localEndpoint().value().port);
    // Free on the chosen address even though it is taken on another one.
    PortOnBothAddresses freeHere = holdOnBothAddresses();
    ASSERT_TRUE(freeHere.remote.isOpen());

    std::size_t drawn = 0;
    auto port = GetParam().choose(kLanAddress, takenThenFree(draws, freeHere, drawn), 10);
    ASSERT_TRUE(port) << port.error().description;
    EXPECT_EQ(port.value(), freeHere.port);
    EXPECT_EQ(drawn, draws.size() + 1);
}

TEST_P(ChoosingAPort, GivesUpAfterTheBoundedNumberOfDraws)
{
    const std::vector<Socket> held = holdPorts(kLanAddress, 1);
    ASSERT_EQ(held.size(), 1u);
    const int taken = held[0].localEndpoint().value().port;
    int draws = 0;
    auto port = GetParam().choose(kLanAddress, [&] { ++draws; return taken; }, 40);
    ASSERT_FALSE(port);
    EXPECT_EQ(draws, 40);
    EXPECT_NE(port.error().description.find("40 draws"), std::string::npos) << port.error().description;
}

TEST_P(ChoosingAPort, AnyOtherRefusalFailsAtOnce)
{
    int draws = 0;
    auto port = GetParam().choose("not-an-address", [&] { ++draws; return 4000; }, 40);
    ASSERT_FALSE(port);
    EXPECT_EQ(draws, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ChoosingAPort,
    ::testing::Values(PortChooser{"Probe", [](const std::string& address, const relay::PortDraw& draw,
                                              int maxDraws) { return relay::find_free_port(address, draw, maxDraws); }},
                      PortChooser{"RelayListener",
                                  [](const std::string& address, const relay::PortDraw& draw,
                                     int maxDraws) -> relay::Result<std::uint16_t> {
                                      auto opened = relay::openRelayOnFreePort(address, kRemoteAddress, 9, draw, maxDraws);
                                      if (!opened)
                                          return opened.error();
                                      return opened.value().listener.localEndpoint().value().port;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The ports a relay is offered were free when drawn and taken before its
// bind: one by a listener, one as the source port of an outgoing connection
// from the relay's own address (as adb's connections to the other relays
// take theirs). The relay passes over both and works on the next port.
TEST(OpenRelayOnFreePort, PortsTakenAfterTheDrawAreGivenUpAndTheRelayWorks)
{
    DiagnosticsCapture diagnostics;
    EchoServer echo;
    auto [listening, listeningPort] = listenOn(kLanAddress);
    ASSERT_NE(listeningPort, 0);
    Socket outgoing = connectTo(kRemoteAddress, echo.port(), kLanAddress);
    ASSERT_TRUE(outgoing.isOpen());
    PortOnBothAddresses freeHere = holdOnBothAddresses();
    ASSERT_TRUE(freeHere.remote.isOpen());
    const std::vector<int> taken = {listeningPort, outgoing.localEndpoint().value().port};

    std::size_t drawn = 0;
    auto opened = relay::openRelayOnFreePort(kLanAddress, kRemoteAddress, echo.port(),
                                             takenThenFree(taken, freeHere, drawn), 10);
    ASSERT_TRUE(opened) << opened.error().description;
    EXPECT_EQ(drawn, taken.size() + 1);
    const std::uint16_t port = opened.value().listener.localEndpoint().value().port;
    EXPECT_EQ(port, freeHere.port);

    auto group = std::make_shared<std::vector<relay::Relay>>();
    group->push_back(std::move(opened.value()));
    ASSERT_TRUE(common::startWorker([group] { relay::serve(std::move(*group)); }));
    Socket client = connectTo(kLanAddress, port);
    ASSERT_TRUE(client.isOpen());
    ASSERT_FALSE(client.sendAll("phone", 5));
    EXPECT_EQ(receiveExactly(client, 5), "phone");
}

TEST(RandomSource, SafeToDrawFromManyThreads)
{
    std::vector<std::future<bool>> drawers;
    for (int t = 0; t < 8; ++t) {
        drawers.push_back(std::async(std::launch::async, [] {
            for (int i = 0; i < 2000; ++i) {
                const int value = relay::RandomSource::program().uniform(1, 6);
                if (value < 1 || value > 6)
                    return false;
            }
            return true;
        }));
    }
    for (auto& drawer : drawers)
        EXPECT_TRUE(drawer.get());
}

// Two seeds drawn one after another must differ: a source that repeats its
// sequence (the std::random_device of old MinGW kits) gives the same ports
// in every run.
TEST(RandomSource, SeedsFromTheSystemDifferEachTime)
{
    const auto first = relay::systemEntropy();
    const auto second = relay::systemEntropy();
    EXPECT_NE(first, second);
    EXPECT_NE(first, decltype(first){});
}

TEST(ThisMachine, LoopbackIsOursDocumentationAddressesAreNot)
{
    const struct {
        const char* address;
        bool ours;
    } cases[] = {{"127.0.0.1", true},   {"127.45.6.7", true}, {"192.0.2.1", false},
                 {"198.51.100.200", false}, {"0.0.0.0", false}, {"not an address", false}};
    for (const auto& one : cases)
        EXPECT_EQ(relay::isAddressOfThisMachine(one.address), one.ours) << one.address;
}

TEST(LanAddress, IsDottedIpv4WhenFound)
{
    const std::optional<std::string> address = relay::lookupLanAddress();
    if (!address)
        GTEST_SKIP() << "this machine's host name has no IPv4 address";
    auto socket = Socket::openTcp();
    ASSERT_TRUE(socket);
    // Binding is local only; nothing is sent.
    EXPECT_FALSE(socket.value().bind(*address, 0)) << *address;
}

}  // namespace

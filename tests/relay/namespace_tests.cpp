// Relay tests that need a second machine: a peer in another network
// namespace, joined to this one by a veth pair. Run by in_two_namespaces.sh,
// which makes both namespaces and says where they are in the environment.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "relay/relay.h"
#include "tests/relay/loopback_peers.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using namespace std::chrono_literals;
using namespace relay_testing;
using relay::Socket;
using testing_support::DiagnosticsCapture;

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class BetweenNamespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(m_peerNamespace, "") << "run me through in_two_namespaces.sh";
        ASSERT_NE(m_lanAddress, "");
    }

    // Runs `work` on a thread that has moved into the peer's network
    // namespace: sockets it opens belong to the other machine, wherever
    // they are used afterwards.
    template <typename Work>
    auto onPeer(Work work)
    {
        return std::async(std::launch::async, [this, work] {
            const int handle = ::open(m_peerNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            const bool moved = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
            if (handle >= 0)
                ::close(handle);
            EXPECT_TRUE(moved) << "cannot enter " << m_peerNamespace;
            return work();
        }).get();
    }

    void setPeerLink(const char* state)
    {
        const std::string command = "ip -n vorna-peer link set " + environment("VORNA_PEER_LINK") + " " + state;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    DiagnosticsCapture m_diagnostics;
    const std::string m_peerNamespace = environment("VORNA_PEER_NETNS");
    const std::string m_lanAddress = environment("VORNA_LAN_ADDRESS");
    const std::string m_secondAddress = environment("VORNA_SECOND_ADDRESS");
    const std::string m_peerAddress = environment("VORNA_PEER_ADDRESS");
};

TEST_F(BetweenNamespaces, AnotherMachineIsRefusedAndNeverPaired)
{
    EchoServer echo;
    const std::uint16_t port = startRelay(kRemoteAddress, echo.port(), {}, m_lanAddress);
    ASSERT_NE(port, 0);
    Socket stranger = onPeer([&] { return connectTo(m_lanAddress, port); });
    ASSERT_TRUE(stranger.isOpen()) << "the peer cannot reach " << m_lanAddress;
    stranger.sendAll("hello", 5);
    EXPECT_TRUE(waitPeerEnd(stranger));
    const std::string line = m_diagnostics.waitForLineStartingWith("Refused connection from ");
    EXPECT_EQ(line, "Refused connection from ('" + m_peerAddress + "', "
                        + std::to_string(stranger.localEndpoint().value().port)
                        + "): not an address of this machine");
    EXPECT_EQ(echo.accepted(), 0);
    EXPECT_EQ(m_diagnostics.lines().size(), 1u);
}

// adb on this machine connects from the LAN address itself; a client may
// also come from loopback or from another address this machine holds.
TEST_F(BetweenNamespaces, ThisMachineIsServedFromEachOfItsAddresses)
{
    EchoServer echo;
    const std::uint16_t port = startRelay(kRemoteAddress, echo.port(), {}, m_lanAddress);
    ASSERT_NE(port, 0);
    int served = 0;
    for (const std::string& from : {std::string(), std::string("127.0.0.1"), m_secondAddress}) {
        SCOPED_TRACE("from " + (from.empty() ? std::string("the system's choice") : from));
        Socket client = connectTo(m_lanAddress, port, from);
        ASSERT_TRUE(client.isOpen());
        ASSERT_FALSE(client.sendAll("local", 5));
        EXPECT_EQ(receiveExactly(client, 5), "local");
        const std::string expected = from.empty() ? m_lanAddress : from;
        EXPECT_EQ(client.localEndpoint().value().address, expected);
        ++served;
    }
    EXPECT_TRUE(echo.waitAccepted(served));
    for (const std::string& line : m_diagnostics.lines())
        EXPECT_EQ(line.rfind("New connection from ", 0), 0u) << line;
}

// The phone is on the other machine and its link dies without a close: the
// keep-alive on the phone's side gives up and the pair ends, so adb sees
// the device go.
TEST_F(BetweenNamespaces, PhoneWhoseLinkDiesEndsThePairByKeepAlive)
{
    Socket phoneListener;
    std::uint16_t phonePort = 0;
    std::tie(phoneListener, phonePort) = onPeer([&] { return listenOn(m_peerAddress); });
    ASSERT_NE(phonePort, 0);
    relay::RelayOptions options;
    options.phoneKeepAlive = relay::KeepAlive{1s, 1s, 2};
    const std::uint16_t port = startRelay(m_peerAddress, phonePort, options, m_lanAddress);
    ASSERT_NE(port, 0);
    Socket client = connectTo(m_lanAddress, port);
    ASSERT_TRUE(client.isOpen());
    Socket phone = acceptWithin(phoneListener);
    ASSERT_TRUE(phone.isOpen());
    ASSERT_FALSE(client.sendAll("ping", 4));
    ASSERT_EQ(receiveExactly(phone, 4), "ping");
    ASSERT_FALSE(phone.sendAll("pong", 4));
    ASSERT_EQ(receiveExactly(client, 4), "pong");

    ASSERT_NO_FATAL_FAILURE(setPeerLink("down"));
    const bool ended = waitPeerEnd(client, 30s);
    setPeerLink("up");
    EXPECT_TRUE(ended) << "the pair outlived its dead phone";
    EXPECT_NE(m_diagnostics.waitForLineStartingWith("Error in forwarding data: ", 1s), "");
}

}  // namespace

// fake_adbd: a stand-in for a phone's adb daemon, for tests. Listens on one
// TCP address and lets the real adb client connect to it, list it as a
// device, run `shell echo ...` and push and pull files, which stay in memory.
//
//   fake_adbd --listen HOST:PORT [--serial NAME]
//
// PORT 0 picks a free port. Once listening it prints
// "listening on HOST:PORT" with the actual port, then serves every
// connection on a thread of its own until it is killed.

#include "common/diagnostics.h"
#include "common/worker.h"
#include "tests/e2e/fake_adbd/file_store.h"
#include "tests/e2e/fake_adbd/host_connection.h"
#include "tests/e2e/fake_adbd/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Options {
    std::string host;
    std::uint16_t port = 0;
    std::string serial = "fake";
};

int usage()
{
    std::fprintf(stderr, "usage: fake_adbd --listen HOST:PORT [--serial NAME]\n");
    return 2;
}

std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    bool haveListen = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--listen") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos)
                return std::nullopt;
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str() + colon + 1, &end, 10);
            if (*end != '\0' || colon + 1 == value.size() || port > 65535)
                return std::nullopt;
            options.host = value.substr(0, colon);
            options.port = static_cast<std::uint16_t>(port);
            haveListen = true;
        } else if (name == "--serial") {
            options.serial = value;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || !haveListen)
        return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options)
        return usage();

    // A host that goes away mid-write must end its connection, not us.
    std::signal(SIGPIPE, SIG_IGN);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options->port);
    if (::inet_pton(AF_INET, options->host.c_str(), &address.sin_addr) != 1) {
        std::fprintf(stderr, "fake_adbd: %s is not an IPv4 address\n", options->host.c_str());
        return 2;
    }

    fakeadbd::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!listener.valid()
        || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener.get(), 64) != 0) {
        std::perror("fake_adbd: cannot listen");
        return 1;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    common::diag("listening on " + options->host + ":" + std::to_string(ntohs(address.sin_port)));

    // One device: every connection sees the same files.
    static fakeadbd::FileStore store;
    for (;;) {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        fakeadbd::UniqueFd connection(
            ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::perror("fake_adbd: accept");
            return 1;
        }
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char peerText[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        common::diag(std::string("fake_adbd: connection from ") + peerText + ":"
                     + std::to_string(ntohs(peer.sin_port)));
        auto shared = std::make_shared<fakeadbd::UniqueFd>(std::move(connection));
        const std::string serial = options->serial;
        if (!common::startWorker([shared, serial] { fakeadbd::serveHost(std::move(*shared), store, serial); }))
            common::diag("fake_adbd: cannot start a connection thread");
    }
}

// Serves one relay in the foreground with the relay library's serving loop,
// so that other tools can measure it:
//   relay_runner LISTEN_ADDRESS LISTEN_PORT REMOTE_HOST REMOTE_PORT
// Diagnostic lines go to standard output as in the program. Runs until it is
// ended from outside, or exits 1 when the relay cannot be opened or serving fails.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/relay.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LISTEN_ADDRESS LISTEN_PORT REMOTE_HOST REMOTE_PORT\n", argv[0]);
        return 2;
    }
    const int listenPort = std::atoi(argv[2]);
    if (listenPort < 0 || listenPort > 65535) {
        std::fprintf(stderr, "listen port out of range: %s\n", argv[2]);
        return 2;
    }
    relay::Result<relay::Relay> opened =
        relay::openRelay(argv[1], static_cast<std::uint16_t>(listenPort), argv[3], std::atoi(argv[4]));
    if (!opened) {
        std::fprintf(stderr, "cannot open the relay: %s\n", opened.error().description.c_str());
        return 1;
    }
    std::vector<relay::Relay> group;
    group.push_back(std::move(opened.value()));
    const relay::SocketError failed = relay::serve(std::move(group));
    std::fprintf(stderr, "serving ended: %s\n", failed.description.c_str());
    return 1;
}

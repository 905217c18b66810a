#include "relay/free_port.h"

#include "relay/random_source.h"

namespace relay {

int drawRandomPort()
{
    return RandomSource::program().uniform(kLowestPort, kHighestPort);
}

Result<std::uint16_t> claimRandomPort(const PortClaim& claim, const std::string& where,
                                      const PortDraw& draw, int maxDraws)
{
    for (int attempt = 0; attempt < maxDraws; ++attempt) {
        const int drawn = draw();
        if (drawn < kLowestPort || drawn > kHighestPort)
            return SocketError{0, "port drawn outside 1024-65535: " + std::to_string(drawn), false};
        const auto port = static_cast<std::uint16_t>(drawn);
        const std::optional<SocketError> refused = claim(port);
        if (!refused)
            return port;
        if (!refused->portTaken)
            return *refused;
    }
    return SocketError{0, "no free port on " + where + " after " + std::to_string(maxDraws) + " draws", false};
}

Result<std::uint16_t> find_free_port(const std::string& bindAddress)
{
    return find_free_port(bindAddress, drawRandomPort, kMaxPortDraws);
}

Result<std::uint16_t> find_free_port(const std::string& bindAddress, const PortDraw& draw, int maxDraws)
{
    const auto probe = [&](std::uint16_t port) -> std::optional<SocketError> {
        Result<Socket> socket = Socket::openTcp();
        if (!socket)
            return socket.error();
        // A plain bind, without the listener's reuse option: stricter than
        // a listener's own bind, so a port the probe accepts binds there too.
        return socket.value().bind(bindAddress, port);
    };
    return claimRandomPort(probe, bindAddress, draw, maxDraws);
}

}  // namespace relay

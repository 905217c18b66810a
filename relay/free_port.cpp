#include "relay/free_port.h"

#include "relay/random_source.h"

namespace relay {

int drawRandomPort()
{
    return RandomSource::program().uniform(kLowestPort, kHighestPort);
}

Result<std::uint16_t> find_free_port(const std::string& bindAddress)
{
    return find_free_port(bindAddress, drawRandomPort, kMaxPortDraws);
}

Result<std::uint16_t> find_free_port(const std::string& bindAddress, const PortDraw& draw, int maxDraws)
{
    for (int attempt = 0; attempt < maxDraws; ++attempt) {
        const int drawn = draw();
        if (drawn < kLowestPort || drawn > kHighestPort)
            return SocketError{0, "port drawn outside 1024-65535: " + std::to_string(drawn), false};
        const auto port = static_cast<std::uint16_t>(drawn);
        Result<Socket> probe = Socket::openTcp();
        if (!probe)
            return probe.error();
        // A plain bind, without the listener's reuse option: stricter than
        // the relay's own bind, so a port the probe accepts binds there too.
        const std::optional<SocketError> refused = probe.value().bind(bindAddress, port);
        if (!refused)
            return port;
        if (!refused->portTaken)
            return *refused;
    }
    return SocketError{0, "no free port on " + bindAddress + " after " + std::to_string(maxDraws) + " draws", false};
}

}  // namespace relay

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "relay/socket.h"

namespace relay {

constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;
constexpr int kMaxPortDraws = 10000;

// Where candidate ports come from; the program draws from
// RandomSource::program() over kLowestPort..kHighestPort.
using PortDraw = std::function<int()>;

// A uniform draw from kLowestPort..kHighestPort on the program-wide source.
int drawRandomPort();

// A port from 1024..65535 that is free on `bindAddress`, the address the
// relay will then bind: each draw is probed by binding a fresh socket to
// (bindAddress, port) and closing it again. A probe refused because the port
// is taken (SocketError::portTaken) draws again; any other failure (no
// socket, an address this machine does not have) is returned at once. After
// `maxDraws` taken ports the search gives up with an error instead of
// spinning. The port can of course be taken by someone else between the
// probe and the relay's own bind.
Result<std::uint16_t> find_free_port(const std::string& bindAddress);
Result<std::uint16_t> find_free_port(const std::string& bindAddress, const PortDraw& draw, int maxDraws);

}  // namespace relay

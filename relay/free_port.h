#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "relay/socket.h"

namespace relay {

constexpr int kLowestPort = 1024;
constexpr int kHighestPort = 65535;

// How many taken ports a search for a port passes over before it gives up.
// With a few thousand ports in use a draw is taken about once in ten, so a
// search that reaches this bound is not unlucky but looking at a machine
// (or an address) with no port left; it then fails instead of spinning.
constexpr int kMaxPortDraws = 10000;

// Where candidate ports come from; the program draws from
// RandomSource::program() over kLowestPort..kHighestPort.
using PortDraw = std::function<int()>;

// A uniform draw from kLowestPort..kHighestPort on the program-wide source.
int drawRandomPort();

// Tries to take `port` for good: nothing once it holds it, otherwise why
// not. A refusal with SocketError::portTaken asks for another draw.
using PortClaim = std::function<std::optional<SocketError>(std::uint16_t port)>;

// Draws ports until `claim` takes one and returns it. A draw outside
// 1024..65535 or any refusal other than a taken port is returned at once.
// After `maxDraws` taken ports the search gives up with an error that names
// `where` (the address the ports were wanted on).
Result<std::uint16_t> claimRandomPort(const PortClaim& claim, const std::string& where,
                                      const PortDraw& draw, int maxDraws);

// A port from 1024..65535 that was free on `bindAddress` a moment ago: each
// draw is probed by binding a fresh socket to (bindAddress, port) and
// closing it again. A probe refused because the port is taken draws again;
// any other failure (no socket, an address this machine does not have) is
// returned at once; after `maxDraws` taken ports it gives up.
//
// Only for a port that another program will bind (a benchmark's peers):
// anyone can take the port between the probe and that bind. A relay does
// not use it; openRelayOnFreePort binds its listener as it chooses the port.
Result<std::uint16_t> find_free_port(const std::string& bindAddress);
Result<std::uint16_t> find_free_port(const std::string& bindAddress, const PortDraw& draw, int maxDraws);

}  // namespace relay

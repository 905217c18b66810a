#pragma once

#include <functional>
#include <optional>
#include <string>

namespace relay {

// How a proxy worker finds the address its relays listen on. The program
// uses lookupLanAddress; tests pass a fixed loopback address such as
// "127.0.0.2".
using LanAddressLookup = std::function<std::optional<std::string>()>;

// The first IPv4 address that the system's resolver gives for the machine's
// own host name, as dotted text; nothing when the name cannot be read or
// resolves to no IPv4 address.
std::optional<std::string> lookupLanAddress();

}  // namespace relay

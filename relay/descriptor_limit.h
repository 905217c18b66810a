#pragma once

#include <cstdint>
#include <optional>

namespace relay {

// The most descriptors the program asks for at start. A connected phone
// holds three (its relay's listener and both ends of the pair), a running
// adb connect a few more for its pipes, and with hundreds of phones over
// tens of tokens (and 1,000 rows at most per reply) the usual soft limit of
// 1024 is within reach. 65536 is far past any user's need and small enough
// that a child that walks its whole descriptor table (children inherit the
// limit) stays quick.
constexpr std::uint64_t kWantedDescriptorLimit = 65536;

// Raises this process's limit on open descriptors towards `wanted`, as far
// as the system allows without privileges, and never lowers it. Returns the
// limit in force afterwards; nothing where the system keeps no such
// per-process count for sockets (Windows), or when it cannot be read.
std::optional<std::uint64_t> raiseDescriptorLimit(std::uint64_t wanted = kWantedDescriptorLimit);

}  // namespace relay

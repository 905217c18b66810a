// Windows counts no sockets against a per-process descriptor limit: how many
// a program may hold depends on the system's memory, and the C runtime's
// limit (_setmaxstdio) covers only its own file descriptors.

#include "relay/descriptor_limit.h"

namespace relay {

std::optional<std::uint64_t> raiseDescriptorLimit(std::uint64_t)
{
    return std::nullopt;
}

}  // namespace relay

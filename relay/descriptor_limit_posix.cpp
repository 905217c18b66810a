// The limit on open descriptors on POSIX systems: RLIMIT_NOFILE, whose soft
// value a process may raise up to the hard one. Everything here uses poll,
// never select, so descriptors past FD_SETSIZE are safe to use.

#include "relay/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace relay {

std::optional<std::uint64_t> raiseDescriptorLimit(std::uint64_t wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    const rlim_t target = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace relay

/*
 * Counts open descriptors by listing /proc/self/fd, and reports a fixed poll trait.
 */
#include "tests/relay/loopback_peers.h"

#include <filesystem>

namespace relay_testing {

std::optional<int> openHandleCount()
{
    std::error_code failed;
    int count = 0;
    // The iterator's own descriptor is counted too, so only differences between counts matter.
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed))
        ++count;
    if (failed)
        return std::nullopt;
    return count;
}

}  // namespace relay_testing

namespace relay_testing {

bool waitReportsUnlistenedSocket()
{
    return true;
}

}  // namespace relay_testing

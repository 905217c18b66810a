/*
 * Asks Windows for the process's handle count, covering every handle kind, not just sockets.
 */
#include "tests/relay/loopback_peers.h"

#include <windows.h>

namespace relay_testing {

std::optional<int> openHandleCount()
{
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count))
        return std::nullopt;
    return static_cast<int>(count);
}

}  // namespace relay_testing

namespace relay_testing {

bool waitReportsUnlistenedSocket()
{
    // False makes the failing-listener test skip itself.
    return false;
}

}  // namespace relay_testing

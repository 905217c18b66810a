#include "adb/platform.h"

#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace adb {

QString adbProgram()
{
    return QStringLiteral("ADB/adb");
}

void keepStandardHandlesFromChildren()
{
    // Nothing to do: every child gets its own standard streams in place of
    // this process's (adb/child_posix.cpp).
}

std::vector<ToolCommand> imageKillCommands()
{
    // -x: the whole process name must match, so "adbd" or "VORNA2" are spared.
    // adb twice: a client that the first kill found may start a server in
    // the moment between its listing and its kill; the second finds that.
    const ToolCommand killAdb{QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("adb")}};
    return {
        killAdb,
        killAdb,
        {QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("VORNA")}},
    };
}

void endThisProcessNow()
{
    // The same end as `pkill -KILL` gives the other instances.
    ::kill(::getpid(), SIGKILL);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace adb

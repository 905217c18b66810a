#include "adb/platform.h"

#include <QProcess>

#include <cstdlib>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace adb {

QString adbProgram()
{
    return QStringLiteral("ADB\\adb.exe");
}

void hideChildWindow(QProcess& process)
{
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_NO_WINDOW;
    });
}

std::vector<ToolCommand> imageKillCommands()
{
    // adb twice: a client that the first kill found may start a server in
    // the moment between its listing and its kill; the second finds that.
    const ToolCommand killAdb{QStringLiteral("taskkill"), {QStringLiteral("/IM"), QStringLiteral("adb.exe"), QStringLiteral("/F")}};
    return {
        killAdb,
        killAdb,
        {QStringLiteral("taskkill"), {QStringLiteral("/IM"), QStringLiteral("VORNA.exe"), QStringLiteral("/F")}},
    };
}

void endThisProcessNow()
{
    // The same end as `taskkill /F` gives the other instances (exit code 1).
    ::TerminateProcess(::GetCurrentProcess(), 1);
    std::_Exit(EXIT_FAILURE);
}

}  // namespace adb

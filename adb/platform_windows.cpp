#include "adb/platform.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "common/process_end.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace adb {

QString adbProgram()
{
    return QStringLiteral("ADB\\adb.exe");
}

void keepStandardHandlesFromChildren()
{
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        // A program without a console and without redirection has none; a
        // handle that refuses the change is left as it is.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
}

QString taskkillProgram()
{
    // By its full path: CreateProcess given a bare name looks in the
    // program's own folder and the current directory before the system
    // folder, so a taskkill.exe placed there would run instead. MAX_PATH
    // holds the system folder; a longer one is asked for at its length.
    std::wstring folder(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length >= folder.size()) {
        folder.resize(length);
        length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    // Without the system folder no taskkill is run: its steps are skipped,
    // as for a taskkill that cannot be started.
    if (length == 0 || length >= folder.size())
        return QString();
    folder.resize(length);
    return QString::fromStdWString(folder) + QStringLiteral("\\taskkill.exe");
}

std::vector<ToolCommand> imageKillCommands()
{
    const QString taskkill = taskkillProgram();
    // adb twice: a client that the first kill found may start a server in
    // the moment between its listing and its kill; the second finds that.
    const ToolCommand killAdb{taskkill, {QStringLiteral("/IM"), QStringLiteral("adb.exe"), QStringLiteral("/F")}};
    return {
        killAdb,
        killAdb,
        {taskkill, {QStringLiteral("/IM"), QStringLiteral("VORNA.exe"), QStringLiteral("/F")}},
    };
}

void endThisProcessNow()
{
    // The same end as `taskkill /F` gives the other instances (exit code 1).
    common::endProcessNow(EXIT_FAILURE);
}

}  // namespace adb

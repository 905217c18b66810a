#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The pieces of the device bridge that differ between Windows and elsewhere.
// Each platform has one file that defines all of them: platform_windows.cpp,
// platform_posix.cpp.
namespace adb {

// The adb program, relative to the working directory and never searched for
// elsewhere: "ADB\adb.exe" on Windows, "ADB/adb" elsewhere.
QString adbProgram();

// Windows: makes this process's own standard input, output and error
// non-inheritable, so that no child started by anyone in this process
// (a child that asks for every inheritable handle, ShellExecute's programs)
// takes them: a program started with its output on a pipe lets the pipe end
// when it ends, whatever its children do. Call once at the start, before
// anything starts a child. Elsewhere nothing needs doing.
void keepStandardHandlesFromChildren();

// An outside program with its arguments, run without a shell.
struct ToolCommand {
    QString program;
    QStringList arguments;
};

// The commands that force-end, by image name, first every adb process
// (twice) and then every instance of this program ("VORNA"). Windows:
// `taskkill /IM adb.exe /F` twice, `taskkill /IM VORNA.exe /F`; elsewhere:
// `pkill -KILL -x adb` twice, `pkill -KILL -x VORNA`.
std::vector<ToolCommand> imageKillCommands();

// Ends this process at once, as a forced kill would: no destructors, no
// exit handlers, nothing saved.
[[noreturn]] void endThisProcessNow();

}  // namespace adb

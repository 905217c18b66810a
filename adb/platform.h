#pragma once

#include <QString>
#include <QStringList>

#include <vector>

class QProcess;

// The pieces of the device bridge that differ between Windows and elsewhere.
// Each platform has one file that defines all of them: platform_windows.cpp,
// platform_posix.cpp.
namespace adb {

// The adb program, relative to the working directory and never searched for
// elsewhere: "ADB\adb.exe" on Windows, "ADB/adb" elsewhere.
QString adbProgram();

// Makes `process` start without a console window (CREATE_NO_WINDOW) on
// Windows; leaves it an ordinary child elsewhere. Call before start().
void hideChildWindow(QProcess& process);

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

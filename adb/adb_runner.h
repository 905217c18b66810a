#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace adb {

// How a run of an outside program went. Starting is kept apart from the
// program's own result, which is never looked at.
enum class RunOutcome {
    Ran,         // the program started and has ended
    NotStarted,  // the program could not be started (missing, not executable)
};

// The functions below run the adb program `adb` (a path, normally
// adbProgram() from adb/platform.h) as a hidden child process with its
// arguments passed one by one, never through a shell, with standard input on
// the null device and error output discarded. Each blocks its caller until
// adb ends, with no time limit of its own. They need no event loop: any
// thread may call them, plain std::threads included, several at once.

// Runs `adb connect <endpoint>`, after `adb start-server` (run by one
// caller at a time, output discarded) so that connects started together
// never race to start the adb server. adb's standard output is written as
// diagnostic lines while it comes, each line whole, without its line end
// ("\n" or "\r\n"); a last line without a line end is written too. A
// missing adb returns NotStarted and writes nothing.
RunOutcome Connect_Device(const QString& adb, const QString& endpoint);

// Runs `adb disconnect <endpoint>`, otherwise as Connect_Device but
// without starting a server first (with none, nothing is connected).
// `afterStart`, if given, is called once adb has started or failed to.
RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint,
                             const std::function<void()>& afterStart = {});

// Runs `adb devices`, parses its standard output with parseDeviceListing()
// (whatever adb wrote, whatever its exit code), writes each considered piece
// as a diagnostic line and returns the network device endpoints in listing
// order. A missing adb gives an empty list and writes nothing.
QStringList get_list_devices_TCP(const QString& adb);

}  // namespace adb

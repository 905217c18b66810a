#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

#include "adb/platform.h"

namespace adb {

// Reconnects `endpoints` one after another in the given order: runs
// Connect_Device for each and waits for it to end before the next. Empty
// endpoints are skipped; an adb that cannot be started is passed over and
// the next endpoint is tried. Blocks; the KẾT NỐI DADOZOVOR handler runs it
// on a worker of its own.
void forrwws(const QString& adb, const QStringList& endpoints);

// How long each of ĐÓNG TOOL's kill commands may run before it is killed.
inline constexpr std::chrono::seconds kKillCommandLimit{5};

// Lists adb's network devices (get_list_devices_TCP, on the caller's thread)
// and queues Disconnect_Device for each listed endpoint (disconnectInTurn:
// they run kMaxAdbChildren at a time, in listing order). Returns once they
// are queued, without waiting for them. One that cannot be queued is
// passed over with the line "adb disconnect <endpoint> not started: no
// thread".
void DisAllDevice(const QString& adb);

// The ĐÓNG TOOL sequence, on the caller's thread, in order:
// 1. DisAllDevice(adb), then wait until each disconnect it queued has
//    ended, at most about kDisconnectLimit (disconnects still queued then
//    end as NotStarted once step 2 closes the gate): with no server running,
//    `adb disconnect` starts one, and one started after the kill of step 2
//    would outlive the tool;
// 2. stop starting adb in this process (detail::closeAdbGate: runs that
//    begin later end as NotStarted), then, for each of `killCommands` in
//    order, run it as a hidden child process
//    and wait for its end (at most kKillCommandLimit, then it is killed);
//    its output is discarded and its exit code not looked at; a command
//    that cannot be started is skipped;
// 3. call `endSelf`; should it return (tests), adb runs may start again.
// With every adb hanging this takes at most about kListingLimit +
// kDisconnectLimit + one kKillCommandLimit per kill command (25 s with
// imageKillCommands()) plus the reaping of killed children.
// The program passes imageKillCommands(), whose last command ends this
// process when its image name is "VORNA", and endThisProcessNow(), which
// ends it otherwise. Returns only if `endSelf` returns (tests).
void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf);

// closeTool with this platform's commands; never returns.
[[noreturn]] void closeTool(const QString& adb);

}  // namespace adb

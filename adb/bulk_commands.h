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
// and queues Disconnect_Device for each listed endpoint (in places of ĐÓNG
// TOOL's own, kMaxAdbChildren at a time, in listing order, before any
// connect or disconnect that has not begun). Returns once they are queued,
// without waiting for them. One that cannot be queued is passed over with
// the line "adb disconnect <endpoint> not started: no thread".
void DisAllDevice(const QString& adb);

// How ĐÓNG TOOL's thread waits for one of its steps: runs `step` to its end
// and returns then. The program runs it elsewhere and keeps the window's
// events going meanwhile (user input held back); run directly, the caller's
// thread blocks.
using WaitFor = std::function<void(const std::function<void()>& step)>;

// The ĐÓNG TOOL sequence, in order, each step through `waitFor`:
// 1. hold back every connect and disconnect that has not begun;
//    DisAllDevice(adb), then wait until each disconnect it queued has
//    ended, at most about kDisconnectLimit: with no server running,
//    `adb disconnect` starts one, and one started after the kill of step 2
//    would outlive the tool. Neither the listing nor the disconnects wait
//    for a place held by another run;
// 2. drop every adb run still queued (one line with their count, "<n>
//    queued adb runs dropped by ĐÓNG TOOL", when there were any) and stop
//    starting adb in this process (detail::closeAdbGate: runs that begin
//    later end as NotStarted, without a line); then, for each of
//    `killCommands` in order, run it as a hidden child process and wait for
//    its end (at most kKillCommandLimit, then it is killed); its output is
//    discarded and its exit code not looked at; a command that cannot be
//    started is skipped;
// 3. call `endSelf`; should it return (tests), adb runs may start again.
// With every adb hanging, whatever is queued or running, this takes at most
// about kListingLimit + kDisconnectLimit + one kKillCommandLimit per kill
// command (25 s with imageKillCommands()) plus the reaping of killed
// children.
// The program passes imageKillCommands(), whose last command ends this
// process when its image name is "VORNA", and endThisProcessNow(), which
// ends it otherwise. Returns only if `endSelf` returns (tests).
void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf, const WaitFor& waitFor);

// The same with each step run on the caller's thread.
void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf);

// closeTool with this platform's commands; never returns.
[[noreturn]] void closeTool(const QString& adb, const WaitFor& waitFor);
[[noreturn]] void closeTool(const QString& adb);

}  // namespace adb

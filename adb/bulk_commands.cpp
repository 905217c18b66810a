#include "adb/bulk_commands.h"

#include "adb/adb_runner.h"
#include "adb/child_process.h"
#include "common/worker.h"

namespace adb {

void forrwws(const QString& adb, const QStringList& endpoints)
{
    for (const QString& endpoint : endpoints) {
        if (endpoint.isEmpty())
            continue;
        // A failure to start adb for one endpoint is no reason to stop.
        (void)Connect_Device(adb, endpoint);
    }
}

void DisAllDevice(const QString& adb)
{
    for (const QString& endpoint : get_list_devices_TCP(adb)) {
        // A worker the system refuses to start leaves that device connected;
        // the kill of adb that follows in ĐÓNG TOOL drops it anyway.
        (void)common::startWorker([adb, endpoint] { (void)Disconnect_Device(adb, endpoint); });
    }
}

void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf)
{
    DisAllDevice(adb);
    for (const ToolCommand& command : killCommands) {
        // A tool that cannot be started skips its step only.
        (void)detail::runDiscardingOutput(command.program, command.arguments);
    }
    // Killing by the fixed image name misses this process when its file
    // carries another name; the tool must close all the same.
    endSelf();
}

void closeTool(const QString& adb)
{
    closeTool(adb, imageKillCommands(), [] { endThisProcessNow(); });
    endThisProcessNow();
}

}  // namespace adb

#include "adb/adb_runner.h"

#include "adb/child_process.h"
#include "adb/device_listing.h"
#include "common/diagnostics.h"

#include <mutex>

namespace adb {
namespace {

// adb clients started at the same moment with no adb server running each
// try to start one (a LOAD TOKEN starts one connect per phone at once); adb
// lets all but one of them fail ("could not install *smartsocket*
// listener"), and those phones silently stay unconnected.
// Starting the server first, one client at a time, leaves nothing to race
// for; with the server up, `start-server` returns at once.
RunOutcome runWithServer(const QString& adb, const QStringList& arguments)
{
    static std::mutex startingServer;
    {
        std::lock_guard<std::mutex> guard(startingServer);
        // Bounded, as one hung start would otherwise hold every later
        // connect here.
        if (detail::runDiscardingOutput(adb, {QStringLiteral("start-server")}, kStartServerLimit,
                                        detail::Gate::Adb)
            == RunOutcome::NotStarted)
            return RunOutcome::NotStarted;
    }
    return detail::runEchoingOutput(adb, arguments, kConnectLimit, detail::Gate::Adb);
}

}  // namespace

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    return runWithServer(adb, {QStringLiteral("connect"), endpoint});
}

RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint)
{
    return detail::runEchoingOutput(adb, {QStringLiteral("disconnect"), endpoint}, kDisconnectLimit, detail::Gate::Adb);
}

QStringList get_list_devices_TCP(const QString& adb)
{
    const std::optional<QByteArray> output = detail::runCapturingOutput(adb, {QStringLiteral("devices")}, kListingLimit, detail::Gate::Adb);
    if (!output)
        return {};
    const DeviceListing listing = parseDeviceListing(*output);
    for (const QString& piece : listing.consideredPieces)
        common::diag(piece.toUtf8().toStdString());
    return listing.endpoints;
}

}  // namespace adb

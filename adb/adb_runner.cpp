#include "adb/adb_runner.h"

#include "adb/child_process.h"
#include "adb/device_listing.h"
#include "adb/server_start.h"
#include "common/diagnostics.h"

namespace adb {

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    const QStringList connect{QStringLiteral("connect"), endpoint};
    // A start that overran is passed over: the connect starts a server itself.
    if (detail::ensureServer(adb) == RunOutcome::NotStarted)
        return RunOutcome::NotStarted;
    bool answered = false;
    const RunOutcome outcome = detail::runEchoingOutput(adb, connect, kConnectLimit, detail::Gate::Adb, &answered);
    if (outcome != RunOutcome::Ran || answered)
        return outcome;
    // The server answers every connect on standard output ("connected to",
    // "already connected to", "failed to connect to"); adb writes nothing
    // there when it never reached a server: the one on record went away, and
    // this connect lost the race to start a new one. One start for all such
    // connects, then this one again.
    detail::forgetServerStart();
    if (detail::ensureServer(adb) == RunOutcome::NotStarted)
        return RunOutcome::NotStarted;
    return detail::runEchoingOutput(adb, connect, kConnectLimit, detail::Gate::Adb);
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

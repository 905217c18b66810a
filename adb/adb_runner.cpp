#include "adb/adb_runner.h"

#include "adb/child_process.h"
#include "adb/device_listing.h"
#include "common/diagnostics.h"

namespace adb {

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    return detail::runEchoingOutput(adb, {QStringLiteral("connect"), endpoint});
}

RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint)
{
    return detail::runEchoingOutput(adb, {QStringLiteral("disconnect"), endpoint});
}

QStringList get_list_devices_TCP(const QString& adb)
{
    const std::optional<QByteArray> output = detail::runCapturingOutput(adb, {QStringLiteral("devices")});
    if (!output)
        return {};
    const DeviceListing listing = parseDeviceListing(*output);
    for (const QString& piece : listing.consideredPieces)
        common::diag(piece.toUtf8().toStdString());
    return listing.endpoints;
}

}  // namespace adb

#include "adb/adb_runner.h"

#include <QFileInfo>

#include <string>
#include <utility>

#include "adb/adb_turns.h"
#include "adb/child_process.h"
#include "adb/device_listing.h"
#include "adb/server_start.h"
#include "common/diagnostics.h"

namespace adb {
namespace {

using detail::Act;
using detail::Lane;
using detail::Turn;

RunOutcome echoing(const QString& adb, const QStringList& arguments, std::chrono::milliseconds limit,
                   bool* wroteOutput = nullptr)
{
    return detail::runEchoingOutput(adb, arguments, limit, detail::Gate::Adb, wroteOutput);
}

// A missing adb is no news (nothing is reported then); an adb that is there
// and still did not start means the system refused the process, and that
// phone is left without its run. After ĐÓNG TOOL has closed the gate a run
// that did not start is what was asked for, and says nothing.
RunOutcome sayIfRefused(RunOutcome outcome, const QString& adb, const QStringList& arguments)
{
    if (outcome == RunOutcome::NotStarted && !detail::adbGateIsClosed() && QFileInfo(adb).isExecutable())
        common::diag(common::echoText(QStringLiteral("adb %1 not started").arg(arguments.join(QLatin1Char(' '))).toStdString()));
    return outcome;
}

RunOutcome connectOnce(const QString& adb, const QStringList& connect)
{
    // A start that overran is passed over: the connect starts a server itself.
    if (detail::ensureServer(adb) == RunOutcome::NotStarted)
        return RunOutcome::NotStarted;
    bool answered = false;
    const RunOutcome outcome = echoing(adb, connect, kConnectLimit, &answered);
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
    return echoing(adb, connect, kConnectLimit);
}

RunOutcome connectNow(const QString& adb, const QString& endpoint)
{
    const QStringList connect{QStringLiteral("connect"), endpoint};
    return sayIfRefused(connectOnce(adb, connect), adb, connect);
}

RunOutcome disconnectNow(const QString& adb, const QString& endpoint)
{
    const QStringList disconnect{QStringLiteral("disconnect"), endpoint};
    return sayIfRefused(echoing(adb, disconnect, kDisconnectLimit), adb, disconnect);
}

// Runs `run` in its turn on the caller's thread; a run dropped before its
// turn did not start.
RunOutcome inTurn(Act act, const QString& endpoint, const std::function<RunOutcome()>& run)
{
    RunOutcome outcome = RunOutcome::NotStarted;
    detail::adbScheduler().runInTurn(Lane::Ordinary, act, endpoint.toStdString(), [&] { outcome = run(); });
    return outcome;
}

bool disconnectIn(Lane lane, const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    std::function<void(Turn)> told;
    if (whenDone)
        told = [whenDone = std::move(whenDone)](Turn) { whenDone(); };
    return detail::adbScheduler().push(
        lane, Act::Disconnect, endpoint.toStdString(), [adb, endpoint] { disconnectNow(adb, endpoint); },
        std::move(told));
}


}  // namespace

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    return inTurn(Act::Connect, endpoint, [&] { return connectNow(adb, endpoint); });
}

RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint)
{
    return inTurn(Act::Disconnect, endpoint, [&] { return disconnectNow(adb, endpoint); });
}

bool connectInTurn(const QString& adb, const QString& endpoint)
{
    return detail::adbScheduler().push(Lane::Ordinary, Act::Connect, endpoint.toStdString(),
                                       [adb, endpoint] { connectNow(adb, endpoint); });
}

bool disconnectInTurn(const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    return disconnectIn(Lane::Ordinary, adb, endpoint, std::move(whenDone));
}

bool detail::disconnectFirst(const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    return disconnectIn(Lane::Closing, adb, endpoint, std::move(whenDone));
}

QStringList get_list_devices_TCP(const QString& adb)
{
    std::optional<QByteArray> output;
    detail::adbScheduler().runInTurn(Lane::Closing, Act::Other, std::string(), [&] {
        output = detail::runCapturingOutput(adb, {QStringLiteral("devices")}, kListingLimit, detail::Gate::Adb);
    });
    if (!output)
        return {};
    const DeviceListing listing = parseDeviceListing(*output);
    for (const QString& piece : listing.consideredPieces)
        common::diag(piece.toUtf8().toStdString());
    return listing.endpoints;
}

}  // namespace adb

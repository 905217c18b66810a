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

// Runs one adb child once a place is free (detail::adbTurns).
template <typename Run>
auto inTurn(Run&& run)
{
    const detail::Turns::Place place(detail::adbTurns());
    return run();
}

RunOutcome echoingInTurn(const QString& adb, const QStringList& arguments, std::chrono::milliseconds limit,
                         bool* wroteOutput = nullptr)
{
    return inTurn([&] { return detail::runEchoingOutput(adb, arguments, limit, detail::Gate::Adb, wroteOutput); });
}

// A missing adb is no news (nothing is reported then); an adb that is there
// and still did not start means the system refused the process, and that
// phone is left without its run.
RunOutcome sayIfRefused(RunOutcome outcome, const QString& adb, const QStringList& arguments)
{
    if (outcome == RunOutcome::NotStarted && QFileInfo(adb).isExecutable())
        common::diag(common::echoText(QStringLiteral("adb %1 not started").arg(arguments.join(QLatin1Char(' '))).toStdString()));
    return outcome;
}

RunOutcome connectOnce(const QString& adb, const QStringList& connect)
{
    // A start that overran is passed over: the connect starts a server itself.
    if (detail::ensureServer(adb) == RunOutcome::NotStarted)
        return RunOutcome::NotStarted;
    bool answered = false;
    const RunOutcome outcome = echoingInTurn(adb, connect, kConnectLimit, &answered);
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
    return echoingInTurn(adb, connect, kConnectLimit);
}

// Calls its function when it goes, however the run it guards ended.
class WhenDone {
public:
    explicit WhenDone(std::function<void()> done) : m_done(std::move(done)) {}
    ~WhenDone()
    {
        if (m_done)
            m_done();
    }
    WhenDone(const WhenDone&) = delete;
    WhenDone& operator=(const WhenDone&) = delete;

private:
    std::function<void()> m_done;
};

}  // namespace

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    const QStringList connect{QStringLiteral("connect"), endpoint};
    return sayIfRefused(connectOnce(adb, connect), adb, connect);
}

RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint)
{
    const QStringList disconnect{QStringLiteral("disconnect"), endpoint};
    return sayIfRefused(echoingInTurn(adb, disconnect, kDisconnectLimit), adb, disconnect);
}

bool connectInTurn(const QString& adb, const QString& endpoint)
{
    return detail::adbQueue().push([adb, endpoint] { Connect_Device(adb, endpoint); });
}

bool disconnectInTurn(const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    return detail::adbQueue().push([adb, endpoint, whenDone = std::move(whenDone)] {
        const WhenDone done(whenDone);
        Disconnect_Device(adb, endpoint);
    });
}

QStringList get_list_devices_TCP(const QString& adb)
{
    const std::optional<QByteArray> output = inTurn(
        [&] { return detail::runCapturingOutput(adb, {QStringLiteral("devices")}, kListingLimit, detail::Gate::Adb); });
    if (!output)
        return {};
    const DeviceListing listing = parseDeviceListing(*output);
    for (const QString& piece : listing.consideredPieces)
        common::diag(piece.toUtf8().toStdString());
    return listing.endpoints;
}

}  // namespace adb

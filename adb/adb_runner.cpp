#include "adb/adb_runner.h"

#include <QFileInfo>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The phones this program had adb connect: every endpoint whose connect
// has run, in the order its first connect was asked for, until a
// disconnect of it runs. Any thread.
class ConnectedPhones {
public:
    // A connect of `endpoint` was asked for (not by a server start): its
    // place in the order, and it may be brought back once more.
    void asked(const std::string& endpoint)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_phones.find(endpoint);
        if (found == m_phones.end())
            m_phones.emplace(endpoint, Phone{m_next++, false, false});
        else
            found->second.broughtBack = false;
    }

    void connected(const std::string& endpoint) { set(endpoint, true); }
    void disconnected(const std::string& endpoint) { set(endpoint, false); }

    // The connected endpoints but `except`, in the order asked, that no
    // server start has brought back since their connect was last asked
    // for; they count as brought back from now on. A server that cannot
    // hold them all (Debian's adb 29 aborts at about a thousand phones)
    // would otherwise be killed by them again and again.
    std::vector<std::string> bringBackBut(const std::string& except)
    {
        std::map<unsigned long long, std::string> inOrder;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            for (auto& [endpoint, phone] : m_phones) {
                if (phone.connected && !phone.broughtBack && endpoint != except) {
                    phone.broughtBack = true;
                    inOrder.emplace(phone.order, endpoint);
                }
            }
        }
        std::vector<std::string> endpoints;
        endpoints.reserve(inOrder.size());
        for (auto& entry : inOrder)
            endpoints.push_back(std::move(entry.second));
        return endpoints;
    }

    void forgetAll()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_phones.clear();
    }

private:
    struct Phone {
        unsigned long long order;
        bool connected;
        bool broughtBack;
    };

    void set(const std::string& endpoint, bool connected)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_phones.find(endpoint);
        if (found != m_phones.end())
            found->second.connected = connected;
        else if (connected)
            m_phones.emplace(endpoint, Phone{m_next++, true, false});
    }

    mutable std::mutex m_lock;
    std::unordered_map<std::string, Phone> m_phones;  // guarded by m_lock
    unsigned long long m_next = 0;                    // guarded
};

// Never destroyed, as runners may use it until the process ends.
ConnectedPhones& connectedPhones()
{
    static ConnectedPhones* const phones = new ConnectedPhones;
    return *phones;
}

// The runs of the ordinary lane watch adb's error output for a server it
// started (detail::serverStartedAgain); ĐÓNG TOOL's do not, as nothing is
// connected again once it runs.
RunOutcome echoing(const QString& adb, const QStringList& arguments, std::chrono::milliseconds limit,
                   bool* wroteOutput, const QString& endpoint, bool watched)
{
    detail::ServerStartWatch watch;
    const RunOutcome outcome =
        detail::runEchoingOutput(adb, arguments, limit, detail::Gate::Adb, wroteOutput, watched ? &watch : nullptr);
    if (watch.sawStart())
        detail::serverStartedAgain(adb, endpoint.toStdString());
    return outcome;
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

RunOutcome connectOnce(const QString& adb, const QString& endpoint, const QStringList& connect)
{
    // A start that overran is passed over: the connect starts a server itself.
    if (detail::ensureServer(adb) == RunOutcome::NotStarted)
        return RunOutcome::NotStarted;
    bool answered = false;
    const RunOutcome outcome = echoing(adb, connect, kConnectLimit, &answered, endpoint, true);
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
    return echoing(adb, connect, kConnectLimit, nullptr, endpoint, true);
}

RunOutcome connectNow(const QString& adb, const QString& endpoint)
{
    const QStringList connect{QStringLiteral("connect"), endpoint};
    const RunOutcome outcome = sayIfRefused(connectOnce(adb, endpoint, connect), adb, connect);
    if (outcome == RunOutcome::Ran)
        connectedPhones().connected(endpoint.toStdString());
    return outcome;
}

RunOutcome disconnectNow(const QString& adb, const QString& endpoint, bool watched)
{
    const QStringList disconnect{QStringLiteral("disconnect"), endpoint};
    const RunOutcome outcome =
        sayIfRefused(echoing(adb, disconnect, kDisconnectLimit, nullptr, endpoint, watched), adb, disconnect);
    if (outcome == RunOutcome::Ran)
        connectedPhones().disconnected(endpoint.toStdString());
    return outcome;
}

// Runs `run` in its turn on the caller's thread; a run dropped before its
// turn did not start.
RunOutcome inTurn(Act act, const QString& endpoint, const std::function<RunOutcome()>& run)
{
    RunOutcome outcome = RunOutcome::NotStarted;
    detail::adbScheduler().runInTurn(Lane::Ordinary, act, endpoint.toStdString(), [&] { outcome = run(); });
    return outcome;
}

bool queueConnect(const QString& adb, const QString& endpoint, Act act = Act::Connect)
{
    return detail::adbScheduler().push(Lane::Ordinary, act, endpoint.toStdString(),
                                       [adb, endpoint] { connectNow(adb, endpoint); });
}

bool disconnectIn(Lane lane, const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    std::function<void(Turn)> told;
    if (whenDone)
        told = [whenDone = std::move(whenDone)](Turn) { whenDone(); };
    return detail::adbScheduler().push(
        lane, Act::Disconnect, endpoint.toStdString(),
        [adb, endpoint, watched = lane == Lane::Ordinary] { disconnectNow(adb, endpoint, watched); },
        std::move(told));
}


}  // namespace

RunOutcome Connect_Device(const QString& adb, const QString& endpoint)
{
    connectedPhones().asked(endpoint.toStdString());
    return inTurn(Act::Connect, endpoint, [&] { return connectNow(adb, endpoint); });
}

RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint)
{
    return inTurn(Act::Disconnect, endpoint, [&] { return disconnectNow(adb, endpoint, true); });
}

bool connectInTurn(const QString& adb, const QString& endpoint)
{
    connectedPhones().asked(endpoint.toStdString());
    return queueConnect(adb, endpoint);
}

bool disconnectInTurn(const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    return disconnectIn(Lane::Ordinary, adb, endpoint, std::move(whenDone));
}

bool detail::disconnectFirst(const QString& adb, const QString& endpoint, std::function<void()> whenDone)
{
    return disconnectIn(Lane::Closing, adb, endpoint, std::move(whenDone));
}

void detail::serverStartedAgain(const QString& adb, const std::string& by)
{
    // Once ĐÓNG TOOL stops adb nothing is to be connected again.
    if (adbGateIsClosed())
        return;
    std::vector<std::string> phones = connectedPhones().bringBackBut(by);
    // One whose disconnect is under way (a liveness disconnect while the
    // service is down) stays disconnected.
    detail::Scheduler& scheduler = detail::adbScheduler();
    phones.erase(std::remove_if(phones.begin(), phones.end(),
                                [&](const std::string& endpoint) { return scheduler.disconnecting(endpoint); }),
                 phones.end());
    if (phones.empty())
        return;
    common::diag("adb server started anew: connecting its " + std::to_string(phones.size()) + " phones again");
    for (const std::string& endpoint : phones) {
        // Should a disconnect come first after all, it still goes first.
        if (!queueConnect(adb, QString::fromStdString(endpoint), Act::Restore))
            common::diag(common::echoText("adb connect " + endpoint + " not started: no thread"));
    }
}

void detail::forgetConnectedPhones()
{
    connectedPhones().forgetAll();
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

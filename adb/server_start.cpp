#include "adb/server_start.h"

#include "adb/child_process.h"

namespace adb::detail {

ServerStarter::ServerStarter(std::function<Clock::time_point()> now, Clock::duration freshFor,
                             Clock::duration waitLimit)
    : m_now(std::move(now)), m_freshFor(freshFor), m_waitLimit(waitLimit)
{
}

RunOutcome ServerStarter::ensure(const std::function<RunOutcome()>& start)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state == State::Up && m_now() - m_upSince < m_freshFor)
        return RunOutcome::Ran;
    if (m_state == State::Starting) {
        const unsigned long started = m_starts;
        ++m_waiting;
        const bool ended = m_changed.wait_for(lock, m_waitLimit, [&] { return m_starts != started; });
        --m_waiting;
        return ended ? m_lastOutcome : RunOutcome::Overran;
    }

    m_state = State::Starting;
    const unsigned long forgotten = m_forgets;
    lock.unlock();
    // Whatever way the start ends, a value or an exception (out of memory
    // inside QProcess), it leaves the Starting state and wakes its waiters;
    // otherwise every later caller would wait its whole limit, forever.
    RunOutcome outcome = RunOutcome::NotStarted;
    struct Ending {
        ServerStarter& starter;
        std::unique_lock<std::mutex>& lock;
        const RunOutcome& outcome;
        unsigned long forgotten;
        ~Ending() { starter.end(lock, outcome, forgotten); }
    } ending{*this, lock, outcome, forgotten};
    outcome = start();
    return outcome;
}

void ServerStarter::end(std::unique_lock<std::mutex>& lock, RunOutcome outcome, unsigned long forgotten)
{
    lock.lock();
    const bool trusted = outcome == RunOutcome::Ran && m_forgets == forgotten;
    m_state = trusted ? State::Up : State::Unknown;
    m_upSince = m_now();
    m_lastOutcome = outcome;
    ++m_starts;
    m_changed.notify_all();
}

int ServerStarter::waiting() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

void ServerStarter::forget()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A start that runs now still ends and wakes its waiters; it is just not
    // trusted once it has.
    ++m_forgets;
    if (m_state == State::Up)
        m_state = State::Unknown;
}

namespace {

ServerStarter& processStarter()
{
    static ServerStarter starter([] { return ServerStarter::Clock::now(); }, kServerStartFresh,
                                kStartServerLimit + kReapLimit + std::chrono::seconds(1));
    return starter;
}

}  // namespace

RunOutcome ensureServer(const QString& adb)
{
    // The start runs in the place of the connect that runs it
    // (adb/adb_turns.h); the connects that wait for it meanwhile hold
    // theirs, and one start runs at a time.
    return processStarter().ensure([&adb] {
        ServerStartWatch watch;
        const RunOutcome outcome =
            runDiscardingOutput(adb, {QStringLiteral("start-server")}, kStartServerLimit, Gate::Adb, &watch);
        if (watch.sawStart())
            serverStartedAgain(adb, std::string());
        return outcome;
    });
}

void forgetServerStart()
{
    processStarter().forget();
}

}  // namespace adb::detail

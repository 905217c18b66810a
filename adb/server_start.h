#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "adb/adb_runner.h"

// Starting the adb server before connects; used inside this library only.
namespace adb::detail {

// Runs `adb start-server` for the connects that need a server, once for all
// connects that come together rather than once per connect.
//
// adb clients started at the same moment with no server running each try to
// start one, and adb lets all but one of them fail ("could not install
// *smartsocket* listener"): those phones silently stay unconnected. So the
// first caller runs the start and every caller that comes while it runs
// waits for that run and takes its outcome; none of them starts a server of
// its own. A start that ended by itself (Ran) counts as a server that runs
// for `freshFor` from its end: callers within that time run no start at all
// and go on at once, side by side. Past it, the next caller starts again
// (with the server up that returns at once), so a server that went away (a
// user's `adb kill-server`, another tool restarting adb) is started once
// before the next connects. Connects that begin together within `freshFor`
// of the last start, after the server went away, still race as above; the
// losers reached no server and wrote nothing, and Connect_Device then
// forgets the start, ensures a new one and connects again.
//
// A start that could not be started (NotStarted) or overran leaves no
// server on record: its waiters get the same outcome (an overrun waiter
// still connects, as a connect starts a server itself), and the next caller
// tries again.
class ServerStarter {
public:
    using Clock = std::chrono::steady_clock;

    // `now` reads the clock (the tests pass their own). A waiter gives up
    // after `waitLimit` (the start's own bound and its reaping) and goes on
    // as after an overrun.
    ServerStarter(std::function<Clock::time_point()> now, Clock::duration freshFor,
                  Clock::duration waitLimit);

    // Makes sure a start has run recently, running `start` when none has and
    // none is running: returns Ran when one had, otherwise the outcome of
    // the start this caller ran or waited for. Blocks while a start runs.
    // Any thread, several at once. A `start` that throws counts as one that
    // could not be started (its waiters get NotStarted, the next caller
    // tries again), and the exception goes on to this caller.
    RunOutcome ensure(const std::function<RunOutcome()>& start);

    // Forgets any start on record: the next caller starts the server.
    void forget();

    // How many callers are waiting now for a start that another one runs.
    int waiting() const;

private:
    enum class State { Unknown, Starting, Up };

    // Records the end of the start this caller ran, with `outcome`, and
    // wakes its waiters; `lock` (of m_mutex) is locked again and held.
    void end(std::unique_lock<std::mutex>& lock, RunOutcome outcome, unsigned long forgotten);

    const std::function<Clock::time_point()> m_now;
    const Clock::duration m_freshFor;
    const Clock::duration m_waitLimit;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Unknown;        // guarded by m_mutex
    Clock::time_point m_upSince;           // guarded; when m_state is Up
    RunOutcome m_lastOutcome = RunOutcome::Ran;  // guarded; of the last start
    unsigned long m_starts = 0;            // guarded; starts that have ended
    unsigned long m_forgets = 0;           // guarded; calls of forget()
    int m_waiting = 0;                     // guarded; callers in the wait
};

// How long a server start that ran is trusted. A start with the server up
// costs one adb process (tens of milliseconds, more on Windows), and new
// connects wait for it; once per 5 s that is a pause nobody sees, while a
// LOAD TOKEN's connects, which come within a few seconds, share one start.
inline constexpr std::chrono::seconds kServerStartFresh{5};

// The process-wide starter's ensure() with `adb start-server`
// (kStartServerLimit, output discarded, through the adb gate): what
// Connect_Device runs first.
RunOutcome ensureServer(const QString& adb);

// Forgets the process-wide start on record; for tests that begin with a new
// adb (a stand-in, or a fresh private server).
void forgetServerStart();

}  // namespace adb::detail

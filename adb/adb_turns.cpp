#include "adb/adb_turns.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "adb/adb_runner.h"
#include "common/diagnostics.h"
#include "common/worker.h"

namespace adb::detail {
namespace {

bool connects(Act act)
{
    return act == Act::Connect || act == Act::Restore;
}

// Runs `call`; an exception escaping it ends that call only.
template <typename Call>
void runGuarded(const Call& call)
{
    try {
        try {
            call();
        } catch (const std::exception& failure) {
            common::diag(std::string("adb run ended by an exception: ") + failure.what());
        } catch (...) {
            common::diag("adb run ended by an exception");
        }
    } catch (...) {
        // The line itself could not be made (out of memory); the runner
        // goes on with the next job.
    }
}

}  // namespace

Scheduler::Scheduler(int places, std::function<bool(std::function<void()>)> startThread)
    : m_places(places), m_startThread(std::move(startThread))
{
}

bool Scheduler::enqueue(const RunPtr& run, std::vector<RunPtr>& dropped)
{
    if (m_closed) {
        run->state = State::Dropped;
        dropped.push_back(run);
        return false;
    }
    const bool keyed = run->lane == Lane::Ordinary && !run->endpoint.empty();
    if (keyed && run->act == Act::Disconnect) {
        EndpointState& endpoint = m_endpoints[run->endpoint];
        // A connect still waiting would only be undone by this disconnect.
        for (auto it = endpoint.runs.begin(); it != endpoint.runs.end();) {
            const RunPtr& waiting = *it;
            if (waiting->state == State::Queued && connects(waiting->act)) {
                waiting->state = State::Dropped;
                m_ordinary.queued.erase(waiting->where);
                dropped.push_back(waiting);
                it = endpoint.runs.erase(it);
            } else {
                ++it;
            }
        }
        if (run->job) {
            const auto waiting = m_waitingDisconnects.find(run->endpoint);
            if (waiting != m_waitingDisconnects.end()) {
                for (auto& told : run->told)
                    waiting->second->told.push_back(std::move(told));
                if (endpoint.runs.empty())
                    m_endpoints.erase(run->endpoint);
                return false;
            }
            m_waitingDisconnects[run->endpoint] = run;
        }
    }
    if (keyed && connects(run->act) && run->job) {
        // A connect asked for while one of the same endpoint waits (after
        // the last disconnect, which drops those before it) is that one.
        const auto found = m_endpoints.find(run->endpoint);
        if (found != m_endpoints.end()) {
            const auto& runs = found->second.runs;
            if (run->act == Act::Restore
                && std::any_of(runs.begin(), runs.end(), [](const RunPtr& r) { return r->act == Act::Disconnect; })) {
                run->state = State::Dropped;
                dropped.push_back(run);
                return false;
            }
            const RunPtr& last = runs.back();
            if (last->state == State::Queued && connects(last->act) && last->job) {
                for (auto& told : run->told)
                    last->told.push_back(std::move(told));
                return false;
            }
        }
    }
    if (keyed)
        m_endpoints[run->endpoint].runs.push_back(run);
    LaneState& lane = laneOf(run->lane);
    run->where = lane.queued.insert(lane.queued.end(), run);
    return true;
}

bool Scheduler::mayBegin(const Run& run) const
{
    if (run.lane == Lane::Closing || run.endpoint.empty())
        return true;
    const auto found = m_endpoints.find(run.endpoint);
    return found != m_endpoints.end() && !found->second.running && found->second.runs.front().get() == &run;
}

void Scheduler::grant()
{
    for (LaneState* lane : {&m_closing, &m_ordinary}) {
        if (lane == &m_ordinary && m_holding)
            continue;
        for (auto it = lane->queued.begin(); it != lane->queued.end() && lane->held < m_places;) {
            const RunPtr run = *it;
            if (!mayBegin(*run)) {
                ++it;
                continue;
            }
            it = lane->queued.erase(it);
            run->state = State::Granted;
            ++lane->held;
            if (run->lane == Lane::Ordinary && !run->endpoint.empty()) {
                m_endpoints[run->endpoint].running = true;
                const auto waiting = m_waitingDisconnects.find(run->endpoint);
                if (waiting != m_waitingDisconnects.end() && waiting->second == run)
                    m_waitingDisconnects.erase(waiting);
            }
            if (run->job) {
                lane->ready.push_back(run);
                lane->readyChanged.notify_one();
            } else {
                m_granted.notify_all();
            }
        }
    }
}

void Scheduler::forgetEndpointRun(const RunPtr& run)
{
    if (run->lane != Lane::Ordinary || run->endpoint.empty())
        return;
    const auto found = m_endpoints.find(run->endpoint);
    if (found == m_endpoints.end())
        return;
    EndpointState& endpoint = found->second;
    if (!endpoint.runs.empty() && endpoint.runs.front() == run) {
        endpoint.runs.pop_front();
        endpoint.running = false;
    }
    if (endpoint.runs.empty())
        m_endpoints.erase(found);
}

void Scheduler::ended(const RunPtr& run)
{
    std::vector<std::function<void(Turn)>> told;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        --laneOf(run->lane).held;
        forgetEndpointRun(run);
        // No request joins a run once it has its turn.
        told = std::move(run->told);
        grant();
        m_granted.notify_all();
    }
    for (const auto& tellOne : told)
        runGuarded([&] { tellOne(Turn::Ran); });
}

void Scheduler::tell(const RunPtr& run, Turn turn)
{
    for (const auto& tellOne : run->told)
        runGuarded([&] { tellOne(turn); });
}

void Scheduler::serve(Lane which)
{
    LaneState& lane = laneOf(which);
    for (;;) {
        RunPtr run;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            lane.readyChanged.wait(lock, [&] { return !lane.ready.empty(); });
            run = std::move(lane.ready.front());
            lane.ready.pop_front();
        }
        runGuarded(run->job);
        ended(run);
    }
}

bool Scheduler::push(Lane which, Act act, const std::string& endpoint, std::function<void()> job,
                     std::function<void(Turn)> told)
{
    auto run = std::make_shared<Run>();
    run->lane = which;
    run->act = act;
    run->endpoint = endpoint;
    run->job = std::move(job);
    if (told)
        run->told.push_back(std::move(told));
    std::vector<RunPtr> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!m_closed) {
            LaneState& lane = laneOf(which);
            // Started under the lock, so that a run is never left queued
            // with no runner to take it.
            if (lane.runners < m_places && m_startThread([this, which] { serve(which); }))
                ++lane.runners;
            if (lane.runners == 0)
                return false;
        }
        enqueue(run, dropped);
        grant();
        // A waiter of runInTurn whose connect was dropped goes.
        if (!dropped.empty())
            m_granted.notify_all();
    }
    for (const RunPtr& gone : dropped)
        tell(gone, Turn::Dropped);
    return true;
}

Turn Scheduler::runInTurn(Lane which, Act act, const std::string& endpoint, const std::function<void()>& job)
{
    auto run = std::make_shared<Run>();
    run->lane = which;
    run->act = act;
    run->endpoint = endpoint;
    std::vector<RunPtr> dropped;
    bool granted = false;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (enqueue(run, dropped)) {
            grant();
            if (!dropped.empty())
                m_granted.notify_all();
            m_granted.wait(lock, [&] { return run->state != State::Queued; });
            granted = run->state == State::Granted;
        }
    }
    for (const RunPtr& gone : dropped) {
        if (gone != run)
            tell(gone, Turn::Dropped);
    }
    if (!granted)
        return Turn::Dropped;
    struct Ending {
        Scheduler& scheduler;
        const RunPtr& run;
        ~Ending() { scheduler.ended(run); }
    } ending{*this, run};
    job();
    return Turn::Ran;
}

bool Scheduler::disconnecting(const std::string& endpoint)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_endpoints.find(endpoint);
    return found != m_endpoints.end()
           && std::any_of(found->second.runs.begin(), found->second.runs.end(),
                          [](const RunPtr& run) { return run->act == Act::Disconnect; });
}

void Scheduler::holdOrdinary()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_holding = true;
}

std::size_t Scheduler::close()
{
    std::vector<RunPtr> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        for (LaneState* lane : {&m_closing, &m_ordinary}) {
            for (const RunPtr& run : lane->queued) {
                run->state = State::Dropped;
                dropped.push_back(run);
            }
            lane->queued.clear();
        }
        for (auto it = m_endpoints.begin(); it != m_endpoints.end();) {
            auto& runs = it->second.runs;
            if (it->second.running)
                runs.erase(runs.begin() + 1, runs.end());
            else
                runs.clear();
            it = runs.empty() ? m_endpoints.erase(it) : std::next(it);
        }
        m_waitingDisconnects.clear();
        m_granted.notify_all();
    }
    for (const RunPtr& run : dropped)
        tell(run, Turn::Dropped);
    return dropped.size();
}

void Scheduler::reopen()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_closed = false;
    m_holding = false;
    grant();
}

bool Scheduler::waitUntilIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_granted.wait_for(lock, limit, [this] {
        return m_closing.queued.empty() && m_ordinary.queued.empty() && m_closing.held == 0
               && m_ordinary.held == 0;
    });
}

// It lives until the process ends and is never destroyed: runners wait on
// it for the rest of the run, and a condition variable destroyed under its
// waiters (at exit, by static destruction) is undefined; glibc's waits for
// them, so the process would never end.
Scheduler& adbScheduler()
{
    static Scheduler* const scheduler = new Scheduler(kMaxAdbChildren, common::startWorker);
    return *scheduler;
}

}  // namespace adb::detail

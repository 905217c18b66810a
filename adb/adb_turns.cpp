#include "adb/adb_turns.h"

#include <exception>
#include <string>
#include <utility>

#include "adb/adb_runner.h"
#include "common/diagnostics.h"
#include "common/worker.h"

namespace adb::detail {

void Turns::take()
{
    std::unique_lock<std::mutex> lock(m_lock);
    const unsigned long long ticket = m_nextTicket++;
    m_changed.wait(lock, [&] { return ticket == m_serving && m_held < m_places; });
    ++m_serving;
    ++m_held;
    // The next ticket may find a place free as well.
    m_changed.notify_all();
}

void Turns::give()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    --m_held;
    m_changed.notify_all();
}

bool RunQueue::push(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Started under the lock, so that a job is never left queued with no
    // runner to take it.
    if (m_runners < m_maxRunners && common::startWorker([this] { serve(); }))
        ++m_runners;
    if (m_runners == 0)
        return false;
    m_jobs.push_back(std::move(job));
    m_queued.notify_one();
    return true;
}

void RunQueue::serve()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_queued.wait(lock, [this] { return !m_jobs.empty(); });
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        try {
            try {
                job();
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
}

// Both live until the process ends and are never destroyed: runners wait
// on the queue for the rest of the run, and a condition variable destroyed
// under its waiters (at exit, by static destruction) is undefined; glibc's
// waits for them, so the process would never end.
Turns& adbTurns()
{
    static Turns* const turns = new Turns(kMaxAdbChildren);
    return *turns;
}

RunQueue& adbQueue()
{
    static RunQueue* const queue = new RunQueue(kMaxAdbChildren);
    return *queue;
}

}  // namespace adb::detail

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// Taking turns to run adb; used inside this library only.
namespace adb::detail {

// Places for children: at most `places` callers hold one at once, and
// callers beyond that wait and get theirs in the order they asked. Any
// thread, several at once.
class Turns {
public:
    explicit Turns(int places) : m_places(places) {}

    // A place held until it goes out of scope.
    class Place {
    public:
        explicit Place(Turns& turns) : m_turns(turns) { m_turns.take(); }
        ~Place() { m_turns.give(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        Turns& m_turns;
    };

private:
    void take();
    void give();

    const int m_places;
    std::mutex m_lock;
    std::condition_variable m_changed;
    unsigned long long m_nextTicket = 0;  // guarded by m_lock: the ticket the next caller draws
    unsigned long long m_serving = 0;     // guarded: the ticket whose turn is next
    int m_held = 0;                       // guarded: places held now
};

// Jobs run by up to `runners` threads of their own, taken in the order they
// were queued. A runner is started for each of the first `runners` jobs and
// then waits for more for the rest of the run, so a burst of jobs costs no
// thread each.
class RunQueue {
public:
    explicit RunQueue(int runners) : m_maxRunners(runners) {}

    // Queues `job` and returns at once. False, and `job` is not queued, when
    // no runner runs and the system refuses to start one. An exception
    // escaping a job ends that job only, with a diagnostic line.
    bool push(std::function<void()> job);

private:
    void serve();

    const int m_maxRunners;
    std::mutex m_lock;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_lock
    int m_runners = 0;                         // guarded
};

// The process-wide places of adb children (kMaxAdbChildren): every adb
// connect, disconnect and listing holds one while its process runs.
Turns& adbTurns();

// The process-wide queue of connects and disconnects that nobody waits
// for: kMaxAdbChildren runners.
RunQueue& adbQueue();

}  // namespace adb::detail

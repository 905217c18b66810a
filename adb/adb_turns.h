#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Taking turns to run adb; used inside this library only.
namespace adb::detail {

// Which places a run takes. ĐÓNG TOOL's listing and disconnects have places
// of their own, so that they never wait behind a connect that holds an
// ordinary place for its whole limit (a hung adb server), and they go
// before every ordinary run that has not begun.
enum class Lane { Closing, Ordinary };

// What a run does to its endpoint, for the rules that keep an endpoint's
// runs apart. A Restore is a connect that nobody asked for anew (a phone
// brought back to a new server): it gives way to any disconnect of its
// endpoint that waits or runs, which was asked for before it.
enum class Act { Connect, Restore, Disconnect, Other };

// How a run asked for ended up.
enum class Turn {
    Ran,      // it had its turn and ran
    Dropped,  // it never ran: ĐÓNG TOOL dropped it, or a later disconnect
              // of its endpoint took its place (a connect)
};

// The one owner of who runs adb next. Each lane has `places` places: at
// most that many of its runs run at once, each running at most one adb
// child at a time. Within a lane, runs get their places in the order they
// were asked for, except that the runs of one endpoint (in the ordinary
// lane) never overlap and keep the order they were asked in: a run whose
// endpoint has an earlier run that has not ended waits, and later runs of
// other endpoints may pass it.
//
// A disconnect asked for while a disconnect of the same endpoint waits is
// that same request (at most one disconnect per endpoint waits at any
// time), and any connect of that endpoint that still waits is dropped: the
// endpoint is to end disconnected either way. Likewise a connect asked for
// while a connect of its endpoint waits is that same request. (Runs of
// runInTurn are never merged: each caller waits for its own.)
//
// Any thread, several at once.
class Scheduler {
public:
    // `startThread` starts a detached thread (common::startWorker in the
    // program), false when the system refuses one.
    Scheduler(int places, std::function<bool(std::function<void()>)> startThread);

    // Queues `job` and returns at once; a runner thread of the lane runs it
    // in its turn. `told`, when given, is told how the request went once it
    // has: Ran after the job (of this request, or of the waiting disconnect
    // it turned out to be) has ended, Dropped when it never will run (after
    // close() at once, on this thread). False, and nothing is queued, when
    // the lane has no runner and the system refuses to start one. An
    // exception escaping `job` or `told` ends that call only, with a
    // diagnostic line.
    bool push(Lane lane, Act act, const std::string& endpoint, std::function<void()> job,
              std::function<void(Turn)> told = {});

    // Waits for the turn and runs `job` on the calling thread; Dropped, and
    // `job` not called, when the run was dropped before its turn.
    Turn runInTurn(Lane lane, Act act, const std::string& endpoint, const std::function<void()>& job);

    // Whether a disconnect of `endpoint` (ordinary lane) waits or runs now.
    bool disconnecting(const std::string& endpoint);

    // ĐÓNG TOOL begins: from now on no ordinary run begins (those running
    // go on); closing runs go on as before.
    void holdOrdinary();

    // ĐÓNG TOOL stops adb: every run that has not begun is dropped, and so
    // is every run asked for from now on. Returns how many were dropped.
    std::size_t close();

    // Back to normal; for tests, whose ĐÓNG TOOL returns.
    void reopen();

    // Waits until no run is queued or running, at most `limit`; true when
    // none is. For tests.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    enum class State { Queued, Granted, Dropped };

    struct Run;
    using RunPtr = std::shared_ptr<Run>;

    struct Run {
        Lane lane;
        Act act;
        std::string endpoint;
        std::function<void()> job;  // empty for a run of runInTurn
        State state = State::Queued;
        // The requests this run stands for, to be told how it went.
        std::vector<std::function<void(Turn)>> told;
        std::list<RunPtr>::iterator where;  // in its lane's queue while Queued
    };

    struct LaneState {
        std::list<RunPtr> queued;   // in the order asked
        std::deque<RunPtr> ready;   // granted runs of push(), for the runners
        int held = 0;               // runs granted and not ended
        int runners = 0;
        std::condition_variable readyChanged;
    };

    // An endpoint's runs in the ordinary lane that have not ended, in the
    // order asked, the running one (if any) first.
    struct EndpointState {
        std::deque<RunPtr> runs;
        bool running = false;
    };

    LaneState& laneOf(Lane lane) { return lane == Lane::Closing ? m_closing : m_ordinary; }
    // Queues `run` (m_lock held); false when it stands for a waiting
    // disconnect instead, or was dropped.
    bool enqueue(const RunPtr& run, std::vector<RunPtr>& dropped);
    // Grants every run that may begin now (m_lock held).
    void grant();
    bool mayBegin(const Run& run) const;
    void ended(const RunPtr& run);
    void serve(Lane lane);
    static void tell(const RunPtr& run, Turn turn);
    void forgetEndpointRun(const RunPtr& run);

    const int m_places;
    const std::function<bool(std::function<void()>)> m_startThread;
    std::mutex m_lock;
    std::condition_variable m_granted;  // for runInTurn callers and waitUntilIdle
    LaneState m_closing;
    LaneState m_ordinary;
    std::unordered_map<std::string, EndpointState> m_endpoints;
    std::unordered_map<std::string, RunPtr> m_waitingDisconnects;
    bool m_holding = false;
    bool m_closed = false;
};

// The process-wide scheduler of adb runs (kMaxAdbChildren places a lane):
// every adb connect, disconnect and listing of this process.
Scheduler& adbScheduler();

}  // namespace adb::detail

#include "adb/bulk_commands.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "adb/adb_runner.h"
#include "adb/adb_turns.h"
#include "adb/child_process.h"
#include "common/diagnostics.h"

namespace adb {
namespace {

// Counts down to zero from any thread; one thread may wait for zero.
class Countdown {
public:
    explicit Countdown(int count) : m_count(count) {}

    void countDown()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (--m_count == 0)
            m_zero.notify_all();
    }

    void waitForZero(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_zero.wait_for(guard, limit, [this] { return m_count <= 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_zero;
    int m_count;
};

// Queues the disconnects of DisAllDevice; the countdown reaches zero once
// each of them has ended (or could not be queued).
std::shared_ptr<Countdown> startDisconnectAll(const QString& adb)
{
    const QStringList endpoints = get_list_devices_TCP(adb);
    auto running = std::make_shared<Countdown>(static_cast<int>(endpoints.size()));
    for (const QString& endpoint : endpoints) {
        // A disconnect that cannot be queued leaves that device connected;
        // the kill of adb that follows in ĐÓNG TOOL drops it anyway.
        if (!detail::disconnectFirst(adb, endpoint, [running] { running->countDown(); })) {
            common::diag(common::echoText("adb disconnect " + endpoint.toStdString() + " not started: no thread"));
            running->countDown();
        }
    }
    return running;
}

}  // namespace

void forrwws(const QString& adb, const QStringList& endpoints)
{
    for (const QString& endpoint : endpoints) {
        if (endpoint.isEmpty())
            continue;
        // A failure to start adb for one endpoint is no reason to stop.
        (void)Connect_Device(adb, endpoint);
    }
}

void DisAllDevice(const QString& adb)
{
    (void)startDisconnectAll(adb);
}

void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf, const WaitFor& waitFor)
{
    detail::Scheduler& scheduler = detail::adbScheduler();
    // Connects and disconnects that have not begun wait from here on, so
    // that ĐÓNG TOOL's own runs (places of their own) never queue behind
    // them or compete with new ones.
    scheduler.holdOrdinary();
    waitFor([&] {
        // Each disconnect is bounded itself; the margin covers its reaping
        // and a slow thread start.
        startDisconnectAll(adb)->waitForZero(kDisconnectLimit + detail::kReapLimit + std::chrono::seconds(1));
    });
    // Runs that are under way (a LOAD TOKEN's connect, a liveness
    // disconnect) may still start adb; one that started after the kill would
    // start a server that outlives the tool. From here on this process
    // starts no adb, and what still waits is dropped without a word each.
    const std::size_t dropped = scheduler.close();
    if (dropped > 0)
        common::diag(std::to_string(dropped) + " queued adb runs dropped by ĐÓNG TOOL");
    waitFor([] { (void)detail::closeAdbGate(); });
    for (const ToolCommand& command : killCommands) {
        // A tool that cannot be started, or hangs, skips its step only.
        waitFor([&command] {
            (void)detail::runDiscardingOutput(command.program, command.arguments, kKillCommandLimit,
                                              detail::Gate::None);
        });
    }
    // Killing by the fixed image name misses this process when its file
    // carries another name; the tool must close all the same.
    endSelf();
    // Only tests get here.
    detail::reopenAdbGate();
    scheduler.reopen();
}

void closeTool(const QString& adb, const std::vector<ToolCommand>& killCommands,
               const std::function<void()>& endSelf)
{
    closeTool(adb, killCommands, endSelf, [](const std::function<void()>& step) { step(); });
}

void closeTool(const QString& adb, const WaitFor& waitFor)
{
    closeTool(adb, imageKillCommands(), [] { endThisProcessNow(); }, waitFor);
    endThisProcessNow();
}

void closeTool(const QString& adb)
{
    closeTool(adb, [](const std::function<void()>& step) { step(); });
}

}  // namespace adb

#include "app/gui_wait.h"

#include <QEventLoop>
#include <QMetaObject>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/worker.h"

namespace app {

void waitAnswering(const std::function<void()>& step)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    const auto done = std::make_shared<Done>();
    QEventLoop loop;
    // The worker asks the loop to end first and only then says it is done,
    // so the loop, which lives until then, is never asked once it is gone.
    const bool started = common::startWorker([&step, &loop, done] {
        step();
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        const std::lock_guard<std::mutex> guard(done->lock);
        done->done = true;
        done->changed.notify_all();
    });
    if (!started) {
        step();
        return;
    }
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The loop also ends when the application quits (the window closed
    // meanwhile); `step` still holds what it was given until its end.
    std::unique_lock<std::mutex> guard(done->lock);
    done->changed.wait(guard, [&] { return done->done; });
}

}  // namespace app

#include "common/worker.h"

#include <exception>
#include <string>
#include <utility>

#include "common/diagnostics.h"
#include "common/worker_thread.h"

namespace common {
namespace {

constexpr char kEnded[] = "Worker ended by an exception";

// Writes the line that says a worker ended by an exception. It must not
// throw itself (it runs where nothing catches): after std::bad_alloc even
// building the line may fail, and then the line goes without the reason.
void reportEnded(const char* reason) noexcept
{
    try {
        diag(reason ? std::string(kEnded) + ": " + reason : std::string(kEnded));
    } catch (...) {
        try {
            diag(kEnded);
        } catch (...) {
        }
    }
}

}  // namespace

bool startWorker(std::function<void()> work)
{
    return detail::startDetachedThread([work = std::move(work)] {
        // An exception leaving a thread's function ends the program; a
        // failing worker ends alone instead, and says so.
        try {
            work();
        } catch (const std::exception& failure) {
            reportEnded(failure.what());
        } catch (...) {
            reportEnded(nullptr);
        }
    });
}

}  // namespace common

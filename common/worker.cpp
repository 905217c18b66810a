#include "common/worker.h"

#include <system_error>
#include <thread>
#include <utility>

namespace common {

bool startWorker(std::function<void()> work)
{
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // A failing worker ends alone; the program keeps running.
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace common

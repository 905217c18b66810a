#include "common/worker_thread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace common::detail {

bool startDetachedThread(std::function<void()> run)
{
    try {
        std::thread(std::move(run)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace common::detail
